// The block file reader and decoder on arbitrary bytes. The first three bytes
// choose the block's extents, the rest is the block file. The sparse reader
// is run from memory and from the file, and, for blocks small enough, the
// dense reader and decoder too: all must agree on cells and points.
#include <cstring>
#include <vector>

#include "codec/reconstruction.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "fuzz_support.h"
#include "support/reference_coder.h"

using namespace quillet;

namespace {

constexpr std::int64_t kDenseCells = 1 << 16;

// Extents 0 ... 251 per axis (the largest a block of the tile grid reaches).
codec::GridBox boxFrom(const std::uint8_t* data) {
    codec::GridBox box;
    box.nx = data[0] % 252;
    box.ny = data[1] % 252;
    box.nz = data[2] % 252;
    box.dx = box.dy = box.dz = 0.75;
    box.x0 = 1000.0;
    box.y0 = -2000.0;
    box.z0 = 5.0;
    box.x1 = box.x0 + box.nx * box.dx;
    box.y1 = box.y0 + box.ny * box.dy;
    box.z1 = box.z0 + box.nz * box.dz;
    return box;
}

bool samePoints(const DoubleArray1Doffset& a, const DoubleArray1Doffset& b, int count) {
    for (int i = 0; i < count; ++i)
        if (a.data()[i] != b.data()[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    fuzz::Quiet quiet;
    const codec::GridBox box = boxFrom(data);
    const std::uint8_t* body = data + 3;
    const std::size_t bytes = size - 3;

    std::vector<std::int32_t> items(bytes / 4);
    if (!items.empty()) std::memcpy(items.data(), body, items.size() * 4);
    codec::SparseCells fromMemory;
    const bool memoryOk = codec::readBlockItemsSparse(items.data(), items.size(), box, fromMemory);

    const std::string path = fuzz::writeInput("block.dat", body, bytes);
    codec::SparseCells fromFile;
    const bool fileOk = codec::readBlockDataSparse(path, box, fromFile);
    fuzz::require(memoryOk == fileOk, "file and memory readers agree on the result");
    fuzz::require(fromMemory.index == fromFile.index && fromMemory.mask == fromFile.mask,
                  "file and memory readers agree on the cells");
    const std::int64_t cells = (box.nx + 1LL) * (box.ny + 1LL) * (box.nz + 1LL);
    fuzz::require(fromFile.size() <= items.size() && fromFile.size() <= static_cast<std::size_t>(cells),
                  "no more cells than items and than the block holds");

    // Room for every point the cells can give (27 per cell), so the arrays
    // never take the decoder's large growth step.
    const long room = 27 * static_cast<long>(fromFile.size()) + 28;
    DoubleArray1Doffset x(room), y(room), z(room);
    int count = 0;
    const bool decoded = codec::decodeBlockSparse(x, y, z, fromFile, box, count);

    if (cells <= kDenseCells) {
        reference::IntArray3D dense;
        dense.initialize(box.nx + 1, box.ny + 1, box.nz + 1);
        const bool denseOk = reference::readBlockData(path, box, dense);
        fuzz::require(denseOk == fileOk, "dense and sparse readers agree on the result");
        DoubleArray1Doffset dx(room), dy(room), dz(room);
        int denseCount = 0;
        const bool denseDecoded = reference::decodeBlock(dx, dy, dz, dense, box, denseCount);
        fuzz::require(denseDecoded == decoded && denseCount == count,
                      "dense and sparse decoders agree on the count");
        fuzz::require(samePoints(x, dx, count) && samePoints(y, dy, count) && samePoints(z, dz, count),
                      "dense and sparse decoders agree on the points");
    }
    fuzz::clearScratch();
    return 0;
}
