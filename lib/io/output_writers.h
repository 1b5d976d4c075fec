// Writing a decompressed point cloud (three DoubleArray1Doffset arrays and a
// count) as LAS 1.2 format 0 (LAS 1.4 with a WKT coordinate system), as XYZ binary (int32 count, then x, y, z
// as float64 per point) or as XYZ ASCII (x, y, z in fixed notation, two spaces apart, CR LF). Each writer
// reports whether the file was created and written completely. A count beyond the arrays' size is limited to
// it. Nothing throws.
//
// The error bound of a written file. A cloud decompressed
// at resolution r holds every point within r / 2 of its original along each
// axis, up to the precision of the float arrays (below). The LAS and XYZ
// ASCII outputs round each coordinate to the nearest multiple of their step
// (outputStep: 0.01 for r >= 0.1, the scale every LAS output had at those resolutions; for a finer r the
// largest power of ten at most r / 10), which adds at most half a step. The XYZ binary output writes the
// arrays' values exactly (float plus offset as float64).
//
// Precision of the float arrays: an element holds the float nearest to its
// coordinate minus the array's offset, so it is off by at most half a unit in
// the last place of that float: 2^(e - 24) for a distance from the offset in
// [2^e, 2^(e+1)), i.e. at most 2^-24 of the distance. The decompression
// arrays' offsets are the grid's xMin, yMin and 0, so on a cloud 100 km wide x
// and y are held to within 2^-8 m (0.0039) and elevations below 4096 m to
// 2^-13 m. The points were rounded the same way when the original was loaded
// (offsets min_x, min_y, 0), so the two roundings together add at most one
// unit in the last place (floatRounding).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "format/las_extras.h"
#include "format/las_format.h"
#include "format/point_attributes.h"

namespace quillet::io {

// The step of the LAS and XYZ ASCII outputs of a cloud decompressed at
// resolution r: scale 10^-decimals, 0.01 (2 decimals) for r >= 0.1 and for an
// unknown resolution (r <= 0 or not finite), else the largest power of ten at
// most r / 10 (0.001 for 0.01 <= r < 0.1, and so on), at most 15 decimals.
struct OutputStep {
    double scale = 0.01;
    int decimals = 2;
};
OutputStep outputStep(double resolution);

// The bound to state for a written file: r / 2 + step / 2 + rounding,
// rounded up to four significant digits, so never below the truth.
double statedBound(double resolution, double step, double rounding);

// One unit in the last place of a float at the largest |element| of the
// first count elements of the array plus margin: what the rounding of a
// coordinate to a float relative to the offset, once when loaded and once
// when decoded, can move it by, when the loaded coordinate lay within margin
// of that distance from its own offset (0 for no elements and no margin).
double floatRounding(const DoubleArray1Doffset& a, int count, double margin = 0.0);
// The same from the largest |element| of n elements.
double floatRoundingOfLargest(float largest, long n, double margin);

// 0 on success, 1 when the file could not be created or fully written.
// X, Y, Z are the coordinates minus the header's offset, divided by its scale
// and rounded to the nearest integer (halves away from zero). The scale is
// outputStep(resolution).scale on every axis, offset 0, while the values fit
// into int32; an axis where they would not gets the floor of its minimum as
// offset, and, when even then they would not fit, ten times the scale until
// they do. scalesUsed (when given) receives the three scales written.
// With attributes (of exactly count points, in point order) the records are
// of the attributes' point format: formats 0 to 3 as LAS 1.2, 6 to 8 as LAS
// 1.4 (a 375-byte header, the 64-bit counts, the legacy counts 0), each
// kept kind in its field and the fields not kept 0; kept extra bytes follow
// the format's fields and their description becomes the file's one
// extra-bytes record. The points by return are counted when the return
// numbers are kept. 1 (after the console line) also for attributes of
// another count. With extras (io/las_records.h) the file takes back the
// input's header fields and coordinate-system records, as LAS 1.4 when that
// is WKT; with both, the coordinate-system records come before the
// extra-bytes record.
int writeLasPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path,
                       double resolution = 0.0, double* scalesUsed = nullptr,
                       const format::PointAttributes* attributes = nullptr,
                       const format::LasHeaderExtras* extras = nullptr);

