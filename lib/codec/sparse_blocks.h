// The data path the pipelines use: every point is binned once into the blocks
// whose boxes hold it, each block is encoded from its own points into sparse
// cells (only the occupied ones, in block-file order), written and read as
// run-length items, and decoded straight from the sparse cells. The results
// are the same bytes and the same points, in the same order, as a dense cell
// array encoded, written, read and decoded cell by cell; no dense cell array is ever
// allocated. Time is linear in points and occupied cells. Binning and the
// encoding of a large block split their points over the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/block_list.h"
#include "codec/tile_grid.h"
#include "core/uninitialised_allocator.h"
#include "core/arrays.h"
#include "core/status.h"

namespace quillet::codec {

using BinTable = std::vector<std::uint32_t, core::UninitialisedAllocator<std::uint32_t>>;

// The points of every block of a block list: one index array, ordered by
// block, and per-block offsets into it (a counting sort). A point that lies
// in the boxes of several blocks is listed for each of them.
class PointBins {
public:
    const std::uint32_t* pointsOf(int block) const {
        return indices_.data() + offsets_[static_cast<std::size_t>(block)];
    }
    std::size_t countOf(int block) const {
        return static_cast<std::size_t>(offsets_[static_cast<std::size_t>(block) + 1] -
                                        offsets_[static_cast<std::size_t>(block)]);
    }
    int blocks() const { return offsets_.empty() ? 0 : static_cast<int>(offsets_.size()) - 1; }
    // The points in no block's box (outside the grid's extent, or with a
    // coordinate that is not a number): listed nowhere.
    std::uint64_t unbinned() const { return unbinned_; }
    // Bytes held, for the memory budget.
    std::size_t bytes() const {
        return indices_.capacity() * sizeof(std::uint32_t) + offsets_.capacity() * sizeof(std::uint64_t);
    }

private:
    friend PointBins binPoints(const DoubleArray1Doffset&, const DoubleArray1Doffset&,
                               const DoubleArray1Doffset&, int, const MultiGD&, const BlockList&,
                               PointTiles*);
    std::vector<std::uint64_t> offsets_;  // blocks + 1
    BinTable indices_;
    std::uint64_t unbinned_ = 0;
};

// The points of every block as their cells, for encoding without reading
// the cloud again: as PointBins, but a block whose box has at most 2,048
// cells along x and 65,536 rows (y, z) lists each point as its cell key,
// (row << 16) | (ix << 5) | sub-cell bit with row = iz * (ny + 1) + iy (every
// box the grid makes fits); the others list point indices.
class CellBins {
public:
    const std::uint32_t* entriesOf(int block) const {
        return entries_.data() + offsets_[static_cast<std::size_t>(block)];
    }
    std::size_t countOf(int block) const {
        return static_cast<std::size_t>(offsets_[static_cast<std::size_t>(block) + 1] -
                                        offsets_[static_cast<std::size_t>(block)]);
    }
    bool keyed(int block) const { return keyed_[static_cast<std::size_t>(block)] != 0; }
    int blocks() const { return offsets_.empty() ? 0 : static_cast<int>(offsets_.size()) - 1; }
    // As PointBins::unbinned.
    std::uint64_t unbinned() const { return unbinned_; }
    std::size_t bytes() const {
        return entries_.capacity() * sizeof(std::uint32_t) + offsets_.capacity() * sizeof(std::uint64_t) +
               keyed_.capacity();
    }

private:
    friend CellBins binCells(const DoubleArray1Doffset&, const DoubleArray1Doffset&,
                             const DoubleArray1Doffset&, int, const MultiGD&, const BlockList&, PointTiles*);
    std::vector<std::uint64_t> offsets_;  // blocks + 1
    BinTable entries_;
    std::vector<std::uint8_t> keyed_;  // per block
    std::uint64_t unbinned_ = 0;
};

// Bins points 0 ... count - 1 with exactly the box test of the encoder
// (x0 <= X < x1, y0 <= Y < y1, z0 <= Z < z1), applied to the candidate blocks
// of each point. Within a block the points keep their index order. tiles,
// when given, are those buildMultiGD found for the same points and grid:
// taken (left empty), they spare finding the tiles of most points again.
PointBins binPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                    int count, const MultiGD& mgd, const BlockList& blocks, PointTiles* tiles = nullptr);

