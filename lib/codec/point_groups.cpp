/*
 * Turns the points binned to each block into groups, one per occupied sub-cell, each with its
 * members and the member nearest the centre. groupBySubCell starts one groupBlock task per block;
 * a task packs cell and sub-cell into one integer key, sorts by it with sortByKey, and reads each
 * run of equal keys as a group. The tasks share just their read-only inputs and return their own
 * BlockGroups. The caller appends these in block order, so the result doesn't depend on which task
 * ends first.
 */
#include "codec/point_groups.h"

#include <algorithm>
#include <deque>
#include <new>

#include "codec/block_encoding.h"
#include "core/parallel.h"

namespace quillet::codec {

namespace {

// A point's place in its block: key ((ix * ny + iy) * nz + iz) * 27 + bit,
// the decoder's order, in 32 bits where every key of the block fits.
template <class Key>
struct Placed {
    Key key;
    // Index into the coordinate arrays, carried along so that the sort never has to touch the
    // coordinates.
    std::uint32_t point;
};

// Sorts by key, equal keys in their order before (LSD radix sort, 11 bits a
// pass, over the bits keys below `keys` take).
template <class Key>
void sortByKey(std::vector<Placed<Key>>& v, std::uint64_t keys) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    // Also keeps v.front() below valid.
    if (v.size() < 2) return;
    // For few entries a comparison sort avoids clearing and scanning 2048 counters a pass; it is
    // stable too, so both paths give the same order.
    if (v.size() < 256) {
        std::stable_sort(v.begin(), v.end(), [](const Placed<Key>& a, const Placed<Key>& b) { return a.key < b.key; });
        return;
    }
    // Bits of the largest possible key, keys - 1. A box of 100 x 100 x 50 cells has 13,500,000
    // keys, which take 24 bits and so 3 passes.
    int bits = 0;
    while (bits < 64 && (keys - 1) >> bits != 0) ++bits;
    const int passes = (bits + kBits - 1) / kBits;
    // All passes are counted in one read of v. The counts stay right afterwards because a pass
    // reorders entries without changing their keys.
    std::vector<std::size_t> counts(kBuckets * static_cast<std::size_t>(passes), 0);
    for (const Placed<Key>& e : v) {
        const std::uint64_t k = e.key;
        for (int pass = 0; pass < passes; ++pass)
            ++counts[static_cast<std::size_t>(pass) * kBuckets + ((k >> (pass * kBits)) & (kBuckets - 1))];
    }
    std::vector<Placed<Key>> other(v.size());
    for (int pass = 0; pass < passes; ++pass) {
        std::size_t* c = counts.data() + static_cast<std::size_t>(pass) * kBuckets;
        if (c[(static_cast<std::uint64_t>(v.front().key) >> (pass * kBits)) & (kBuckets - 1)] == v.size())
            continue;  // one digit throughout: the order stays
        std::size_t at = 0;
        // Turns counts into each digit's first place: counts 3, 0, 2 become 0, 3, 3. The scatter
        // then advances each place, and reading v front to back keeps equal digits in order, which
        // the later passes rely on.
        for (std::size_t d = 0; d < kBuckets; ++d) {
            const std::size_t n = c[d];
            c[d] = at;
            at += n;
        }
        for (const Placed<Key>& e : v)
            other[c[(static_cast<std::uint64_t>(e.key) >> (pass * kBits)) & (kBuckets - 1)]++] = e;
        // Swapping after each pass that moved entries, and not after a skipped one, leaves the
        // latest order in v.
        v.swap(other);
    }
}

// The groups of one block: members in the decoder's order, the
// representative and the number of members of each sub-cell.
struct BlockGroups {
    // representative and sizes run in parallel, one entry per sub-cell; members holds the
    // sub-cells back to back, so the sizes add up to its length.
    std::vector<std::uint32_t> members, representative, sizes;
};

// Places the listed points of one block in decoding order and groups them.
template <class Key>
BlockGroups groupBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                       const std::uint32_t* points, std::size_t count, const GridBox& box) {
    using namespace cell_math;
    BlockGroups out;
    // Without cells there are no groups; this also keeps ny and nz from being zero divisors when
    // keys are unpacked.
    if (box.nx <= 0 || box.ny <= 0 || box.nz <= 0) return out;
    // The shortest of the three arrays sets the limit, so an index accepted below is valid in each
    // of them.
    const long size = std::min({x.getSize(), y.getSize(), z.getSize()});
    const float* px = x.data();
    const float* py = y.data();
    const float* pz = z.data();
    const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
    // The encoder's expressions, in its order.
    const double s = box.dx / 3.0;
    const double inverseX = 1.0 / box.dx, inverseY = 1.0 / box.dy, inverseZ = 1.0 / box.dz;
    const double inverseS = 1.0 / s;
    const auto ny = static_cast<std::uint64_t>(box.ny), nz = static_cast<std::uint64_t>(box.nz);
    std::vector<Placed<Key>> placed;
    placed.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint32_t p = points[n];
        if (static_cast<long>(p) >= size) continue;
        const double X = static_cast<double>(px[p]) + ox;
        const double Y = static_cast<double>(py[p]) + oy;
        const double Z = static_cast<double>(pz[p]) + oz;
        if (!inBox(box, X, Y, Z)) continue;
        const int ix = cellIndexFast(X, box.x0, box.dx, inverseX, box.nx);
        const int iy = cellIndexFast(Y, box.y0, box.dy, inverseY, box.ny);
        const int iz = cellIndexFast(Z, box.z0, box.dz, inverseZ, box.nz);
        // Such an index must not reach the key, where it would alias another cell: with nz = 4, iy
        // = 0 and iz = 4 pack like iy = 1 and iz = 0.
        if (ix >= box.nx || iy >= box.ny || iz >= box.nz) continue;  // the extra layer yields nothing
        const int bit = (digitFast(X - node(ix, box.dx, box.x0), s, inverseS) * 3 +
                         digitFast(Y - node(iy, box.dy, box.y0), s, inverseS)) *
                            3 +
                        digitFast(Z - node(iz, box.dz, box.z0), s, inverseS);
        // With ny = 10 and nz = 5, cell (2, 3, 4) and bit 14 give cell number (2 * 10 + 3) * 5 + 4
        // = 119 and key 119 * 27 + 14 = 3227. The loop below undoes this with % 27, / 27 and the
        // same nz and ny.
        const std::uint64_t key =
            ((static_cast<std::uint64_t>(ix) * ny + static_cast<std::uint64_t>(iy)) * nz +
             static_cast<std::uint64_t>(iz)) *
                27 +
            static_cast<std::uint64_t>(bit);
        placed.push_back(Placed<Key>{static_cast<Key>(key), p});
    }
    // The bins list points ascending: a stable sort keeps file order within a sub-cell.
    sortByKey(placed, static_cast<std::uint64_t>(box.nx) * ny * nz * 27);

    // The decoder's centres: digit d of a cell at (d + 0.5) s from its node.
    const double centre[3] = {(0 + 0.5) * s, (1 + 0.5) * s, (2 + 0.5) * s};
    out.members.reserve(placed.size());
    // No increment here: the inner loop moves i past the whole run, and takes at least one entry
    // because the run's first entry supplied the key.
    for (std::size_t i = 0; i < placed.size();) {
        const std::uint64_t key = placed[i].key;
        const int bit = static_cast<int>(key % 27);
        const std::uint64_t cell = key / 27;
        const int iz = static_cast<int>(cell % nz);
        const int iy = static_cast<int>((cell / nz) % ny);
        const int ix = static_cast<int>(cell / nz / ny);
        // Bit 14 splits into digits 1, 1, 2 for x, y, z. The sum is formed as decodeBlockSparse
        // forms it, before that takes off the offset and rounds to float.
        const double cx = centre[bit / 9] + node(ix, box.dx, box.x0);
        const double cy = centre[(bit / 3) % 3] + node(iy, box.dy, box.y0);
        const double cz = centre[bit % 3] + node(iz, box.dz, box.z0);
        double best = 0.0;
        std::uint32_t representative = placed[i].point;
        bool first = true;
        const std::size_t from = i;
        for (; i < placed.size() && placed[i].key == key; ++i) {
            const std::uint32_t p = placed[i].point;
            const double dx = (static_cast<double>(px[p]) + ox) - cx;
            const double dy = (static_cast<double>(py[p]) + oy) - cy;
            const double dz = (static_cast<double>(pz[p]) + oz) - cz;
            const double d = dx * dx + dy * dy + dz * dz;
            // The strict comparison keeps the earlier member on a tie; with the stable sort, that
            // is the one listed first in points.
            if (first || d < best) {
                best = d;
                representative = p;
                first = false;
            }
            out.members.push_back(p);
        }
        out.representative.push_back(representative);
        out.sizes.push_back(static_cast<std::uint32_t>(i - from));
    }
    return out;
}

