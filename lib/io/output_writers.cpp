/*
 * Writes point clouds as LAS, as binary XYZ and as XYZ text, and offers the steps of these outputs
 * as separate functions. A coordinate is a float of its array plus the array's offset, added in
 * double. For LAS the bounds are computed first, the header's scales and offsets are derived from
 * them and from the resolution, and the records are then encoded with that same header, so it must
 * not change in between. Attributes add columns to the records and may raise the file to LAS 1.4.
 * Output is gathered into blocks of at most 4 MiB, and a failed write or close makes the writers
 * report failure.
 */
#include "io/output_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/parallel.h"
#include "core/report.h"
#include "format/las_format.h"
#include "io/detail/rounding.h"
#include "io/las_records.h"
#include "io/las_writer.h"

namespace quillet::io {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
constexpr const char* kGeneratingSoftware = "Quillet Systems, Corvane - Point Cloud Compressor";

// The points the arrays can supply: count, limited to [0, smallest size].
int usableCount(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                int count) {
    // Sizes 100, 90 and 100 with a count of 95 give 90; a negative count gives 0.
    const long size = std::min({x.getSize(), y.getSize(), z.getSize()});
    return static_cast<int>(std::clamp<long>(count, 0, size));
}

// Closes the stream; false when it or anything written before failed.
bool finish(FILE* file) {
    // The flush comes before ferror so that an error in the last buffered bytes is seen too.
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    // fclose is the left operand, so the stream is closed even when an earlier write failed.
    return (std::fclose(file) == 0) && !failed;
}

// Buffered output of whole chunks; remembers the first failed write.
class ChunkWriter {
public:
    // The allocation does not throw; without a buffer ready() is false, and callers must test it
    // before the first reserve.
    explicit ChunkWriter(FILE* file) : file_(file), buffer_(new (std::nothrow) unsigned char[kChunkBytes]) {
        ok_ = buffer_ != nullptr;
    }
    // Room for n more bytes (n <= kChunkBytes), flushing first when needed.
    unsigned char* reserve(std::size_t n) {
        // Flushing before the room is handed out keeps it in one piece. The caller has to fill it
        // before the next reserve or flush, which may write it out.
        if (used_ + n > kChunkBytes) flush();
        unsigned char* at = buffer_.get() + used_;
        used_ += n;
        return at;
    }
    void flush() {
        if (used_ > 0 && ok_ && std::fwrite(buffer_.get(), 1, used_, file_) != used_) ok_ = false;
        // Reset even after a failure, so that reserve goes on giving valid room; the bytes are
        // then dropped and ok_ stays false.
        used_ = 0;
    }
    bool ok() const { return ok_; }
    bool ready() const { return buffer_ != nullptr; }

private:
    FILE* file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

using detail::roundToInt32;

// True when (coordinate - shift) / scale, rounded, fits into int32 over [lo, hi].
bool fitsInt32(double lo, double hi, double shift, double scale) {
    // Testing the low end against the minimum and the high end against the maximum is enough for
    // lo <= hi and a positive scale. At scale 0.001 and shift 0, a coordinate of 2200000 needs
    // 2200000000 steps, more than 2147483647, and does not fit. A NaN gives false as well.
    const double a = std::round((lo - shift) / scale);
    const double b = std::round((hi - shift) / scale);
    return a >= -2147483648.0 && b <= 2147483647.0;
}

// 10^k for k in [-15, 308]: exact for k >= 0 up to 22 and the nearest double
// to the decimal otherwise (1.0 / 10^k is correctly rounded).
double powerOfTen(int k) {
    if (k >= 0) return std::pow(10.0, k);
    return 1.0 / std::pow(10.0, -k);
}

// Limits both the step search in outputStep and the digits of formatXyzNumber, and so the length
// of a text line.
constexpr int kMaxDecimals = 15;

}  // namespace

// Picks the coordinate step for a resolution. Resolutions of 0.1 and above, and those that are
// zero, negative or not finite, keep the defaults of OutputStep; smaller ones get a step of about
// a tenth of the resolution or finer.
OutputStep outputStep(double resolution) {
    OutputStep step;
    if (!std::isfinite(resolution) || resolution < 0.1) {
        // The negated comparison is true for NaN as well as for zero and negative values.
        if (!(resolution > 0.0) || !std::isfinite(resolution)) return step;
        // The largest power of ten at most r / 10, allowing for the decimal
        // r itself being a hair off (0.01 / 10 gives 0.001).
        const double target = resolution / 10.0 * (1.0 + 1e-9);
        // For a resolution of 0.05 the target is 0.005: 0.01 is too large, 0.001 is not, so d ends
        // at 3. Starting at 2 means the step is at most 0.01, and a tiny resolution stops at 15
        // decimals.
        int d = 2;
        while (d < kMaxDecimals && powerOfTen(-d) > target) ++d;
        step.decimals = d;
        step.scale = powerOfTen(-d);
    }
    return step;
}

double statedBound(double resolution, double step, double rounding) {
    const double bound = resolution / 2.0 + step / 2.0 + rounding;
    if (!(bound > 0.0) || !std::isfinite(bound)) return bound;
    // In units of the fourth significant digit; a negative power of ten is
    // divided by, so that the result is the nearest double to its decimal.
    const int e = static_cast<int>(std::floor(std::log10(bound))) - 3;
    const double ten = std::pow(10.0, std::abs(e));
    const auto fromUnits = [&](double units) { return e < 0 ? units / ten : units * ten; };
    // The tiny reduction keeps noise in the product, such as 5500.000000001, from lifting an exact
    // 5500 to 5501. Where it takes off too much, the test below adds one unit.
    const double units = std::ceil((e < 0 ? bound * ten : bound / ten) * (1.0 - 1e-12));
    double up = fromUnits(units);
    if (up < bound) up = fromUnits(units + 1.0);
    return up;
}

double floatRounding(const DoubleArray1Doffset& a, int count, double margin) {
    const long n = std::min<long>(std::max(count, 0), a.getSize());
    const float* d = a.data();
    float largest = 0.0f;
    // std::max keeps its first argument when compared with NaN, so a NaN is passed over; an
    // infinity is kept and makes floatRoundingOfLargest return 0.
    for (long i = 0; i < n; ++i) largest = std::max(largest, std::fabs(d[i]));
    return floatRoundingOfLargest(largest, n, margin);
}

// Gives the spacing of floats at the largest magnitude, widened by the margin when there are
// points. For 1000 and no margin the exponent is 9, so the spacing is 2^(9-23), about 0.00006.
// Zero and values that are not finite give 0.
double floatRoundingOfLargest(float largest, long n, double margin) {
    if (!std::isfinite(largest)) return 0.0;
    const double m = static_cast<double>(largest) + (n > 0 ? std::fabs(margin) : 0.0);
    if (!(m > 0.0) || !std::isfinite(m)) return 0.0;
    // A float in [2^e, 2^(e+1)) has 24 significant bits: its last place is 2^(e-23).
    return std::ldexp(1.0, std::ilogb(m) - 23);
}

// Returns the lowest index of a point with a coordinate that is not finite, or -1 when there is
// none or no points at all.
long firstNonFinitePoint(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                         const DoubleArray1Doffset& z, long count) {
    const long n = std::min({std::max(count, 0L), x.getSize(), y.getSize(), z.getSize()});
    if (n == 0) return -1;
    // An offset is added to all values of its axis, so one that is not finite already spoils point
    // 0.
    if (!std::isfinite(x.getOffset()) || !std::isfinite(y.getOffset()) || !std::isfinite(z.getOffset())) return 0;
    const float* axes[3] = {x.data(), y.data(), z.data()};
    const auto points = static_cast<std::size_t>(n);
    const std::size_t chunks = core::chunkCount(points);
    // One slot per chunk lets the tasks write without a lock. A task stops at its first hit, and
    // since the ranges rise with the chunk number, the first slot that is set holds the lowest
    // index.
    std::vector<long> first(chunks, -1);
    core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (!std::isfinite(axes[0][i]) || !std::isfinite(axes[1][i]) || !std::isfinite(axes[2][i])) {
                first[c] = static_cast<long>(i);
                return;
            }
        }
    });
    for (const long f : first)
        if (f >= 0) return f;
    return -1;
}

