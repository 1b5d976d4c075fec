// What a Q3D file holds, read without decoding any point: the grid descriptor
// (the ".gd" entry), the block boxes re-derived from it exactly as the library
// derives them, and per block the occupied cells and the number of points that
// decompression gives (one per set sub-cell bit of each cell inside the box).
// The parsers work on bytes and check every length and count; the reader opens
// the archive with minizip. Nothing throws; failures come back as a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::tool {

// The grid descriptor file, field by field, in file order.
struct GridDescriptor {
    std::string version;  // the four characters at its start
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0, zMin = 0, zMax = 0;
    std::int32_t tilesX = 0, tilesY = 0;
    double reservedA = 0, reservedB = 0, voxelSize = 0, tileSize = 0;
    std::int32_t cellsPerTile = 0;
    std::vector<double> xEdges, yEdges, tileZMin, tileZMax;  // per-tile arrays: tile i outer, j inner
    std::vector<std::int32_t> tileUsed;
    std::string name;
};

// One block in block order: tile (i, j) and block k counted from 1, and the
// number of cells of its box along each axis.
struct BlockExtent {
    int i = 0, j = 0, k = 0;
    std::int64_t nx = 0, ny = 0, nz = 0;
};

// Parses a descriptor; false with a reason when it is cut short or its counts
// cannot be right. The version is not checked here.
bool parseDescriptor(const std::uint8_t* data, std::size_t size, GridDescriptor& gd, std::string& error);

// The descriptor as the bytes that the library writes (used by tests).
std::vector<std::uint8_t> serializeDescriptor(const GridDescriptor& gd);

// The blocks of the grid in block order, their boxes fitted as the library
// fits them. False with a reason when the grid's numbers give no sensible box.
bool deriveBlocks(const GridDescriptor& gd, std::vector<BlockExtent>& blocks, std::string& error);

struct BlockFigures {
    std::int64_t occupiedCells = 0;  // cells inside the box with a sub-cell bit set
    std::int64_t points = 0;         // set sub-cell bits of those cells
    bool endsEarly = false;          // the items stop before every cell is covered
};

// Counts a run-length block file of the given block.
BlockFigures countBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block);

struct Q3dSummary {
    std::string fileBase;
    GridDescriptor grid;
    int tilesAll = 0;
    int tilesUsed = 0;
    int blocks = 0;
    std::int64_t occupiedCells = 0;
    std::int64_t points = 0;
    std::int64_t archiveBytes = 0;
    int missingBlocks = 0;  // named by the grid but not in the archive: they give no points
    int shortBlocks = 0;    // block files whose items stop early
    double resolution() const { return grid.voxelSize / 3.0; }
};

// The version every Q3D file carries.
inline constexpr const char* kQ3dVersion = "2001";

// Reads a Q3D file. False with a reason when it is no zip archive, has no
// single grid descriptor, a damaged entry, or a descriptor of another version.
bool readQ3dSummary(const std::string& path, Q3dSummary& summary, std::string& error);

}  // namespace quillet::tool
