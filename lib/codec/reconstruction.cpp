#include "codec/reconstruction.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "codec/block_encoding.h"

namespace quillet::codec {

bool decodeBlock(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, const IntArray3D& cells,
                 const GridBox& box, int& count) {
    const NodeCoordinates nodes = nodeCoordinates(box);
    const double s = box.dx / 3.0;
    long capacity = x.getSize();
    // The cells read must exist: never past the array's own extents.
    const int nx = std::min(box.nx, cells.ni() - 1);
    const int ny = std::min(box.ny, cells.nj() - 1);
    const int nz = std::min(box.nz, cells.nk() - 1);
    for (int ix = 0; ix < nx; ++ix) {
        for (int iy = 0; iy < ny; ++iy) {
            for (int iz = 0; iz < nz; ++iz) {
                const std::int32_t mask = cells.at(ix, iy, iz);
                if (mask <= 0) continue;
                const std::uint32_t bits = static_cast<std::uint32_t>(mask) & 0x7FFFFFFu;
                if (!detail::makeRoom(x, y, z, capacity, count, detail::bitCount(bits))) return false;
                for (int b = 0; b < 27; ++b) {
                    if ((bits & (1u << b)) == 0) continue;
                    const int a = b / 9, bb = (b / 3) % 3, c = b % 3;
                    const double X = ((a + 0.5) * s) + nodes.xn[static_cast<std::size_t>(ix)];
                    const double Y = ((bb + 0.5) * s) + nodes.yn[static_cast<std::size_t>(iy)];
                    const double Z = ((c + 0.5) * s) + nodes.zn[static_cast<std::size_t>(iz)];
                    x.setVal(count, X);
                    y.setVal(count, Y);
                    z.setVal(count, Z);
                    count = count + 1;
                }
            }
        }
    }
    return true;
}

}  // namespace quillet::codec
