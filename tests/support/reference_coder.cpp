/*
 * Turns points into dense arrays of sub-cell masks, stores such arrays as block files, and turns
 * masks back into points. A cell is split into 3 x 3 x 3 sub-cells, and a set bit says that at
 * least one point fell there, so decoding yields one centre per occupied sub-cell, not the
 * original points. encodeBlock sizes the array itself, while readBlockData needs it already
 * initialised to the box's extents. Encoding and decoding must use the same box, since corners and
 * sub-cell size are derived from it.
 */
#include "support/reference_coder.h"

#include <algorithm>
#include <limits>
#include <new>

#include "codec/block_encoding.h"
#include "codec/detail/file_items.h"
#include "codec/reconstruction.h"
#include "core/byte_size.h"
#include "core/report.h"

namespace quillet::reference {

namespace cell_math = codec::cell_math;

void IntArray3D::initialize(int ni, int nj, int nk) {
    if (ni < 0 || nj < 0 || nk < 0) throw std::bad_alloc();
    const std::int64_t n = static_cast<std::int64_t>(ni) * nj * nk;
    // Checked before anything changes, so a refused size leaves the old contents and extents in
    // place.
    if (core::checkedByteSize(n, sizeof(std::int32_t)) < 0) throw std::bad_alloc();
    data_.assign(static_cast<std::size_t>(n), 0);
    ni_ = ni;
    nj_ = nj;
    nk_ = nk;
}

namespace {

std::vector<double> nodesOf(int n, double d, double lo) {
    std::vector<double> nodes(static_cast<std::size_t>(std::max(0, n + 1)));
    for (int i = 0; i <= n; ++i) nodes[static_cast<std::size_t>(i)] = cell_math::node(i, d, lo);
    return nodes;
}

// The array has one more layer per axis than the box has cells.
bool cellsMatch(const IntArray3D& cells, const GridBox& box) {
    return cells.ni() == box.nx + 1 && cells.nj() == box.ny + 1 && cells.nk() == box.nz + 1;
}

}  // namespace

NodeCoordinates nodeCoordinates(const GridBox& box) {
    return NodeCoordinates{nodesOf(box.nx, box.dx, box.x0), nodesOf(box.ny, box.dy, box.y0),
                           nodesOf(box.nz, box.dz, box.z0)};
}

// The digits form a base-3 number, a most significant. With s = 1, offsets 0.5, 1.5 and 2.5 give
// digits 0, 1, 2 and code (0 * 3 + 1) * 3 + 2 + 1 = 6.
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
    // A third of dx serves all three axes, here and in decodeBlock.
    const double s = box.dx / 3.0;
    // A count beyond the shortest array is cut down, and a negative one encodes nothing.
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
        // Codes 1 to 27 become bits 0 to 26, so the mask stays positive. Points sharing a sub-cell
        // merge here, and their number and order are lost.
        cells.at(ix, iy, iz) |= static_cast<std::int32_t>(1u << (code - 1));
    }
}

bool decodeBlock(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                 const IntArray3D& cells, const GridBox& box, int& count) {
    const NodeCoordinates nodes = nodeCoordinates(box);
    const double s = box.dx / 3.0;
    long capacity = x.getSize();
    // Leaves out the extra last layer and stays inside a smaller array; an empty one gives no
    // points and returns true.
    const int nx = std::min(box.nx, cells.ni() - 1);
    const int ny = std::min(box.ny, cells.nj() - 1);
    const int nz = std::min(box.nz, cells.nk() - 1);
    for (int ix = 0; ix < nx; ++ix) {
        for (int iy = 0; iy < ny; ++iy) {
            for (int iz = 0; iz < nz; ++iz) {
                const std::int32_t mask = cells.at(ix, iy, iz);
                if (mask <= 0) continue;
                const std::uint32_t bits = static_cast<std::uint32_t>(mask) & codec::kMaskBits;
                // Room is requested once for all points of the cell, before the first is stored.
                if (!codec::detail::makeRoom(x, y, z, capacity, count, codec::detail::bitCount(bits)))
                    return false;
                for (int b = 0; b < 27; ++b) {
                    if ((bits & (1u << b)) == 0) continue;
                    // Undoes subcellCode: bit 5 gives 0, 1, 2, and so the centre at 0.5 s, 1.5 s,
                    // 2.5 s from the cell's corner.
                    const int a = b / 9, bb = (b / 3) % 3, c = b % 3;
                    x.setVal(count, ((a + 0.5) * s) + nodes.xn[static_cast<std::size_t>(ix)]);
                    y.setVal(count, ((bb + 0.5) * s) + nodes.yn[static_cast<std::size_t>(iy)]);
                    z.setVal(count, ((c + 0.5) * s) + nodes.zn[static_cast<std::size_t>(iz)]);
                    count = count + 1;
                }
            }
        }
    }
    return true;
}

bool writeBlockData(const std::string& path, const IntArray3D& cells, const GridBox& box) {
    if (!cellsMatch(cells, box) || codec::detail::blockCellCount(box) < 0) return false;
    codec::detail::FileItemSink sink(path);
    if (!sink.opened()) return false;
    format::ItemEmitter<codec::detail::FileItemSink> emit(sink);
    // File order has ix fastest, whereas IntArray3D keeps k fastest, so the array cannot be
    // written straight from memory. The extra layers are written too.
    for (int iz = 0; iz <= box.nz; ++iz)
        for (int iy = 0; iy <= box.ny; ++iy)
            for (int ix = 0; ix <= box.nx; ++ix) emit.cell(cells.at(ix, iy, iz));
    emit.finish();
    return sink.close();
}

bool readBlockData(const std::string& path, const GridBox& box, IntArray3D& cells) {
    codec::detail::FileItemSource source(path);
    if (!source.opened()) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    const std::int64_t total = codec::detail::blockCellCount(box);
    if (total < 0 || !cellsMatch(cells, box)) {
        core::out("%s does not fit the cells of its block\n", path.c_str());
        return false;
    }
    // Clears masks left from an earlier block, which would otherwise survive in cells the parser
    // does not report.
    std::fill_n(cells.data(), total, 0);
    const std::int64_t nx = box.nx + 1LL, ny = box.ny + 1LL;
    const auto result = format::parseBlockItems(source, total, [&](std::int64_t cell, std::int32_t value) {
        // Undoes the file order. With nx = 3 and ny = 4, cell 17 gives ix = 2 and rest = 5, hence
        // iy = 1 and iz = 1.
        const std::int64_t ix = cell % nx, rest = cell / nx;
        cells.at(static_cast<int>(ix), static_cast<int>(rest % ny), static_cast<int>(rest / ny)) = value;
    });
    return codec::detail::reportParse(result, path);
}

}  // namespace quillet::reference
