// The block list of a grid: the (i, j, k) of every block in block order,
// numbered from 1 as the block files are named. Tiles i = 1 ... tilesX
// (outer), j = 1 ... tilesY (inner), each used tile with blocks taking part
// with k = 1 ... its block count.
#pragma once

#include <vector>

#include "codec/tile_grid.h"

namespace quillet::codec {

struct BlockList {
    std::vector<int> I, J, K;
    int size() const { return static_cast<int>(I.size()); }
};

BlockList buildBlockList(const MultiGD& mgd);

// The box of the n-th block of the list (n from 0).
const GridBox& blockBox(const MultiGD& mgd, const BlockList& blocks, int n);

}  // namespace quillet::codec
