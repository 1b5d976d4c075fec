/*
 * Sorts the points of each block by the sub-cell they fall in and turns every run of equal keys
 * into one group. placeBlock() gives a point one integer key whose ascending order is the decoding
 * order; groupBySubCell() walks the sorted list, unpacks the key to find the sub-cell's centre,
 * and picks the nearest member. The list of placed points is reused from block to block.
 */
#include "codec/point_groups.h"

#include <algorithm>
#include <new>

#include "codec/block_encoding.h"

namespace quillet::codec {

namespace {

struct Placed {
    std::uint64_t key;  // ((ix * ny + iy) * nz + iz) * 27 + bit: the decoder's order
    std::uint32_t point;
};

// Places the listed points of one block in decoding order.
void placeBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                const std::uint32_t* points, std::size_t count, const GridBox& box,
                std::vector<Placed>& out) {
    using namespace cell_math;
    out.clear();
    // Such a box gets no points, which also keeps the divisions by ny and nz in groupBySubCell()
    // from meeting a zero.
    if (box.nx <= 0 || box.ny <= 0 || box.nz <= 0) return;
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
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint32_t p = points[n];
        // Points past the end of the shortest coordinate array are skipped.
        if (static_cast<long>(p) >= size) continue;
        const double X = static_cast<double>(px[p]) + ox;
        const double Y = static_cast<double>(py[p]) + oy;
        const double Z = static_cast<double>(pz[p]) + oz;
        if (!inBox(box, X, Y, Z)) continue;
        const int ix = cellIndexFast(X, box.x0, box.dx, inverseX, box.nx);
        const int iy = cellIndexFast(Y, box.y0, box.dy, inverseY, box.ny);
        const int iz = cellIndexFast(Z, box.z0, box.dz, inverseZ, box.nz);
        if (ix >= box.nx || iy >= box.ny || iz >= box.nz) continue;  // the extra layer yields nothing
        // Three base-3 digits, x most significant: digits 1, 1 and 2 give (1 * 3 + 1) * 3 + 2 =
        // 14.
        const int bit = (digitFast(X - node(ix, box.dx, box.x0), s, inverseS) * 3 +
                         digitFast(Y - node(iy, box.dy, box.y0), s, inverseS)) *
                            3 +
                        digitFast(Z - node(iz, box.dz, box.z0), s, inverseS);
        // With ny = 4 and nz = 5, cell (1, 2, 3) and bit 14 give ((1 * 4 + 2) * 5 + 3) * 27 + 14 =
        // 905.
        const std::uint64_t key =
            ((static_cast<std::uint64_t>(ix) * ny + static_cast<std::uint64_t>(iy)) * nz +
             static_cast<std::uint64_t>(iz)) *
                27 +
            static_cast<std::uint64_t>(bit);
        out.push_back(Placed{key, p});
    }
    // The bins list points ascending: a stable sort keeps file order within a sub-cell.
    std::stable_sort(out.begin(), out.end(), [](const Placed& a, const Placed& b) { return a.key < b.key; });
}

}  // namespace

core::Result<SubCellGroups> groupBySubCell(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                           const DoubleArray1Doffset& z, const MultiGD& mgd,
                                           const BlockList& blocks, const PointBins& bins) {
    SubCellGroups result;
    try {
        format::PointGroups& g = result.groups;
        // Group k spans members from start[k] up to start[k + 1], so the list opens with 0; groups
        // of 2 and 3 members give 0, 2, 5.
        g.start.push_back(0);
        std::vector<Placed> placed;
        const float* px = x.data();
        const float* py = y.data();
        const float* pz = z.data();
        const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
        for (int b = 0; b < blocks.size() && b < bins.blocks(); ++b) {
            const GridBox& box = blockBox(mgd, blocks, b);
            placeBlock(x, y, z, bins.pointsOf(b), bins.countOf(b), box, placed);
            // One third of dx serves as the sub-cell width on all three axes, as in placeBlock().
            const double s = box.dx / 3.0;
            // The decoder's centres: digit d of a cell at (d + 0.5) s from its node.
            const double centre[3] = {(0 + 0.5) * s, (1 + 0.5) * s, (2 + 0.5) * s};
            const auto ny = static_cast<std::uint64_t>(box.ny), nz = static_cast<std::uint64_t>(box.nz);
            std::int64_t outputs = 0;
            // The header has no step: the inner loop moves i past the group, by at least one since
            // the first entry matches its own key.
            for (std::size_t i = 0; i < placed.size();) {
                const std::uint64_t key = placed[i].key;
                // Undoes the packing: 905 gives bit 14 and cell 33, then iz = 33 % 5 = 3, iy = 6 %
                // 4 = 2 and ix = 6 / 4 = 1.
                const int bit = static_cast<int>(key % 27);
                const std::uint64_t cell = key / 27;
                const int iz = static_cast<int>(cell % nz);
                const int iy = static_cast<int>((cell / nz) % ny);
                const int ix = static_cast<int>(cell / nz / ny);
                const double cx = centre[bit / 9] + cell_math::node(ix, box.dx, box.x0);
                const double cy = centre[(bit / 3) % 3] + cell_math::node(iy, box.dy, box.y0);
                const double cz = centre[bit % 3] + cell_math::node(iz, box.dz, box.z0);
                double best = 0.0;
                std::uint32_t representative = placed[i].point;
                bool first = true;
                for (; i < placed.size() && placed[i].key == key; ++i) {
                    const std::uint32_t p = placed[i].point;
                    const double dx = (static_cast<double>(px[p]) + ox) - cx;
                    const double dy = (static_cast<double>(py[p]) + oy) - cy;
                    const double dz = (static_cast<double>(pz[p]) + oz) - cz;
                    const double d = dx * dx + dy * dy + dz * dz;
                    // best starts at 0.0, which no squared distance is below, so the flag lets the
                    // first member in. The strict comparison keeps the earlier member on a tie.
                    if (first || d < best) {
                        best = d;
                        representative = p;
                        first = false;
                    }
                    g.members.push_back(p);
                }
                g.representative.push_back(representative);
                g.start.push_back(g.members.size());
                ++outputs;
            }
            // Pushed for a block without points too, so that the entries stay aligned with the
            // block numbers.
            result.blockPoints.push_back(outputs);
        }
    } catch (const std::bad_alloc&) {
        return core::Result<SubCellGroups>::fail(core::Status::noMemory, "sub-cell groups");
    }
    return result;
}

}  // namespace quillet::codec
