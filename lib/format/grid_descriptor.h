// The bytes of a grid descriptor (".gd"): the tile grid of one compressed
// cloud without its blocks, which readers re-derive. Little-endian, no
// padding, no checksum, in this order: the four version characters; the six
// bounds (x, y, z, each minimum then maximum) as float64; the tile counts
// along x and y as int32; two reserved float64, the voxel size and the tile
// size as float64; the cells per tile as int32; tilesX + 1 x edges and
// tilesY + 1 y edges as float64; per tile (x outer, y inner) the lowest
// elevations, then the highest, as float64; per tile the used flag as int32;
// the length of the name as int32 and its characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace quillet::format {

struct GridDescriptor {
    char version[4] = {'0', '0', '0', '0'};
    double xMin = 0.0, xMax = 0.0, yMin = 0.0, yMax = 0.0, zMin = 0.0, zMax = 0.0;
    std::int32_t tilesX = 0, tilesY = 0;
    double reservedA = 0.0, reservedB = 0.0, voxelSize = 0.0, tileSize = 0.0;
    std::int32_t cellsPerTile = 0;
    std::vector<double> xEdges, yEdges;  // tilesX + 1, tilesY + 1
    std::vector<double> zLow, zHigh;     // tilesX x tilesY
    std::vector<std::int32_t> used;      // tilesX x tilesY
    std::string name;
};

// The byte size of the descriptor of a grid of tilesX x tilesY tiles whose
// name has nameLength characters, for counts of any size.
constexpr double descriptorByteSize(double tilesX, double tilesY, double nameLength) {
    return 96.0 + 8.0 * (tilesX + 1.0) + 8.0 * (tilesY + 1.0) + 20.0 * tilesX * tilesY + 4.0 + nameLength;
}

// The bytes of a descriptor whose tables have the sizes its tile counts give;
// a failure (archiveHeader) names the table that does not.
core::Result<std::vector<unsigned char>> encodeDescriptor(const GridDescriptor& descriptor);

// Reads a descriptor from bytes. The version is compared first with the
// characters of expected (exactly kVersionLength of them; not compared when
// expected is null; any version that names a block coding when it is
// kAnyKnownVersion of format/names.h): a difference is archiveVersion, with the characters read
// in descriptor.version. A
// descriptor that ends early, has negative tile counts, more tiles than its
// bytes can hold, an invalid voxel size or name length is archiveHeader with
// a problem text; nothing large is allocated before the bytes are known to
// hold it.
core::Outcome parseDescriptor(const unsigned char* bytes, std::size_t size, const char* expected,
                              GridDescriptor& descriptor);

}  // namespace quillet::format