void computePointCloudBounds(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, double& min_x, double& max_x,
                             double& min_y, double& max_y, double& min_z, double& max_z) {
    const DoubleArray1Doffset* arrays[3] = {&x, &y, &z};
    double* mins[3] = {&min_x, &min_y, &min_z};
    double* maxs[3] = {&max_x, &max_y, &max_z};
    for (int a = 0; a < 3; ++a) {
        const DoubleArray1Doffset& arr = *arrays[a];
        const double o = arr.getOffset();
        // Without elements there is no d[0] to start from, so both bounds become the offset.
        if (arr.getSize() == 0) {
            *mins[a] = *maxs[a] = o;
            continue;
        }
        // Element plus offset rises with the element, so the extremes of the
        // floats give the extremes of the coordinates. Four running extremes
        // (each replaced only by a strictly smaller or larger value, like one
        // would be) keep the loop short.
        const float* d = arr.data();
        const long n = std::min<long>(count, arr.getSize());
        // Starting from the first element means a count of 0 on a filled array gives that element
        // as both bounds. A NaN fails both comparisons and is skipped, unless it is d[0] itself,
        // which then stays.
        float lo[4] = {d[0], d[0], d[0], d[0]};
        float hi[4] = {d[0], d[0], d[0], d[0]};
        long i = 1;
        // With n = 10 this covers elements 1 to 4 and 5 to 8, and the loop after it takes element
        // 9.
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const float v = d[i + k];
                lo[k] = v < lo[k] ? v : lo[k];
                hi[k] = v > hi[k] ? v : hi[k];
            }
        }
        for (; i < n; ++i) {
            lo[0] = d[i] < lo[0] ? d[i] : lo[0];
            hi[0] = d[i] > hi[0] ? d[i] : hi[0];
        }
        for (int k = 1; k < 4; ++k) {
            // Folds the other three running extremes into the first.
            lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
            hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
        }
        *mins[a] = static_cast<double>(lo[0]) + o;
        *maxs[a] = static_cast<double>(hi[0]) + o;
    }
}