bool writeXyzBinaryPointCloud(const std::string& path, const DoubleArray1Doffset& x,
                              const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count);

// Each coordinate in fixed notation with outputStep(resolution).decimals
// decimals, rounded to the nearest (halves away from zero), without an
// exponent and without a minus sign on a value that rounds to zero.
bool writeXyzAsciiPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, const std::string& path,
                             double resolution = 0.0);

// The first of the first count points (within the arrays) with a coordinate
// that is not a finite number, or -1: a float element or an offset that is
// not (their sum cannot overflow). Read on the pool.
long firstNonFinitePoint(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                         const DoubleArray1Doffset& z, long count);

// Minimum and maximum of the first count points on each axis, starting from
// element 0 (the array's offset for an array without elements).
void computePointCloudBounds(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, double& min_x, double& max_x,
                             double& min_y, double& max_y, double& min_z, double& max_z);

// LAS files with attributes (writeLasPointCloud): the record length of the
// attributes' point format with their extra bytes; the bytes of a file of
// count such points; the bytes before the first record (the header, 227 or
// 375 bytes, the coordinate-system records of the extras and the
// extra-bytes record), header adjusted to them, empty when the attributes
// do not hold n points of a known format; what follows the records (the
// extras' EVLRs of a LAS 1.4 file); records first ... first + m - 1 for the
// floats d relative to o.
int attributedRecordLength(const format::PointAttributes& attributes);
std::uint64_t attributedLasBytes(const format::PointAttributes& attributes, std::int64_t count,
                                 const format::LasHeaderExtras* extras = nullptr);
std::vector<unsigned char> attributedLasHead(format::LASheader& header,
                                             const format::PointAttributes& attributes, int n,
                                             const format::LasHeaderExtras* extras = nullptr);
bool writeAttributedLasTail(FILE* file, const format::PointAttributes& attributes,
                            const format::LasHeaderExtras* extras);
std::vector<unsigned char> attributedLasTail(const format::PointAttributes& attributes,
                                             const format::LasHeaderExtras* extras);
void encodeAttributedRecords(const float* const (&d)[3], const double (&o)[3], int m,
                             const format::LASheader& header, const format::PointAttributes& attributes,
                             std::uint64_t first, unsigned char* records);

// One number of the XYZ ASCII form: fixed notation with the given decimals
// (0 ... 15), rounded to the nearest ("5403041.70" for 2). Returns the length
// written to out (room for 352: a double of any magnitude in fixed form).
int formatXyzNumber(double value, int decimals, char* out);
inline constexpr std::size_t kXyzNumberRoom = 352;

// Line i of the XYZ ASCII form of the floats d relative to the offsets o:
// three numbers two spaces apart, then CR LF. Returns its length (out has
// room for kXyzLineRoom).
inline constexpr std::size_t kXyzLineRoom = 3 * kXyzNumberRoom + 8;
int formatXyzLine(const float* const (&d)[3], const double (&o)[3], int i, int decimals, char* out);

// The header of the LAS output of count points within lows ... highs (the
// extremes of the coordinates on each axis), with the scales and offsets
// writeLasPointCloud describes.
inline constexpr std::size_t kLasRecordBytes = 20;
format::LASheader decompressedLasHeader(int count, const double (&lows)[3], const double (&highs)[3],
                                        double resolution, const format::LasHeaderExtras* extras = nullptr);
// The m point records of format 0 for the floats d relative to the offsets o,
// in the header's scales and offsets, into records (m * kLasRecordBytes).
void encodeLasRecords(const float* const (&d)[3], const double (&o)[3], int m,
                      const format::LASheader& header, unsigned char* records);

}  // namespace quillet::io
