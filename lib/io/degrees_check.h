// Whether the coordinates of a cloud look like degrees (longitude and
// latitude) rather than metres, so that a resolution chosen for metres would
// give a grid far too coarse or, finer, far too large.
#pragma once

#include <optional>
#include <string>

namespace quillet::io {

// The bounds of a LAS or LAZ file and whether its GeoTIFF keys declare a
// geographic coordinate system; nothing when the file is no LAS file or cannot
// be read.
struct LasExtent {
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool geographic = false;
};
std::optional<LasExtent> readLasExtent(const std::string& path);

// A warning for a person when the extent looks like degrees: the file
// declares a geographic system, or its bounds lie within longitude and
// latitude and the resolution is one meant for metres (0.001 or more).
// Empty when nothing looks wrong. Never throws but for std::bad_alloc.
std::string degreesWarning(const LasExtent& extent, double resolution);

}  // namespace quillet::io
