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

// The count and the extremes of the floats decoding the block gives, found
// from the masks alone: every point's float on an axis depends only on its
// cell's index and its digit on that axis, so the floats of the points are the
// floats of the (index, digit) pairs the masks hold. any is false for a block
// that gives no points (the figures are then 0).
struct BlockExtent {
    bool any = false;
    long points = 0;
    float low[3] = {0.0f, 0.0f, 0.0f};
    float high[3] = {0.0f, 0.0f, 0.0f};
    float largest[3] = {0.0f, 0.0f, 0.0f};  // the largest |float| of each axis
};
BlockExtent measureBlock(const SparseCells& cells, const GridBox& box, const double (&offsets)[3]);

// Decodes the block slab by slab: each slab is whole ix layers holding at
// most budget points (a single layer holding more is a slab of its own), and
// use gets its points in decoding order. False when a slab cannot be decoded
// or use returns false.
bool decodeInSlabs(const SparseCells& cells, const GridBox& box, const double (&offsets)[3], long budget,
                   const std::function<bool(const BlockPoints&)>& use);

}  // namespace quillet::codec
