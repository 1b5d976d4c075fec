// Loading a point cloud into three caller-owned DoubleArray1Doffset arrays
// (x, y, z) with its bounds, from a LAS file or an XYZ binary file. The
// arrays come back sized exactly to the points read, so the point count is
// x.getSize(). Results are status codes: 0, 1 (no memory, or an XYZ file that
// cannot be read) or 16 (LAS file refused, or a LAZ file whose points do not
// all decode). Diagnostics go to standard output,
// the LAS reader's to standard error. Nothing throws; nothing waits for input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/arrays.h"

namespace quillet::io {

// Bounds: per axis the header's when every point lies inside them (within
// half a scale step), else the points' own. x and y get the minima of the
// returned bounds as their offsets, z gets 0.
int readLasPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, double& min_x,
                      double& max_x, double& min_y, double& max_y, double& min_z, double& max_z,
                      const std::string& path);

// File: int32 count, then per point three float64 in the order x, z, y (as
// stored files have them). The arrays keep their offsets. Only complete
// points are kept; bounds are the points' own, or +-1e9 for no points.
int readXyzBinaryPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                            double& min_x, double& max_x, double& min_y, double& max_y, double& min_z,
                            double& max_z, const std::string& path);

// The points of the XYZ binary file at path as readXyzBinaryPointCloud meets
// them: the count it announces and how many whole points it holds after it.
// Nullopt when the file cannot be read, holds no count or is a pipe or a
// device. Prints nothing.
struct XyzPointCounts {
    std::int64_t announced = 0;
    std::int64_t held = 0;
};
std::optional<XyzPointCounts> xyzPointCounts(const std::string& path);

}  // namespace quillet::io
