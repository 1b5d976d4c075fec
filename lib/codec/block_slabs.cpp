/*
 * Measures and decodes sparse blocks, held as parallel lists of cell index and mask in which ix
 * runs fastest, then iy, then iz. Counts and extremes are read from the mask bits without making a
 * point, and a mask of zero or less counts as empty. Slab decoding first counts the points per ix
 * layer, then gathers the cells of a few layers at a time into a smaller block and decodes that on
 * its own.
 */
#include "codec/block_slabs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/block_encoding.h"
#include "codec/detail/file_items.h"

namespace quillet::codec {

// Looks at no cell index and so needs no box, which makes it a cheap first test of whether a block
// fits the budget of decodeInSlabs.
long maskedPoints(const SparseCells& cells) {
    long points = 0;
    for (const std::int32_t m : cells.mask)
        if (m > 0) points += std::popcount(static_cast<std::uint32_t>(m) & kMaskBits);
    return points;
}

long blockPointCount(const SparseCells& cells, const GridBox& box) {
    if (box.nx <= 0 || box.ny <= 0 || box.nz <= 0) return 0;
    const std::uint64_t NX = static_cast<std::uint64_t>(box.nx) + 1,
                        NY = static_cast<std::uint64_t>(box.ny) + 1;
    // An index without a mask, or a mask without an index, is ignored.
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    long points = 0;
    for (std::size_t c = 0; c < n; ++c) {
        if (cells.mask[c] <= 0) continue;
        const std::uint64_t f = cells.index[c];
        // With nx = 4 and ny = 3, NX is 5 and NY is 4, so f = 37 gives ix = 2, iy = 3, iz = 1. As
        // iy equals ny, that cell is in the extra layer and is not counted.
        const std::uint64_t ix = f % NX, iy = (f / NX) % NY, iz = f / (NX * NY);
        if (ix < static_cast<std::uint64_t>(box.nx) && iy < static_cast<std::uint64_t>(box.ny) &&
            iz < static_cast<std::uint64_t>(box.nz))
            points += std::popcount(static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits);
    }
    return points;
}

namespace {

// The bits of a mask whose digit on an axis is d: x is b / 9, y (b / 3) % 3,
// z b % 3 for bit b.
constexpr std::uint32_t digitBits(int axis, int d) {
    // Bit 14, for instance, has digits 1, 1 and 2 on x, y and z, so it appears in digitBits(0, 1),
    // digitBits(1, 1) and digitBits(2, 2).
    std::uint32_t bits = 0;
    for (int b = 0; b < 27; ++b) {
        const int digit = axis == 0 ? b / 9 : axis == 1 ? (b / 3) % 3 : b % 3;
        if (digit == d) bits |= 1u << b;
    }
    return bits;
}

constexpr std::uint32_t kDigitBits[3][3] = {{digitBits(0, 0), digitBits(0, 1), digitBits(0, 2)},
                                            {digitBits(1, 0), digitBits(1, 1), digitBits(1, 2)},
                                            {digitBits(2, 0), digitBits(2, 1), digitBits(2, 2)}};

}  // namespace

// One pass over the cells gathers the masks per layer; after that each layer costs at most three
// floats per axis, however many points the block holds.
BlockExtent measureBlock(const SparseCells& cells, const GridBox& box, const double (&offsets)[3]) {
    BlockExtent e;
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    // The cells decoding visits (codec/sparse_blocks.cpp decodeBlockSparse).
    if (n == 0 || box.nx <= 0 || box.ny <= 0 || box.nz <= 0 || detail::blockCellCount(box) < 0) return e;
    const auto nx = static_cast<std::uint32_t>(box.nx), ny = static_cast<std::uint32_t>(box.ny),
               nz = static_cast<std::uint32_t>(box.nz);
    const std::uint32_t NX = nx + 1, NY = ny + 1;
    // The union of the masks of each layer of each axis.
    std::vector<std::uint32_t> layers[3] = {std::vector<std::uint32_t>(nx, 0),
                                            std::vector<std::uint32_t>(ny, 0),
                                            std::vector<std::uint32_t>(nz, 0)};
    for (std::size_t c = 0; c < n; ++c) {
        if (cells.mask[c] <= 0) continue;
        const std::uint32_t f = cells.index[c];
        const std::uint32_t ix = f % NX, row = f / NX, iy = row % NY, iz = row / NY;
        if (ix >= nx || iy >= ny || iz >= nz) continue;
        const std::uint32_t bits = static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits;
        e.points += std::popcount(bits);
        // Merging masks loses nothing needed here: a digit set in any cell of a layer means that
        // some point has that coordinate, and the extremes ask no more.
        layers[0][ix] |= bits;
        layers[1][iy] |= bits;
        layers[2][iz] |= bits;
    }
    if (e.points == 0) return e;
    e.any = true;
    // The floats as decoding stores them: the sub-cell centres step by dx / 3
    // on every axis.
    const double s = box.dx / 3.0;
    const double centre[3] = {(0 + 0.5) * s, (1 + 0.5) * s, (2 + 0.5) * s};
    const double step[3] = {box.dx, box.dy, box.dz};
    const double origin[3] = {box.x0, box.y0, box.z0};
    for (int a = 0; a < 3; ++a) {
        bool first = true;
        for (std::size_t i = 0; i < layers[a].size(); ++i) {
            if (layers[a][i] == 0) continue;
            const double node = cell_math::node(static_cast<int>(i), step[a], origin[a]);
            for (int d = 0; d < 3; ++d) {
                if ((layers[a][i] & kDigitBits[a][d]) == 0) continue;
                // With dx = 3, x0 = 10 and offset 20, layer 4 has its node at 22 and digit 1 its
                // centre at 1.5, giving 3.5. Adding in another order could round differently and
                // no longer match the decoded floats.
                const float v = static_cast<float>((centre[d] + node) - offsets[a]);
                // The first float seeds both ends, since starting from 0 would give a wrong low
                // for an axis whose floats are all positive. The largest absolute value can start
                // from 0.
                if (first) e.low[a] = e.high[a] = v;
                first = false;
                e.low[a] = v < e.low[a] ? v : e.low[a];
                e.high[a] = v > e.high[a] ? v : e.high[a];
                e.largest[a] = std::max(e.largest[a], std::fabs(v));
            }
        }
    }
    return e;
}

bool decodeInSlabs(const SparseCells& cells, const GridBox& box, const double (&offsets)[3], long budget,
                   const std::function<bool(const BlockPoints&)>& use) {
    // A part that fails to decode ends the work before use sees it.
    const auto whole = [&](const SparseCells& part) {
        const BlockPoints points = decodeBlockAlone(part, box, offsets);
        return points.decoded && use(points);
    };
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    // Blocks within the budget, and empty ones, take the direct path, so use may also be called
    // for a block without points.
    if (box.nx <= 0 || n == 0 || maskedPoints(cells) <= budget) return whole(cells);

    // Points per ix layer, and the cells where each row (iy, iz) starts:
    // within a row, cells ascend in ix.
    const std::uint64_t NX = static_cast<std::uint64_t>(box.nx) + 1;
    std::vector<long> perLayer(NX, 0);
    std::vector<std::size_t> rowStarts;
    // NX is at least 2 here, so no row number reaches this value and the first cell always starts
    // a row.
    std::uint64_t lastRow = ~0ull;
    for (std::size_t c = 0; c < n; ++c) {
        const std::uint64_t row = cells.index[c] / NX;
        if (row != lastRow) {
            rowStarts.push_back(c);
            lastRow = row;
        }
        if (cells.mask[c] > 0)
            perLayer[cells.index[c] % NX] +=
                std::popcount(static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits);
    }
    // The closing entry lets row r span rowStarts[r] to rowStarts[r + 1], the last row included.
    rowStarts.push_back(n);

    SparseCells slab;
    std::uint64_t from = 0;
    while (from < NX) {
        // The first layer is taken whatever its size, so the loop always advances. With a budget
        // of 100 and layers of 60, 30, 50 and 120 points, the slabs are the first two layers (90),
        // the third (50) and the fourth alone (120).
        std::uint64_t to = from;
        long points = 0;
        while (to < NX && (to == from || points + perLayer[to] <= budget)) points += perLayer[to++];
        // The cells of layers [from, to) of every row, in file order.
        slab.index.clear();
        slab.mask.clear();
        for (std::size_t r = 0; r + 1 < rowStarts.size(); ++r) {
            const auto first = cells.index.begin() + static_cast<long>(rowStarts[r]);
            const auto last = cells.index.begin() + static_cast<long>(rowStarts[r + 1]);
            // The index of ix = 0 in this row. With NX = 5, row 7 starts at 35, so layers [1, 3)
            // are the indexes 36 and 37; the binary searches rely on the ascending order within
            // the row.
            const std::uint64_t rowBase = (*first / NX) * NX;
            const auto below = [](std::uint32_t v, std::uint64_t key) { return v < key; };
            const auto lo = std::lower_bound(first, last, rowBase + from, below);
            const auto hi = std::lower_bound(lo, last, rowBase + to, below);
            // Positions found in the index list are reused for the masks, which keeps each mask
            // paired with its cell.
            const auto a = static_cast<std::size_t>(lo - cells.index.begin());
            const auto b = static_cast<std::size_t>(hi - cells.index.begin());
            slab.index.insert(slab.index.end(), lo, hi);
            slab.mask.insert(slab.mask.end(), cells.mask.begin() + static_cast<long>(a),
                             cells.mask.begin() + static_cast<long>(b));
        }
        // Layers without cells are passed over, and the first failure or refusal leaves the
        // remaining slabs undecoded.
        if (!slab.index.empty() && !whole(slab)) return false;
        from = to;
    }
    return true;
}

}  // namespace quillet::codec