// Picks the key width from the number of keys. Up to 2^32 keys the largest is 2^32 - 1 and fits 32
// bits, which holds for boxes of up to 159,072,862 cells; larger ones use 64-bit keys.
BlockGroups groupBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                       const std::uint32_t* points, std::size_t count, const GridBox& box) {
    const std::uint64_t keys = box.nx > 0 && box.ny > 0 && box.nz > 0
                                   ? static_cast<std::uint64_t>(box.nx) * static_cast<std::uint64_t>(box.ny) *
                                         static_cast<std::uint64_t>(box.nz) * 27
                                   : 0;
    return keys <= std::uint64_t{UINT32_MAX} + 1 ? groupBlock<std::uint32_t>(x, y, z, points, count, box)
                                                  : groupBlock<std::uint64_t>(x, y, z, points, count, box);
}

}  // namespace

core::Result<SubCellGroups> groupBySubCell(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                           const DoubleArray1Doffset& z, const MultiGD& mgd,
                                           const BlockList& blocks, const PointBins& bins) {
    SubCellGroups result;
    try {
        format::PointGroups& g = result.groups;
        // The leading 0 gives start one entry more than there are groups: group g's members lie in
        // [start[g], start[g + 1]).
        g.start.push_back(0);
        const int n = std::min(blocks.size(), bins.blocks());
        // Blocks are grouped on the pool, a window of them ahead, and joined
        // here in block order.
        std::deque<core::Task<BlockGroups>> pending;
        int next = 0;
        const std::size_t window = core::windowSize();
        for (int b = 0; b < n; ++b) {
            // The next == b test starts block b even if the window were 0, so pending is never
            // empty at front().
            while (next < n && (pending.size() < window || next == b)) {
                const int k = next++;
                // k is captured by value because next moves on while the task runs.
                pending.push_back(core::runAsync([&x, &y, &z, &mgd, &blocks, &bins, k] {
                    return groupBlock(x, y, z, bins.pointsOf(k), bins.countOf(k), blockBox(mgd, blocks, k));
                }));
            }
            // Tasks are queued in block order and one is taken per turn, so the front one is block
            // b.
            BlockGroups made = pending.front().get();
            pending.pop_front();
            g.members.insert(g.members.end(), made.members.begin(), made.members.end());
            g.representative.insert(g.representative.end(), made.representative.begin(),
                                    made.representative.end());
            std::uint64_t at = g.start.back();
            // Sizes restart in each block while start runs on over all of them: after a last entry
            // of 10, sizes 2, 1, 3 append 12, 13, 16.
            for (const std::uint32_t m : made.sizes) g.start.push_back(at += m);
            // A block without groups still adds a 0, which keeps this list aligned with the block
            // numbers.
            result.blockPoints.push_back(static_cast<std::int64_t>(made.sizes.size()));
        }
    } catch (const std::bad_alloc&) {
        return core::Result<SubCellGroups>::fail(core::Status::noMemory, "sub-cell groups");
    }
    return result;
}

}  // namespace quillet::codec
