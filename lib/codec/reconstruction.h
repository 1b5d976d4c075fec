// Point reconstruction: every occupied sub-cell of a block comes back as one
// point at its centre, appended to three coordinate arrays whose size is their
// capacity. Output order: cells with ix outermost, then iy, then iz; within a
// cell by ascending bit (x digit slowest, z digit fastest). The arrays grow in
// steps of 2000000 whenever a non-empty cell is met with count >= capacity - 27.
#pragma once

#include "codec/arrays.h"
#include "codec/grid_arrays.h"
#include "codec/tile_grid.h"

namespace quillet::codec {

inline constexpr long kGrowthStep = 2000000;

// Appends the points of cells (extents (nx + 1, ny + 1, nz + 1) of box) at
// index count and advances count. False when the arrays could not grow (or
// are too small for the points to come): the points stored so far stay
// counted and nothing is stored past any array's size.
bool decodeBlock(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, const IntArray3D& cells,
                 const GridBox& box, int& count);

namespace detail {

// The growth step and the room check both decoders share: grows x, y and z
// (in that order) when count >= capacity - 27, and tells whether the next
// cell's points fit in all three arrays.
bool makeRoom(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, long& capacity, int count,
              int points);

}  // namespace detail

}  // namespace quillet::codec
