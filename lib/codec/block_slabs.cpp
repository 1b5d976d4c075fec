#include "codec/block_slabs.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace quillet::codec {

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
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    long points = 0;
    for (std::size_t c = 0; c < n; ++c) {
        if (cells.mask[c] <= 0) continue;
        const std::uint64_t f = cells.index[c];
        const std::uint64_t ix = f % NX, iy = (f / NX) % NY, iz = f / (NX * NY);
        if (ix < static_cast<std::uint64_t>(box.nx) && iy < static_cast<std::uint64_t>(box.ny) &&
            iz < static_cast<std::uint64_t>(box.nz))
            points += std::popcount(static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits);
    }
    return points;
}

bool decodeInSlabs(const SparseCells& cells, const GridBox& box, const double (&offsets)[3], long budget,
                   const std::function<bool(const BlockPoints&)>& use) {
    const auto whole = [&](const SparseCells& part) {
        const BlockPoints points = decodeBlockAlone(part, box, offsets);
        return points.decoded && use(points);
    };
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    if (box.nx <= 0 || n == 0 || maskedPoints(cells) <= budget) return whole(cells);

    // Points per ix layer, and the cells where each row (iy, iz) starts:
    // within a row, cells ascend in ix.
    const std::uint64_t NX = static_cast<std::uint64_t>(box.nx) + 1;
    std::vector<long> perLayer(NX, 0);
    std::vector<std::size_t> rowStarts;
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
    rowStarts.push_back(n);

    SparseCells slab;
    std::uint64_t from = 0;
    while (from < NX) {
        std::uint64_t to = from;
        long points = 0;
        while (to < NX && (to == from || points + perLayer[to] <= budget)) points += perLayer[to++];
        // The cells of layers [from, to) of every row, in file order.
        slab.index.clear();
        slab.mask.clear();
        for (std::size_t r = 0; r + 1 < rowStarts.size(); ++r) {
            const auto first = cells.index.begin() + static_cast<long>(rowStarts[r]);
            const auto last = cells.index.begin() + static_cast<long>(rowStarts[r + 1]);
            const std::uint64_t rowBase = (*first / NX) * NX;
            const auto below = [](std::uint32_t v, std::uint64_t key) { return v < key; };
            const auto lo = std::lower_bound(first, last, rowBase + from, below);
            const auto hi = std::lower_bound(lo, last, rowBase + to, below);
            const auto a = static_cast<std::size_t>(lo - cells.index.begin());
            const auto b = static_cast<std::size_t>(hi - cells.index.begin());
            slab.index.insert(slab.index.end(), lo, hi);
            slab.mask.insert(slab.mask.end(), cells.mask.begin() + static_cast<long>(a),
                             cells.mask.begin() + static_cast<long>(b));
        }
        if (!slab.index.empty() && !whole(slab)) return false;
        from = to;
    }
    return true;
}

}  // namespace quillet::codec
