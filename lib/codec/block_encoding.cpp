/*
 * Turns points into one bit mask per cell: a point picks a cell on each axis, and its distance
 * from that cell's lower node picks the bit. Nodes are tabulated once per box rather than computed
 * per point. Points sharing a sub-cell merge into one bit, so their number is not kept.
 */
#include "codec/block_encoding.h"

#include <algorithm>

namespace quillet::codec {

namespace {

// Gives n + 1 nodes, because cellIndex can return n itself for the extra layer.
std::vector<double> nodesOf(int n, double d, double lo) {
    std::vector<double> nodes(static_cast<std::size_t>(std::max(0, n + 1)));
    for (int i = 0; i <= n; ++i) nodes[static_cast<std::size_t>(i)] = cell_math::node(i, d, lo);
    return nodes;
}

}  // namespace

NodeCoordinates nodeCoordinates(const GridBox& box) {
    return NodeCoordinates{nodesOf(box.nx, box.dx, box.x0), nodesOf(box.ny, box.dy, box.y0),
                           nodesOf(box.nz, box.dz, box.z0)};
}

// Codes run from 1 to 27: digits (1, 0, 2) give (1 * 3 + 0) * 3 + 2 + 1 = 12, which sets bit 11.
int subcellCode(double a, double b, double c, double s) {
    return (cell_math::digit(a, s) * 3 + cell_math::digit(b, s)) * 3 + cell_math::digit(c, s) + 1;
}

void encodeBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 const GridBox& box, IntArray3D& cells) {
    encodeBlock(x, y, z, static_cast<int>(x.getSize()), box, cells);
}

void encodeBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 int count, const GridBox& box, IntArray3D& cells) {
    const NodeCoordinates nodes = nodeCoordinates(box);
    cells.initialize(box.nx + 1, box.ny + 1, box.nz + 1);
    // The sub-cell size comes from dx and serves all three axes.
    const double s = box.dx / 3.0;
    const long n = std::max(0L, std::min({static_cast<long>(count), x.getSize(), y.getSize(), z.getSize()}));
    for (long p = 0; p < n; ++p) {
        const double X = x.getVal(p), Y = y.getVal(p), Z = z.getVal(p);
        if (!cell_math::inBox(box, X, Y, Z)) continue;
        const int ix = cell_math::cellIndex(X, box.x0, box.dx, box.nx);
        const int iy = cell_math::cellIndex(Y, box.y0, box.dy, box.ny);
        const int iz = cell_math::cellIndex(Z, box.z0, box.dz, box.nz);
        const int code = subcellCode(X - nodes.xn[static_cast<std::size_t>(ix)],
                                     Y - nodes.yn[static_cast<std::size_t>(iy)],
                                     Z - nodes.zn[static_cast<std::size_t>(iz)], s);
        cells.at(ix, iy, iz) |= static_cast<std::int32_t>(1u << (code - 1));
    }
}

}  // namespace quillet::codec
