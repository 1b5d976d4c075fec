// Decoding one block in slabs: the block's points come out in decoding order
// (ix outermost), a few whole ix layers at a time, so that no more than a
// budget of points is held however full the block is. The slabs together give
// exactly the points, in exactly the order, that decoding the whole block at
// once gives.
#pragma once

#include <functional>

#include "codec/reconstruction.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"

namespace quillet::codec {

// Points of the block's cells: the set bits of every positive mask, those of
// the extra layer included (an upper bound of what decoding gives).
long maskedPoints(const SparseCells& cells);

// The points decoding the block gives: the set bits of the positive masks of
// the cells inside the box (the extra layer gives none).
long blockPointCount(const SparseCells& cells, const GridBox& box);

// Decodes the block slab by slab: each slab is whole ix layers holding at
// most budget points (a single layer holding more is a slab of its own), and
// use gets its points in decoding order. False when a slab cannot be decoded
// or use returns false.
bool decodeInSlabs(const SparseCells& cells, const GridBox& box, const double (&offsets)[3], long budget,
                   const std::function<bool(const BlockPoints&)>& use);

}  // namespace quillet::codec