// Fills a LAS 1.2 header for format 0 without variable-length records: 227 bytes, then records of
// 20. attributedLasHead later replaces version, sizes, format and counts for a cloud with
// attributes, but keeps the scales and offsets set here.
LASheader decompressedLasHeader(int count, const double (&lows)[3], const double (&highs)[3],
                                double resolution, const format::LasHeaderExtras* extras) {
    LASheader header{};
    std::memcpy(header.file_signature, "LASF", 4);
    header.version_major = 1;
    header.version_minor = 2;
    setGeneratingSoftware(header, kGeneratingSoftware);
    header.header_size = 227;
    header.offset_to_point_data = 227;
    header.point_data_format = 0;
    header.point_data_record_length = 20;
    header.number_of_point_records = static_cast<std::uint32_t>(std::max(count, 0));
    const double step = outputStep(resolution).scale;
    header.x_scale_factor = header.y_scale_factor = header.z_scale_factor = step;
    header.min_x = lows[0];
    header.min_y = lows[1];
    header.min_z = lows[2];
    header.max_x = highs[0];
    header.max_y = highs[1];
    header.max_z = highs[2];
    // X, Y, Z are steps from offset 0 while they fit into int32; an axis where
    // they would not gets the whole-number floor of its minimum as offset, so
    // that no value wraps, and a coarser scale when even that is not enough.
    double* offsets[3] = {&header.x_offset, &header.y_offset, &header.z_offset};
    double* scales[3] = {&header.x_scale_factor, &header.y_scale_factor, &header.z_scale_factor};
    for (int a = 0; a < 3; ++a) {
        // Bounds that are not finite fit no scale, so such an axis keeps offset 0 and the step of
        // the resolution.
        if (!std::isfinite(lows[a]) || !std::isfinite(highs[a])) continue;
        if (fitsInt32(lows[a], highs[a], 0.0, *scales[a])) continue;
        *offsets[a] = std::floor(lows[a]);
        // Starts at the exponent of the current step and coarsens tenfold at a time. An axis
        // 5000000 wide needs 5000000000 steps of 0.001, too many, but only 500000000 of 0.01, so k
        // goes from -3 to -2. The limit of 300 ends the search for extreme ranges.
        int k = -outputStep(resolution).decimals;
        while (!fitsInt32(lows[a], highs[a], *offsets[a], *scales[a]) && k < 300)
            *scales[a] = powerOfTen(++k);
    }
    applyExtras(header, extras);
    return header;
}

