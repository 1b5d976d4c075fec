// What a Q3D file holds, read without decoding any point: the grid descriptor
// (the ".gd" entry), the block boxes re-derived from it, and per block the
// occupied cells and the number of points that decompression gives (one per
// set sub-cell bit of each cell inside the box). The bytes are read by the
// library's format floor and the boxes fitted by its codec, the very code that
// compression and decompression use; the reader opens the archive with
// minizip. Nothing throws; failures come back as a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/grid_descriptor.h"
#include "format/las_extras.h"
#include "format/point_attributes.h"

namespace quillet::tool {

// The grid descriptor, field by field, as the library's format reads it.
using GridDescriptor = format::GridDescriptor;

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

// The blocks of the grid in block order, their boxes as the library's codec
// fits them. False with a reason when the grid's numbers give no sensible box.
bool deriveBlocks(const GridDescriptor& gd, std::vector<BlockExtent>& blocks, std::string& error);

struct BlockFigures {
    std::int64_t occupiedCells = 0;  // cells inside the box with a sub-cell bit set
    std::int64_t points = 0;         // set sub-cell bits of those cells
    bool endsEarly = false;          // the items stop before every cell is covered
    bool refused = false;            // the decoder refuses the file: it ends early or runs past the block
};

// Counts a run-length block file of the given block.
BlockFigures countBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block);
// Counts a dense block file (docs/dense_coding.md); one that cannot be
// decoded counts as ending early.
BlockFigures countDenseBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block);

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
    int refusedBlocks = 0;  // block files the decoder refuses (short ones among them)
    // The source's header fields and coordinate system ("BASE.x.crs"), when
    // the archive holds them; crsProblem says why an entry could not be read.
    std::optional<format::LasHeaderExtras> source;
    std::string crsProblem;
    // The kinds of the extra entries ("BASE.x.KIND") the archive holds.
    std::vector<std::string> extraKinds;
    // The kept point attributes as their entries' heads give them: the point
    // format, each kind's width and the extra bytes' description, no values.
    // Absent without attribute entries or when a head cannot be read.
    std::optional<format::PointAttributes> attributeLayout;
    double resolution() const { return grid.voxelSize / 3.0; }
    // Whether the blocks were read and counted (occupiedCells, points,
    // shortBlocks hold; missingBlocks always does); see readQ3dSummary's
    // countDense.
    bool counted = true;
};

// Reads a Q3D file. False with a reason when it is no zip archive, has no
// single grid descriptor, a damaged entry, or a descriptor of another version.
// countDense false: the blocks of a dense archive are neither read nor
// counted (summary.counted false), since counting them means decoding them.
bool readQ3dSummary(const std::string& path, Q3dSummary& summary, std::string& error, bool countDense = true);

}  // namespace quillet::tool
