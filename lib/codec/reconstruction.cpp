/*
 * Builds the output cloud from blocks decoded separately. After prepareOutputArrays(),
 * decodeBlockAlone() fills arrays belonging to one block, and appendDecoded() copies them behind
 * the points already there, so the order of these calls fixes the order of the points.
 * lastCellPoints() supplies the size of a block's last decoded cell, on which the growth of the
 * shared arrays depends.
 */
#include "codec/reconstruction.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quillet::codec {

bool prepareOutputArrays(const MultiGD& mgd, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                         DoubleArray1Doffset& z) {
    // All three start at one size, since appendDecoded() reads the capacity from x alone.
    if (!x.resize(kGrowthStep) || !y.resize(kGrowthStep) || !z.resize(kGrowthStep)) return false;
    x.setOffset(mgd.xMin);
    y.setOffset(mgd.yMin);
    z.setOffset(0.0);
    return true;
}

int lastCellPoints(const SparseCells& cells, const GridBox& box) {
    const std::uint64_t nx = static_cast<std::uint64_t>(std::max(box.nx, 0));
    const std::uint64_t ny = static_cast<std::uint64_t>(std::max(box.ny, 0));
    const std::uint64_t nz = static_cast<std::uint64_t>(std::max(box.nz, 0));
    std::uint64_t best = 0;
    int points = 0;
    bool found = false;
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    for (std::size_t c = 0; c < n; ++c) {
        if (cells.mask[c] <= 0) continue;
        // Cell indices and extents fit 32 bits, whose division is the cheaper.
        const std::uint32_t f = cells.index[c];
        const auto NX = static_cast<std::uint32_t>(nx + 1), NY = static_cast<std::uint32_t>(ny + 1);
        const std::uint64_t ix = f % NX, row = f / NX;
        const std::uint64_t iy = static_cast<std::uint32_t>(row) % NY,
                            iz = static_cast<std::uint32_t>(row) / NY;
        // Cells of the extra layer yield no points; a negative extent was raised to 0, so it
        // rejects every cell.
        if (ix >= nx || iy >= ny || iz >= nz) continue;
        // Decoding order: ix, then iy, then iz.
        const std::uint64_t key = (ix * (ny + 1) + iy) * (nz + 1) + iz;
        // The last cell in file order need not be the last decoded: with extents 3, 2 and 2, index
        // 4 is cell (0, 1, 0) with key 3, while index 1 is cell (1, 0, 0) with key 9. The flag is
        // needed because key 0 is valid.
        if (!found || key > best) {
            best = key;
            points = detail::bitCount(static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits);
            found = true;
        }
    }
    return points;
}

BlockPoints decodeBlockAlone(const SparseCells& cells, const GridBox& box, const double (&offsets)[3]) {
    BlockPoints out;
    // Counts the bits of every positive mask, also in the extra layer, so it is an upper bound.
    long bound = 0;
    for (std::size_t c = 0; c < cells.mask.size(); ++c) {
        if (cells.mask[c] > 0)
            bound += detail::bitCount(static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits);
    }
    // Room for every point and the 27 that decoding keeps free: it never grows.
    const long room = bound + 64;
    if (room > 0x7FFFFFFFL) return out;
    out.x.initialize(room);
    out.y.initialize(room);
    out.z.initialize(room);
    // Success is judged by the sizes reached; on a mismatch the block goes back without a decode.
    if (out.x.getSize() != room || out.y.getSize() != room || out.z.getSize() != room) return out;
    out.x.setOffset(offsets[0]);
    out.y.setOffset(offsets[1]);
    out.z.setOffset(offsets[2]);
    out.decoded = decodeBlockSparse(out.x, out.y, out.z, cells, box, out.points);
    out.lastCellPoints = lastCellPoints(cells, box);
    return out;
}

bool appendDecoded(const BlockPoints& block, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                   DoubleArray1Doffset& z, int& count) {
    if (!block.decoded) return false;
    const int points = block.points;
    const int lastCell = block.lastCellPoints;
    const DoubleArray1Doffset &bx = block.x, &by = block.y, &bz = block.z;
    if (points <= 0) return true;
    const long total = static_cast<long>(count) + points;
    if (total > 0x7FFFFFFFL || points > std::min({bx.getSize(), by.getSize(), bz.getSize()})) return false;
    // After the block's last cell the capacity is C + kGrowthStep k, the least
    // that keeps that cell's start 28 places short of it.
    const long lastStart = total - lastCell;
    // A capacity of 1000 is kept while the last cell starts at 972 and grows once it starts at
    // 973.
    long capacity = x.getSize();
    while (lastStart >= capacity - 27) capacity += kGrowthStep;
    if (capacity != x.getSize()) {
        if (capacity > 0x7FFFFFFFL || !x.resize(capacity) || !y.resize(capacity) || !z.resize(capacity))
            return false;
    }
    if (std::min({x.getSize(), y.getSize(), z.getSize()}) < total) return false;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(points);
    // The floats are copied as stored, so the block must have been decoded with the offsets of the
    // shared arrays.
    std::memcpy(x.data() + count, bx.data(), bytes);
    std::memcpy(y.data() + count, by.data(), bytes);
    std::memcpy(z.data() + count, bz.data(), bytes);
    // Advanced only after all three copies, so a failed call leaves the count as it was.
    count = static_cast<int>(total);
    return true;
}

}  // namespace quillet::codec