// Encodes m points as format 0 records, one axis after the other: X, Y and Z take bytes 0 to 11.
// header must be the one written to the file, or readers would scale the integers differently.
void encodeLasRecords(const float* const (&d)[3], const double (&o)[3], int m, const LASheader& header,
                      unsigned char* records) {
    if (m <= 0) return;  // records may be null then
    // Fields other than the coordinates are left at zero.
    std::memset(records, 0, static_cast<std::size_t>(m) * kLasRecordBytes);
    const double shifts[3] = {header.x_offset, header.y_offset, header.z_offset};
    const double scales[3] = {header.x_scale_factor, header.y_scale_factor, header.z_scale_factor};
    for (int a = 0; a < 3; ++a) {
        const float* v = d[a];
        const double shift = shifts[a];
        const double scale = scales[a];
        unsigned char* r = records + 4 * a;
        for (int i = 0; i < m; ++i, r += kLasRecordBytes) {
            // A float of 12.5 with array offset 100, shift 0 and scale 0.001 gives 112.5 and is
            // stored as 112500. Adding in double keeps digits that a float sum would lose.
            const double c = static_cast<double>(v[i]) + o[a];
            format::store(r, roundToInt32((c - shift) / scale));
        }
    }
}

namespace {

bool extendedFormat(const format::PointAttributes& a) { return a.pointFormat >= 6; }

// Size of the record that describes the extra bytes: 54 of header plus the content, so 192 bytes
// of description take 246. The record's length field has 16 bits, so a longer description is left
// out, as is an empty one. The size forecast and the head both use this result, which keeps them
// in agreement.
std::size_t describedBytes(const format::PointAttributes& a) {
    const bool describe = a.find(format::kAttrExtra) != nullptr && !a.extraDescription.empty() &&
                          a.extraDescription.size() <= 65535;
    return describe ? 54 + a.extraDescription.size() : 0;
}

}  // namespace

int attributedRecordLength(const format::PointAttributes& a) {
    const format::AttributeColumn* extra = a.find(format::kAttrExtra);
    return format::recordLengthOf(a.pointFormat) + (extra != nullptr ? extra->width : 0);
}

namespace {

// An attributed output is LAS 1.4 for formats 6 and up, and for a
// coordinate system in WKT.
bool attributedV14(const format::PointAttributes& a, const format::LasHeaderExtras* extras) {
    return extendedFormat(a) || (extras != nullptr && extras->wkt());
}

}  // namespace

