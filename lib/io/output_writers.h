// Writing a decompressed point cloud (three DoubleArray1Doffset arrays and a
// count) as LAS 1.2 format 0, as XYZ binary (int32 count, then x, y, z as
// float64 per point) or as XYZ ASCII (x, y, z in %g form, three-digit
// exponents, two spaces apart, CR LF). Each writer reports whether the file
// was created and written completely. A count beyond the arrays' size is
// limited to it. Nothing throws.
#pragma once

#include <string>

#include "core/arrays.h"

namespace quillet::io {

// 0 on success, 1 when the file could not be created or fully written.
int writeLasPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path);

bool writeXyzBinaryPointCloud(const std::string& path, const DoubleArray1Doffset& x,
                              const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count);

bool writeXyzAsciiPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, const std::string& path);

// Minimum and maximum of the first count points on each axis, starting from
// element 0 (the array's offset for an array without elements).
void computePointCloudBounds(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, double& min_x, double& max_x,
                             double& min_y, double& max_y, double& min_z, double& max_z);

// One number of the XYZ ASCII form: %g with an exponent of at least three
// digits ("1.23457e+006"). Returns the length written to out (room for 32).
int formatXyzNumber(double value, char* out);

}  // namespace quillet::io
