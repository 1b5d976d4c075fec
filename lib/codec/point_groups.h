// The input points behind every decoded point: each point binned into a
// block is placed in its sub-cell with the encoder's arithmetic
// (codec/block_encoding.h, bit for bit), and the sub-cells are listed in the
// decoder's order (codec/reconstruction.h): blocks in block order, within a
// block cells with ix outermost, then iy, then iz, within a cell by ascending
// bit. A point the encoder places in the extra layer of a block yields no
// output there, as the decoder gives none. Independent of how the encoder
// stores its cells: the pipelines check the count of each block against the
// encoded cells.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/block_list.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "core/status.h"
#include "format/point_attributes.h"

namespace quillet::codec {

struct SubCellGroups {
    format::PointGroups groups;
    // The decoded points of each block (block order).
    std::vector<std::int64_t> blockPoints;
};

// One group per occupied sub-cell, members ascending (file order); the
// representative is the member nearest the sub-cell's centre as the decoder
// computes it (squared distance in double, from the coordinates the encoder
// reads), ties to the first. noMemory when the groups cannot be had.
core::Result<SubCellGroups> groupBySubCell(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                           const DoubleArray1Doffset& z, const MultiGD& mgd,
                                           const BlockList& blocks, const PointBins& bins);

}  // namespace quillet::codec