// Forecasts the size of the file from the same parts attributedLasHead lays out, plus records and
// EVLRs; a change there has to be made here too. 1000 points of format 0 without extras or
// description give 227 + 20 * 1000 = 20227 bytes.
std::uint64_t attributedLasBytes(const format::PointAttributes& a, std::int64_t count,
                                 const format::LasHeaderExtras* extras) {
    const bool v14 = attributedV14(a, extras);
    const LasHead eh = extras != nullptr ? lasHeadOf(*extras, v14) : LasHead{};
    const std::size_t head =
        (v14 ? format::kHeader14Bytes : format::kHeaderBytes) + eh.vlrBytes + describedBytes(a);
    return head + eh.evlrBytes +
           static_cast<std::uint64_t>(attributedRecordLength(a)) *
               static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// Must follow directly after the last record, the position attributedLasHead has put into the
// header. Without extras there is nothing to write, and that counts as success.
bool writeAttributedLasTail(FILE* file, const format::PointAttributes& a,
                            const format::LasHeaderExtras* extras) {
    return extras == nullptr || writeLasEvlrs(file, *extras, attributedV14(a, extras));
}

std::vector<unsigned char> attributedLasTail(const format::PointAttributes& a,
                                             const format::LasHeaderExtras* extras) {
    if (extras == nullptr) return {};
    return lasEvlrBytes(*extras, attributedV14(a, extras));
}

// Completes header for the attributes and returns the bytes before the first record: header, the
// records of extras, then the description of the extra bytes. An empty result means the format is
// not supported or the columns do not match n points; header is unchanged then.
std::vector<unsigned char> attributedLasHead(LASheader& header, const format::PointAttributes& a, int n,
                                             const format::LasHeaderExtras* extras) {
    const int f = a.pointFormat;
    if (format::recordLengthOf(f) == 0 || format::formatWithoutWaveform(f) != f ||
        a.count != static_cast<std::uint64_t>(std::max(n, 0)))
        return {};
    // encodeAttributedRecords reads the columns by index without a check of its own, so their
    // lengths are settled here.
    for (const format::AttributeColumn& c : a.columns) {
        if (c.values.size() != a.count * static_cast<std::size_t>(c.width)) return {};
    }
    const bool extended = extendedFormat(a);
    const bool v14 = attributedV14(a, extras);
    const LasHead eh = extras != nullptr ? lasHeadOf(*extras, v14) : LasHead{};
    const std::size_t headerBytes = v14 ? format::kHeader14Bytes : format::kHeaderBytes;
    const std::size_t described = describedBytes(a);
    const std::size_t vlrBytes = eh.vlrBytes + described;

    // Points by return, from the return numbers when they are kept.
    std::uint64_t byReturn[15] = {};
    if (const format::AttributeColumn* r = a.find(format::kAttrReturns)) {
        for (std::uint64_t i = 0; i < a.count; ++i) {
            const unsigned char b = r->values[i * 2];
            // The return number takes the low 4 bits in formats 6 and up and the low 3 below. A
            // first byte of 0x21 in format 6 is return 1. Numbers outside 1 to 15, or 1 to 5, are
            // not counted.
            const int number = extended ? (b & 0x0F) : (b & 0x07);
            if (number >= 1 && number <= (extended ? 15 : 5)) ++byReturn[number - 1];
        }
    }
    header.version_minor = static_cast<std::uint8_t>(v14 ? 4 : 2);
    header.header_size = static_cast<std::uint16_t>(headerBytes);
    header.offset_to_point_data = static_cast<std::uint32_t>(headerBytes + vlrBytes);
    header.number_of_variable_length_records = eh.vlrCount + (described > 0 ? 1 : 0);
    header.point_data_format = static_cast<std::uint8_t>(f);
    header.point_data_record_length = static_cast<std::uint16_t>(attributedRecordLength(a));
    if (extended) {
        // Formats 6 and up: the coordinate system is WKT, the legacy counts 0.
        header.global_encoding = static_cast<std::uint16_t>(header.global_encoding | 0x10u);
        // The real count goes into the 64-bit field below.
        header.number_of_point_records = 0;
    }
    for (int k = 0; k < 5; ++k)
        header.number_of_points_by_return[k] = extended ? 0 : static_cast<std::uint32_t>(byReturn[k]);

    std::vector<unsigned char> head(headerBytes, 0);
    format::encodeHeader(header, head.data());
    if (v14) {
        format::store(head.data() + format::kPointCount64Offset, static_cast<std::uint64_t>(n));
        // The 15 counters of 8 bytes run from 255 to 255 + 120 = 375, the end of the 1.4 header.
        for (int k = 0; k < 15; ++k) format::store(head.data() + 255 + 8 * k, byReturn[k]);
        if (eh.evlrCount > 0) {
            // Head and records together: the EVLRs start right behind the last record.
            const std::uint64_t evlrStart =
                headerBytes + vlrBytes +
                static_cast<std::uint64_t>(attributedRecordLength(a)) * static_cast<std::uint64_t>(n);
            format::store(head.data() + 235, evlrStart);
            format::store(head.data() + 243, eh.evlrCount);
        }
    }
    if (extras != nullptr) appendLasVlrs(head, *extras, v14);
    // Adds zeroed room for the description record, whose fixed-size text fields are thereby padded
    // with zeros.
    head.resize(headerBytes + vlrBytes, 0);
    if (described > 0) {
        // Field positions within the record: user id at 2, record id at 18, content length at 20,
        // text at 22 and content at 54.
        unsigned char* v = head.data() + headerBytes + eh.vlrBytes;
        std::memcpy(v + 2, "LASF_Spec", 9);
        format::store(v + 18, static_cast<std::uint16_t>(4));
        format::store(v + 20, static_cast<std::uint16_t>(a.extraDescription.size()));
        std::memcpy(v + 22, "Extra bytes", 11);
        std::memcpy(v + 54, a.extraDescription.data(), a.extraDescription.size());
    }
    return head;
}

// Encodes m points starting at point first of the cloud. The pointers in d already stand at that
// point, while the attribute columns are indexed from the start of the cloud, so first is added
// only for them.
void encodeAttributedRecords(const float* const (&d)[3], const double (&o)[3], int m, const LASheader& header,
                             const format::PointAttributes& a, std::uint64_t first, unsigned char* records) {
    const auto stride = static_cast<std::size_t>(attributedRecordLength(a));
    const format::AttributeColumn* extra = a.find(format::kAttrExtra);
    const int extraBytes = extra != nullptr ? extra->width : 0;
    if (m <= 0) return;  // records may be null then
    std::memset(records, 0, static_cast<std::size_t>(m) * stride);
    const double shifts[3] = {header.x_offset, header.y_offset, header.z_offset};
    const double scales[3] = {header.x_scale_factor, header.y_scale_factor, header.z_scale_factor};
    for (int i = 0; i < m; ++i) {
        unsigned char* r = records + static_cast<std::size_t>(i) * stride;
        for (int k = 0; k < 3; ++k) {
            const double c = static_cast<double>(d[k][i]) + o[k];
            format::store(r + 4 * k, roundToInt32((c - shifts[k]) / scales[k]));
        }
        // For first = 1000, i = 5 and a column of width 2, the value starts at byte 2010 of the
        // column.
        for (const format::AttributeColumn& c : a.columns) {
            const auto w = static_cast<std::size_t>(c.width);
            format::placeAttribute(c.kind, a.pointFormat, extraBytes, c.values.data() + (first + i) * w, r);
        }
    }
}

namespace {

// The LAS file of n points with their attributes (see writeLasPointCloud).
int writeLasWithAttributes(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                           const DoubleArray1Doffset& z, int n, const std::string& path, LASheader header,
                           const format::PointAttributes& a, const format::LasHeaderExtras* extras) {
    // Runs before the file is opened, so attributes that do not fit leave path untouched. It also
    // changes the local header with which the records are encoded below.
    const std::vector<unsigned char> head = attributedLasHead(header, a, n, extras);
    if (head.empty()) {
        core::out("%s: the attributes do not fit the points\n", path.c_str());
        return 1;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    ChunkWriter out(file);
    bool ok = out.ready();
    if (ok) {
        // The head may be larger than the buffer, and reserve takes at most kChunkBytes, so it is
        // copied in pieces.
        for (std::size_t from = 0; from < head.size(); from += kChunkBytes) {
            const std::size_t m = std::min(kChunkBytes, head.size() - from);
            std::memcpy(out.reserve(m), head.data() + from, m);
        }
        const auto stride = static_cast<std::size_t>(attributedRecordLength(a));
        // Whole records only: with a stride of 34 bytes, 4194304 / 34 gives 123361 records per
        // block.
        const int perChunk = static_cast<int>(kChunkBytes / stride);
        const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
        for (int start = 0; start < n; start += perChunk) {
            const int m = std::min(perChunk, n - start);
            const float* const d[3] = {x.data() + start, y.data() + start, z.data() + start};
            encodeAttributedRecords(d, o, m, header, a, static_cast<std::uint64_t>(start),
                                    out.reserve(static_cast<std::size_t>(m) * stride));
        }
        // The tail goes straight to the file, past the buffer, so the buffered records must be out
        // first.
        out.flush();
        ok = out.ok() && writeAttributedLasTail(file, a, extras);
    }
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Computes bounds and header, then writes plain format 0 records itself or hands over to
// writeLasWithAttributes. Returns 0 on success and 1 on failure.
int writeLasPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path, double resolution,
                       double* scalesUsed, const format::PointAttributes* attributes,
                       const format::LasHeaderExtras* extras) {
    const int n = usableCount(x, y, z, count);
    double lows[3], highs[3];
    computePointCloudBounds(x, y, z, n, lows[0], highs[0], lows[1], highs[1], lows[2], highs[2]);
    LASheader header = decompressedLasHeader(n, lows, highs, resolution, extras);
    // Set before a file is opened, so the caller has them even if writing fails. They can be
    // coarser than the resolution asks for, where an axis did not fit.
    if (scalesUsed != nullptr) {
        scalesUsed[0] = header.x_scale_factor;
        scalesUsed[1] = header.y_scale_factor;
        scalesUsed[2] = header.z_scale_factor;
    }
    if (attributes != nullptr) return writeLasWithAttributes(x, y, z, n, path, header, *attributes, extras);

    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    LASwriter writer;
    if (!writer.open(file, &header, extras)) {
        core::err("ERROR: could not open laswriter\n");
        std::fclose(file);
        return 1;
    }

    constexpr int kPerChunk = static_cast<int>(kChunkBytes / kLasRecordBytes);
    // A small cloud gets a small buffer, 60 bytes for 3 points; the lower limit of 1 keeps the
    // size above 0 for an empty cloud.
    const std::size_t chunk = static_cast<std::size_t>(std::clamp(n, 1, kPerChunk)) * kLasRecordBytes;
    std::unique_ptr<unsigned char[]> records(new (std::nothrow) unsigned char[chunk]);
    const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    bool ok = records != nullptr;
    for (int start = 0; ok && start < n; start += kPerChunk) {
        const int m = std::min(kPerChunk, n - start);
        const float* const d[3] = {x.data() + start, y.data() + start, z.data() + start};
        encodeLasRecords(d, o, m, header, records.get());
        ok = writer.write_raw_records(records.get(), m);
    }
    // The writer uses the stream, so it is closed before finish closes the file.
    writer.close();
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return 1;
    }
    return 0;
}

// Writes a 32-bit count and then three doubles per point, so 1000 points take 4 + 24000 bytes. The
// count is the usable one, which can be lower than the count passed in.
bool writeXyzBinaryPointCloud(const std::string& path, const DoubleArray1Doffset& x,
                              const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count) {
    const int n = usableCount(x, y, z, count);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    ChunkWriter out(file);
    bool ok = out.ready();
    if (ok) {
        format::store(out.reserve(4), static_cast<std::int32_t>(n));
        const float* d[3] = {x.data(), y.data(), z.data()};
        const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
        for (int i = 0; i < n; ++i) {
            unsigned char* p = out.reserve(24);
            for (int a = 0; a < 3; ++a) format::store(p + 8 * a, static_cast<double>(d[a][i]) + o[a]);
        }
        out.flush();
        ok = out.ok();
    }
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return false;
    }
    return true;
}

// Writes value with a fixed number of decimals and returns the length without the closing zero. It
// rounds to a whole number of steps and prints that integer: -0.05 with 2 decimals is -5 steps,
// giving the digits 5, 0, 0 and the text -0.05. A value that rounds to zero carries no minus sign,
// so -0.001 becomes 0.00.
int formatXyzNumber(double value, int decimals, char* out) {
    decimals = std::clamp(decimals, 0, kMaxDecimals);
    const double steps = std::round(value / powerOfTen(-decimals));
    // The limit is just under 2^53, where doubles still hold integers exactly. NaN fails the
    // comparison and goes to snprintf.
    if (std::fabs(steps) < 9.0e15) {
        // An integer number of steps, written with the decimal point put in.
        long long n = static_cast<long long>(steps);
        char digits[32];
        int len = 0;
        const bool negative = n < 0;
        unsigned long long u =
            negative ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
        // Digits come out lowest first. The loop goes on until there is one more than the
        // decimals, which supplies the zero before the point.
        do {
            digits[len++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 || len <= decimals);
        int at = 0;
        if (negative) out[at++] = '-';
        for (int k = len - 1; k >= 0; --k) {
            out[at++] = digits[k];
            // k digits are still to come, so the point goes in when k equals the decimals.
            if (k == decimals && decimals > 0) out[at++] = '.';
        }
        out[at] = '\0';
        return at;
    }
    // Beyond 2^53 steps (or not finite): the C library's correctly rounded form.
    int len = std::snprintf(out, kXyzNumberRoom, "%.*f", decimals, value);
    // A number that failed or was cut short becomes empty text instead of a wrong value.
    if (len < 0 || len >= static_cast<int>(kXyzNumberRoom)) len = 0;
    out[len] = '\0';
    return len;
}

// Separates the coordinates by two spaces and ends the line with CR LF. The result is not
// zero-terminated, so callers must use the returned length.
int formatXyzLine(const float* const (&d)[3], const double (&o)[3], int i, int decimals, char* out) {
    int len = 0;
    for (int a = 0; a < 3; ++a) {
        if (a > 0) {
            out[len++] = ' ';
            out[len++] = ' ';
        }
        len += formatXyzNumber(static_cast<double>(d[a][i]) + o[a], decimals, out + len);
    }
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

bool writeXyzAsciiPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, const std::string& path,
                             double resolution) {
    const int n = usableCount(x, y, z, count);
    // The same choice of step as for LAS, so both outputs of one resolution start from equal
    // precision.
    const int decimals = outputStep(resolution).decimals;
    // Binary mode: the lines carry their own CR LF on every platform.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    ChunkWriter out(file);
    bool ok = out.ready();
    if (ok) {
        const float* d[3] = {x.data(), y.data(), z.data()};
        const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
        char line[kXyzLineRoom];
        for (int i = 0; i < n; ++i) {
            // The length is known only after formatting, so the line is built locally and exactly
            // that many bytes are reserved.
            const int len = formatXyzLine(d, o, i, decimals, line);
            std::memcpy(out.reserve(static_cast<std::size_t>(len)), line, static_cast<std::size_t>(len));
        }
        out.flush();
        ok = out.ok();
    }
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace quillet::io
