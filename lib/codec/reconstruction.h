// Point reconstruction: every occupied sub-cell of a block comes back as one
// point at its centre, appended to three coordinate arrays whose size is their
// capacity. Output order: cells with ix outermost, then iy, then iz; within a
// cell by ascending bit (x digit slowest, z digit fastest). The arrays start
// with room for kGrowthStep points and grow by kGrowthStep whenever a
// non-empty cell is met with count >= capacity - 27. These are the rules of
// every decoder; a block decoded on its own and appended here ends with the
// same arrays, capacity included, as decoding straight into them.
#pragma once

#include <cstdint>

#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"

namespace quillet::codec {

inline constexpr long kGrowthStep = 2000000;
// The 27 sub-cell bits of a mask.
inline constexpr std::uint32_t kMaskBits = 0x7FFFFFFu;

// Output arrays with room for the first kGrowthStep points, their offsets at
// the grid's xMin, yMin and 0. False when the room cannot be had.
bool prepareOutputArrays(const MultiGD& mgd, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                         DoubleArray1Doffset& z);

// The points of the cell that decoding visits last among the non-empty cells
// inside the block; 0 for none.
int lastCellPoints(const SparseCells& cells, const GridBox& box);

// The points of one block decoded into arrays of its own that carry the
// output's offsets, so that their floats are the ones decoding into the
// output would store; decoded is false when the arrays could not be had.
struct BlockPoints {
    bool decoded = false;
    int points = 0;
    int lastCellPoints = 0;
    DoubleArray1Doffset x, y, z;
};
// Decodes the cells of one block on their own (safe on any thread: the
// arrays are sized for every point up front, so decoding never grows them).
BlockPoints decodeBlockAlone(const SparseCells& cells, const GridBox& box, const double (&offsets)[3]);

// Appends a block decoded on its own at count, growing x, y and z exactly as
// decoding the block into them cell by cell would. False when the block was
// not decoded, the arrays cannot grow or the total would pass 2^31 - 1 points.
bool appendDecoded(const BlockPoints& block, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                   DoubleArray1Doffset& z, int& count);

namespace detail {

// Set bits of a mask, without relying on a population-count instruction.
inline int bitCount(std::uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((v * 0x01010101u) >> 24);
}

// The growth step and the room check every decoder shares: grows x, y and z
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
