// The dense block decoder on arbitrary bytes. The first three bytes choose
// the block's extents (up to 63 cells per axis), the rest is the dense block
// file (any mode: the split octree needs 131,072 sub-cells, within reach of
// these extents); the decoder is held to 2^20 sub-cells, so memory stays bounded
// whatever the bytes claim. Whatever it accepts must be cells of the block in
// file order that encode and decode again to themselves, and decode to points.
#include <vector>

#include "codec/dense_blocks.h"
#include "codec/reconstruction.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "fuzz_support.h"

using namespace quillet;

namespace {

constexpr std::uint64_t kMaxSubcells = 1u << 20;

codec::GridBox boxFrom(const std::uint8_t* data) {
    codec::GridBox box;
    box.nx = data[0] % 64;
    box.ny = data[1] % 64;
    box.nz = data[2] % 64;
    box.dx = box.dy = box.dz = 1.5;
    box.x0 = 500.0;
    box.y0 = -700.0;
    box.z0 = 12.0;
    box.x1 = box.x0 + box.nx * box.dx;
    box.y1 = box.y0 + box.ny * box.dy;
    box.z1 = box.z0 + box.nz * box.dz;
    return box;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    fuzz::Quiet quiet;
    const codec::GridBox box = boxFrom(data);
    codec::SparseCells cells;
    if (!codec::decodeBlockDense(data + 3, size - 3, box, kMaxSubcells, cells)) {
        fuzz::require(cells.size() == 0, "a refused block leaves no cells");
        return 0;
    }
    const std::uint64_t total = (box.nx + 1ULL) * (box.ny + 1ULL) * (box.nz + 1ULL);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        fuzz::require(cells.index[c] < total, "cells inside the block");
        fuzz::require(c == 0 || cells.index[c] > cells.index[c - 1], "cells in file order");
        // The run-length form, as the default coding, carries any positive mask.
        fuzz::require(cells.mask[c] > 0, "masks of occupied cells");
    }
    const std::vector<unsigned char> again = codec::encodeBlockDense(cells, box);
    codec::SparseCells back;
    fuzz::require(codec::decodeBlockDense(again.data(), again.size(), box, kMaxSubcells, back),
                  "accepted cells encode to a block the decoder takes");
    fuzz::require(back.index == cells.index && back.mask == cells.mask, "and decode to themselves");

    const long room = 27 * static_cast<long>(cells.size()) + 28;
    DoubleArray1Doffset x(room), y(room), z(room);
    int count = 0;
    fuzz::require(codec::decodeBlockSparse(x, y, z, cells, box, count), "the cells decode to points");
    fuzz::require(count <= room, "within the room of the cells");
    return 0;
}
