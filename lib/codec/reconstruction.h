// Point reconstruction: every occupied sub-cell of a block comes back as one
// point at its centre, appended to three coordinate arrays whose size is their
// capacity. Output order: cells with ix outermost, then iy, then iz; within a
// cell by ascending bit (x digit slowest, z digit fastest). The arrays grow in
// steps of 2000000 whenever a non-empty cell is met with count >= capacity - 27.
#pragma once

#include <cstdint>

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

// Set bits of a mask, without relying on a population-count instruction.
inline int bitCount(std::uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((v * 0x01010101u) >> 24);
}

// The growth step and the room check both decoders share: grows x, y and z
// (in that order) when count >= capacity - 27, and tells whether the next
// cell's points fit in all three arrays.
inline bool makeRoom(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, long& capacity,
                     int count, int points) {
    if (count >= capacity - 27) {
        capacity = capacity + kGrowthStep;
        if (!x.resize(capacity) || !y.resize(capacity) || !z.resize(capacity)) return false;
    }
    const long need = static_cast<long>(count) + points;
    return count >= 0 && need <= x.getSize() && need <= y.getSize() && need <= z.getSize();
}

}  // namespace detail

}  // namespace quillet::codec