// The same binning, giving each point's cell in the block: one pass over the
// cloud in index order, so that encoding reads no coordinates.
CellBins binCells(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                  int count, const MultiGD& mgd, const BlockList& blocks, PointTiles* tiles = nullptr);

// The occupied cells of one block, ascending in block-file order: cell
// (ix, iy, iz) is (iz * (ny + 1) + iy) * (nx + 1) + ix. Masks are non-zero.
struct SparseCells {
    std::vector<std::uint32_t> index;
    std::vector<std::int32_t> mask;
    std::size_t size() const { return index.size(); }
    std::size_t bytes() const {
        return index.capacity() * sizeof(std::uint32_t) + mask.capacity() * sizeof(std::int32_t);
    }
};

// Encodes the listed points of one block (those outside box are skipped);
// noMemory for a box beyond any cell array.
core::Result<SparseCells> encodeBlockSparse(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                            const DoubleArray1Doffset& z, const std::uint32_t* points,
                                            std::size_t count, const GridBox& box);

// The run-length items of the cells, appended to items (the bytes of the
// block file, before little-endian conversion). False when box is too large
// for a cell array.
bool appendBlockItems(const SparseCells& cells, const GridBox& box, std::vector<std::int32_t>& items);

// The bytes of the block file of one block: the listed points (those outside
// box are skipped) encoded into cells and written as little-endian items.
// This is where the content of every block file the pipelines store is made.
// noMemory for a box beyond any cell array.
// The bytes of the block file of cells (as encodeBlockSparse gives them).
core::Result<std::vector<unsigned char>> sparseBlockBytes(const SparseCells& cells, const GridBox& box);
core::Result<std::vector<unsigned char>> encodeBlockFile(const DoubleArray1Doffset& x,
                                                         const DoubleArray1Doffset& y,
                                                         const DoubleArray1Doffset& z,
                                                         const std::uint32_t* points, std::size_t count,
                                                         const GridBox& box);

// Encodes block b of bins (box its box): the cells, and the bytes of its
// block file, that encodeBlockSparse and encodeBlockFile give from the
// block's points.
core::Result<SparseCells> encodeBinnedBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                            const DoubleArray1Doffset& z, const CellBins& bins, int block,
                                            const GridBox& box);
core::Result<std::vector<unsigned char>> encodeBinnedBlockFile(const DoubleArray1Doffset& x,
                                                               const DoubleArray1Doffset& y,
                                                               const DoubleArray1Doffset& z, const CellBins& bins,
                                                               int block, const GridBox& box);

// Writes the block file; false when it cannot be created or fully written.
bool writeBlockDataSparse(const std::string& path, const SparseCells& cells, const GridBox& box);

// Reads a block file (or items in memory) into cells, with the checks of
// every block reader: a run past the last cell is clipped, a file that ends early
// keeps what it gave, and both return false with a console line (the path, or
// "block items" for memory; none for quiet items).
bool readBlockDataSparse(const std::string& path, const GridBox& box, SparseCells& cells);
bool readBlockItemsSparse(const std::int32_t* items, std::size_t count, const GridBox& box,
                          SparseCells& cells, bool quiet = false);
// The same from the bytes of a block file read in pieces: read(out, n) gives
// up to n bytes (0 at the end); label names the file in the console line.
bool readBlockBytesSparse(const std::function<std::size_t(unsigned char*, std::size_t)>& read,
                          const std::string& label, const GridBox& box, SparseCells& cells);

// Appends the block's points in decoding order (codec/reconstruction.h).
// False when the arrays could not grow.
bool decodeBlockSparse(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                       const SparseCells& cells, const GridBox& box, int& count);

}  // namespace quillet::codec
