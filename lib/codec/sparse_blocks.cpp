#include "codec/sparse_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>

#include "codec/block_encoding.h"
#include "codec/cell_tables.h"
#include "codec/detail/file_items.h"
#include "codec/reconstruction.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/block_items.h"
#include "format/bytes.h"

namespace quillet::codec {

namespace {

long pointLimit(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                long count) {
    return std::max(0L, std::min({count, x.getSize(), y.getSize(), z.getSize()}));
}

// Turns the points counted per row by each chunk (cursor[c * stride + r])
// into each chunk's first place in its row, rows in order and chunks in
// order within a row; gives each row's first place, and the count of all
// after the last row.
std::vector<std::uint32_t> rowStarts(std::vector<std::uint32_t>& cursor, std::size_t chunks, std::size_t stride,
                                     std::int64_t rows) {
    std::vector<std::uint32_t> start(static_cast<std::size_t>(rows) + 1, 0);
    std::uint32_t accepted = 0;
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
        start[r] = accepted;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint32_t counted = cursor[c * stride + r];
            cursor[c * stride + r] = accepted;
            accepted += counted;
        }
    }
    start[static_cast<std::size_t>(rows)] = accepted;
    return start;
}

// The blocks of the list whose boxes hold a point, found from the tiles whose
// spans hold it and, within each, the blocks around its elevation.
class BlockFinder {
public:
    BlockFinder(const MultiGD& mgd, const BlockList& blocks)
        : mgd_(mgd),
          spansX_(mgd.xEdges, mgd.tilesX, mgd.voxelSize, mgd.tileSize),
          spansY_(mgd.yEdges, mgd.tilesY, mgd.voxelSize, mgd.tileSize),
          inverseTile_(1.0 / mgd.tileSize) {
        const std::int64_t tiles = static_cast<std::int64_t>(mgd.tilesX) * mgd.tilesY;
        tiles_.assign(static_cast<std::size_t>(std::max<std::int64_t>(tiles, 0)), TileView{});
        for (int b = 0; b < blocks.size(); ++b) {
            const auto n = static_cast<std::size_t>(b);
            if (blocks.K[n] != 1) continue;
            const int i = blocks.I[n] - 1, j = blocks.J[n] - 1;
            const long t = mgd.tileIndex(i, j);
            const auto& boxes = mgd.mbGD[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            TileView& view = tiles_[static_cast<std::size_t>(t)];
            view.first = b;
            view.blocks = std::min(static_cast<int>(boxes.size()), mgd.blockCount.data()[t]);
            if (view.blocks <= 0) continue;
            view.boxes = boxes.data();
            view.z0 = boxes[0].z0;
            // A point found in the tile lies in the tile's fitted spans; when
            // every block's box spans exactly them (as the grid makes them),
            // only its elevation is left to test.
            view.elevationOnly = true;
            for (int k = 0; k < view.blocks; ++k) {
                const GridBox& box = boxes[static_cast<std::size_t>(k)];
                if (!(box.x0 == spansX_.lo(i) && box.x1 == spansX_.hi(i) && box.y0 == spansY_.lo(j) &&
                      box.y1 == spansY_.hi(j)))
                    view.elevationOnly = false;
            }
        }
    }

    template <class Visit>
    [[gnu::always_inline]] void forEachBlock(double X, double Y, double Z, Visit&& visit) const {
        int is[3], js[3];
        const int ni = spansX_.find(X, is);
        if (ni == 0) return;
        const int nj = spansY_.find(Y, js);
        for (int a = 0; a < ni; ++a)
            for (int b = 0; b < nj; ++b)
                forEachBlockOfTile(mgd_.tileIndex(is[a], js[b]), [&] { return std::pair{X, Y}; }, Z, visit);
    }

    // The blocks of tile t (one whose spans hold the point) whose boxes hold
    // it; xy() gives the point's X and Y, only asked for when a box's x/y
    // extent is not the tile's.
    template <class XY, class Visit>
    [[gnu::always_inline]] void forEachBlockOfTile(long t, const XY& xy, double Z, Visit&& visit) const {
        const TileView& view = tiles_[static_cast<std::size_t>(t)];
        const int g = view.blocks;
        if (g <= 0) return;
        // Candidates only; NaN as 0.
        const int c = static_cast<int>(heldTo((Z - view.z0) * inverseTile_, static_cast<double>(g - 1)));
        const int last = std::min(g - 1, c + 1);
        for (int k = std::max(0, c - 1); k <= last; ++k) {
            const GridBox& box = view.boxes[k];
            bool holds = box.z0 <= Z && Z < box.z1;
            if (!view.elevationOnly) {
                const auto [X, Y] = xy();
                holds = cell_math::inBox(box, X, Y, Z);
            }
            if (holds) visit(view.first + k);
        }
    }

    // The tile count the finder was made for.
    std::size_t tiles() const { return tiles_.size(); }

private:
    // The blocks of one tile: its first block in the list and their boxes.
    struct TileView {
        const GridBox* boxes = nullptr;
        double z0 = 0.0;
        int first = -1;
        int blocks = 0;  // none when the tile has no block in the list
        bool elevationOnly = false;
    };
    const MultiGD& mgd_;
    TileSpans spansX_, spansY_;
    double inverseTile_;
    std::vector<TileView> tiles_;
};

// Blocks with fewer points than rows of cells over this are encoded by
// sorting their points.
constexpr std::int64_t kSortingPointsPerRow = 4;

// How many points ahead the encoder asks for coordinates.
constexpr std::size_t kPrefetchAhead = 16;

struct CellOf {
    int ix, iy, iz, bit;
};

// One point's cell and sub-cell bit, with the arithmetic of cell_math (the
// divisions through their reciprocals where that gives the same result).
struct CellFinder {
    const GridBox& box;
    double s = box.dx / 3.0;
    double inverseX = 1.0 / box.dx, inverseY = 1.0 / box.dy, inverseZ = 1.0 / box.dz;
    double inverseS = 1.0 / s;

    [[gnu::always_inline]] CellOf operator()(double X, double Y, double Z) const {
        using namespace cell_math;
        const int ix = cellIndexFast(X, box.x0, box.dx, inverseX, box.nx);
        const int iy = cellIndexFast(Y, box.y0, box.dy, inverseY, box.ny);
        const int iz = cellIndexFast(Z, box.z0, box.dz, inverseZ, box.nz);
        const int bit = (digitFast(X - node(ix, box.dx, box.x0), s, inverseS) * 3 +
                         digitFast(Y - node(iy, box.dy, box.y0), s, inverseS)) *
                            3 +
                        digitFast(Z - node(iz, box.dz, box.z0), s, inverseS);
        return CellOf{ix, iy, iz, bit};
    }
};

// The cells of the points of one block, read from the cloud as getVal reads
// them; points beyond the arrays or outside the box have none.
struct BlockPoints {
    const GridBox& box;
    long size;
    const float *px, *py, *pz;
    double ox, oy, oz;
    CellFinder cellOf{box};

    BlockPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                const GridBox& b)
        : box(b),
          size(pointLimit(x, y, z, 0x7FFFFFFFL)),
          px(x.data()),
          py(y.data()),
          pz(z.data()),
          ox(x.getOffset()),
          oy(y.getOffset()),
          oz(z.getOffset()) {}

    bool cell(std::uint32_t p, CellOf& out) const {
        if (static_cast<long>(p) >= size) return false;
        const double X = static_cast<double>(px[p]) + ox;
        const double Y = static_cast<double>(py[p]) + oy;
        const double Z = static_cast<double>(pz[p]) + oz;
        if (!cell_math::inBox(box, X, Y, Z)) return false;
        out = cellOf(X, Y, Z);
        return true;
    }
    // A point beyond the arrays asks for the last one. (g++ 12 dropped the
    // prefetches when a point beyond the arrays skipped them.)
    void prefetch(std::uint32_t p) const {
        const long at = std::min(static_cast<long>(p), size - 1);
        if (at < 0) return;
        __builtin_prefetch(px + at);
        __builtin_prefetch(py + at);
        __builtin_prefetch(pz + at);
    }
};

// A table of one entry per point or slot, written in full on the worker
// threads before it is read.
template <class T>
using PointTable = std::vector<T, core::UninitialisedAllocator<T>>;

template <class Slot>
SparseCells cellsOfRows(const std::vector<std::uint32_t>& start, const PointTable<Slot>& slots,
                        std::int64_t rows, std::int64_t NX);

// Encoding by rows of cells along x (fixed iy, iz), ordered as the block file
// orders them: a counting sort of the points by row, then one small row of
// masks at a time. Slot packs ix and the bit of one point.
template <class Slot>
SparseCells encodeByRows(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                         const DoubleArray1Doffset& z, const std::uint32_t* points, std::size_t count,
                         const GridBox& box) {
    SparseCells out;
    const std::int64_t NX = box.nx + 1LL, NY = box.ny + 1LL, NZ = box.nz + 1LL;
    const std::int64_t rows = NY * NZ;
    const BlockPoints cloud(x, y, z, box);

    // One pass over the points finds each one's row (fixed iy, iz) and slot;
    // the counting sort then moves slots only, so the coordinates (scattered
    // over the whole cloud) are read once. A block holds fewer than 2^30
    // cells, so kOutside is no row.
    constexpr std::uint32_t kOutside = 0xFFFFFFFFu;
    PointTable<std::uint32_t> rowOfPoint(count);
    PointTable<Slot> slotOfPoint(count);
    // The passes run on chunks of the block's points in parallel for a large
    // block: chunk c's points of a row follow those of chunk c - 1, so every
    // row holds its points in the order one pass would give.
    const std::size_t chunks = core::chunkCount(count);
    const std::size_t stride = core::paddedStride(static_cast<std::size_t>(rows), sizeof(std::uint32_t));
    std::vector<std::uint32_t> cursor(chunks * stride, 0);
    core::forChunks(count, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint32_t* counts = cursor.data() + c * stride;
        for (std::size_t n = from; n < to; ++n) {
            rowOfPoint[n] = kOutside;
            // The block's points lie far apart in the cloud: ask for those
            // a little ahead, so that their loads overlap.
            if (n + kPrefetchAhead < to) cloud.prefetch(points[n + kPrefetchAhead]);
            CellOf cell;
            if (!cloud.cell(points[n], cell)) continue;
            const auto r = static_cast<std::uint32_t>(cell.iz * NY + cell.iy);
            rowOfPoint[n] = r;
            slotOfPoint[n] = static_cast<Slot>((static_cast<std::uint32_t>(cell.ix) << 5) |
                                               static_cast<std::uint32_t>(cell.bit));
            ++counts[r];
        }
    });
    const std::vector<std::uint32_t> start = rowStarts(cursor, chunks, stride, rows);
    const std::uint32_t accepted = start.back();
    if (accepted == 0) return out;

    PointTable<Slot> slots(accepted);
    core::forChunks(count, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint32_t* next = cursor.data() + c * stride;
        for (std::size_t n = from; n < to; ++n) {
            if (rowOfPoint[n] != kOutside) slots[next[rowOfPoint[n]]++] = slotOfPoint[n];
        }
    });
    rowOfPoint = {};
    slotOfPoint = {};
    return cellsOfRows(start, slots, rows, NX);
}

// The cells of rows of slots: row r's slots are slots[start[r], start[r + 1]).
// A large block's rows are cut into pieces of whole rows with about the same
// slots each, made at once on the pool: each piece first counts its occupied
// cells, then writes them at its place in the result, so that the cells come
// out in row order exactly as one pass gives them and are held exactly once.
template <class Slot>
SparseCells cellsOfRows(const std::vector<std::uint32_t>& start, const PointTable<Slot>& slots,
                        std::int64_t rows, std::int64_t NX) {
    SparseCells out;
    const std::size_t words = static_cast<std::size_t>((NX + 63) / 64);
    const std::uint32_t accepted = start[static_cast<std::size_t>(rows)];
    const std::size_t pieces = core::chunkCount(accepted);
    // Piece c is rows [firstRow[c], firstRow[c + 1]).
    std::vector<std::int64_t> firstRow(pieces + 1, rows);
    firstRow[0] = 0;
    for (std::size_t c = 1; c < pieces; ++c) {
        const auto target = static_cast<std::uint32_t>(static_cast<std::uint64_t>(accepted) * c / pieces);
        const auto at = std::lower_bound(start.begin(), start.begin() + rows, target);
        firstRow[c] = std::max(firstRow[c - 1], static_cast<std::int64_t>(at - start.begin()));
    }
    // Marks the columns of row r's slots in touched.
    const auto touch = [&](std::int64_t r, std::vector<std::uint64_t>& touched) {
        const std::uint32_t from = start[static_cast<std::size_t>(r)],
                            to = start[static_cast<std::size_t>(r) + 1];
        for (std::uint32_t n = from; n < to; ++n) {
            const std::uint32_t ix = static_cast<std::uint32_t>(slots[n]) >> 5;
            touched[ix >> 6] |= std::uint64_t{1} << (ix & 63);
        }
        return from != to;
    };
    // Count the occupied cells of each piece first, so that the result is
    // held exactly once.
    std::vector<std::size_t> placeOf(pieces + 1, 0);
    core::forChunks(pieces, pieces, [&](std::size_t c, std::size_t, std::size_t) {
        std::vector<std::uint64_t> touched(words, 0);
        std::size_t occupied = 0;
        for (std::int64_t r = firstRow[c]; r < firstRow[c + 1]; ++r) {
            if (!touch(r, touched)) continue;
            for (auto& w : touched) {
                occupied += static_cast<std::size_t>(detail::bitCount(static_cast<std::uint32_t>(w)) +
                                                     detail::bitCount(static_cast<std::uint32_t>(w >> 32)));
                w = 0;
            }
        }
        placeOf[c + 1] = occupied;
    });
    for (std::size_t c = 0; c < pieces; ++c) placeOf[c + 1] += placeOf[c];
    out.index.resize(placeOf[pieces]);
    out.mask.resize(placeOf[pieces]);
    core::forChunks(pieces, pieces, [&](std::size_t c, std::size_t, std::size_t) {
        std::vector<std::int32_t> row(static_cast<std::size_t>(NX), 0);
        std::vector<std::uint64_t> touched(words, 0);
        std::size_t next = placeOf[c];
        for (std::int64_t r = firstRow[c]; r < firstRow[c + 1]; ++r) {
            const std::uint32_t from = start[static_cast<std::size_t>(r)],
                                to = start[static_cast<std::size_t>(r) + 1];
            if (from == to) continue;
            for (std::uint32_t n = from; n < to; ++n) {
                const std::uint32_t ix = static_cast<std::uint32_t>(slots[n]) >> 5;
                row[ix] |= static_cast<std::int32_t>(1u << (slots[n] & 31u));
                touched[ix >> 6] |= std::uint64_t{1} << (ix & 63);
            }
            for (std::size_t w = 0; w < touched.size(); ++w) {
                while (touched[w] != 0) {
                    const int bit = std::countr_zero(touched[w]);
                    touched[w] &= touched[w] - 1;
                    const std::size_t ix = w * 64 + static_cast<std::size_t>(bit);
                    out.index[next] = static_cast<std::uint32_t>(r * NX + static_cast<std::int64_t>(ix));
                    out.mask[next] = row[ix];
                    ++next;
                    row[ix] = 0;
                }
            }
        }
    });
    return out;
}

// Encoding of a block with few points for its cells: each point's cell index
// and bit, sorted, then merged per cell; the cost follows the points, not the
// rows of the box. Gives exactly the cells of encodeByRows.
SparseCells encodeBySorting(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                            const DoubleArray1Doffset& z, const std::uint32_t* points, std::size_t count,
                            const GridBox& box) {
    SparseCells out;
    const std::uint64_t NX = static_cast<std::uint64_t>(box.nx) + 1,
                        NY = static_cast<std::uint64_t>(box.ny) + 1;
    const BlockPoints cloud(x, y, z, box);
    // The cell index above, the bit in the low 5 bits.
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        CellOf cell;
        if (!cloud.cell(points[n], cell)) continue;
        const std::uint64_t index =
            (static_cast<std::uint64_t>(cell.iz) * NY + static_cast<std::uint64_t>(cell.iy)) * NX +
            static_cast<std::uint64_t>(cell.ix);
        keys.push_back((index << 5) | static_cast<std::uint64_t>(cell.bit));
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t n = 0; n < keys.size();) {
        const std::uint64_t index = keys[n] >> 5;
        std::uint32_t mask = 0;
        for (; n < keys.size() && (keys[n] >> 5) == index; ++n) mask |= 1u << (keys[n] & 31u);
        out.index.push_back(static_cast<std::uint32_t>(index));
        out.mask.push_back(static_cast<std::int32_t>(mask));
    }
    return out;
}

// Cell keys: (row << 16) | (ix << 5) | bit, row = iz * (ny + 1) + iy, for
// boxes whose rows and columns fit. Ascending keys are cells in block-file
// order.
constexpr std::int64_t kKeyRows = std::int64_t{1} << 16;
constexpr std::int64_t kKeyColumns = std::int64_t{1} << 11;

bool fitsKeys(const GridBox& box) {
    return box.nx >= 0 && box.ny >= 0 && box.nz >= 0 && box.nx + 1LL <= kKeyColumns &&
           (box.ny + 1LL) * (box.nz + 1LL) <= kKeyRows;
}

// The cells of keys counted row by row (as encodeByRows, from the keys).
SparseCells keysByRows(const std::uint32_t* keys, std::size_t count, std::int64_t rows, std::int64_t NX) {
    const std::size_t chunks = core::chunkCount(count);
    const std::size_t stride = core::paddedStride(static_cast<std::size_t>(rows), sizeof(std::uint32_t));
    std::vector<std::uint32_t> cursor(chunks * stride, 0);
    core::forChunks(count, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint32_t* counts = cursor.data() + c * stride;
        for (std::size_t n = from; n < to; ++n) ++counts[keys[n] >> 16];
    });
    const std::vector<std::uint32_t> start = rowStarts(cursor, chunks, stride, rows);
    const std::uint32_t accepted = start.back();
    if (accepted == 0) return SparseCells{};
    PointTable<std::uint16_t> slots(accepted);
    core::forChunks(count, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint32_t* next = cursor.data() + c * stride;
        for (std::size_t n = from; n < to; ++n)
            slots[next[keys[n] >> 16]++] = static_cast<std::uint16_t>(keys[n] & 0xFFFFu);
    });
    return cellsOfRows(start, slots, rows, NX);
}

// Blocks with at least this many points a cell (the extra layer's cells
// included) are encoded into tables of every cell's mask: 4 bytes a cell a
// table, no more than 2 bytes a point for one table.
constexpr std::int64_t kPointsPerMaskCell = 2;

// The cells of keys ORed into one mask a cell, then gathered in file order
// (as keysByRows, from the keys): the points are read once and no slots are
// moved. A large block's points are cut into chunks on the pool, each ORing
// into a table of its own, as many tables as 4 bytes a point pay for; the
// tables are then ORed together and gathered, chunks of cells at once, each
// counting its occupied cells first and then writing them at its place, so
// that the cells are those of one pass and are held exactly once.
SparseCells keysByMasks(const std::uint32_t* keys, std::size_t count, std::int64_t rows, std::int64_t NX) {
    const auto cells = static_cast<std::size_t>(rows * NX);
    const std::size_t tables = std::max<std::size_t>(1, std::min(core::chunkCount(count), count / cells));
    PointTable<std::int32_t> masks(tables * cells);
    core::forChunks(count, tables, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::int32_t* table = masks.data() + c * cells;
        std::fill(table, table + cells, 0);
        for (std::size_t n = from; n < to; ++n) {
            const std::size_t at = static_cast<std::size_t>(keys[n] >> 16) * static_cast<std::size_t>(NX) +
                                   ((keys[n] >> 5) & 0x7FFu);
            if (at < cells) table[at] |= static_cast<std::int32_t>(1u << (keys[n] & 31u));
        }
    });
    const std::size_t cellChunks = core::chunkCount(cells * tables);
    std::vector<std::size_t> placeOf(cellChunks + 1, 0);
    core::forChunks(cells, cellChunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::size_t occupied = 0;
        for (std::size_t at = from; at < to; ++at) {
            std::int32_t mask = masks[at];
            for (std::size_t t = 1; t < tables; ++t) mask |= masks[t * cells + at];
            masks[at] = mask;
            occupied += mask != 0 ? 1 : 0;
        }
        placeOf[c + 1] = occupied;
    });
    for (std::size_t c = 0; c < cellChunks; ++c) placeOf[c + 1] += placeOf[c];
    SparseCells out;
    out.index.resize(placeOf[cellChunks]);
    out.mask.resize(placeOf[cellChunks]);
    core::forChunks(cells, cellChunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::size_t next = placeOf[c];
        for (std::size_t at = from; at < to; ++at) {
            if (masks[at] == 0) continue;
            out.index[next] = static_cast<std::uint32_t>(at);
            out.mask[next] = masks[at];
            ++next;
        }
    });
    return out;
}

// The cells of keys sorted (as encodeBySorting, from the keys).
SparseCells keysBySorting(const std::uint32_t* keys, std::size_t count, std::int64_t NX) {
    SparseCells out;
    std::vector<std::uint32_t> sorted(keys, keys + count);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t n = 0; n < sorted.size();) {
        const std::uint32_t cell = sorted[n] >> 5;
        std::uint32_t mask = 0;
        for (; n < sorted.size() && (sorted[n] >> 5) == cell; ++n) mask |= 1u << (sorted[n] & 31u);
        out.index.push_back(static_cast<std::uint32_t>(static_cast<std::int64_t>(cell >> 11) * NX + (cell & 0x7FFu)));
        out.mask.push_back(static_cast<std::int32_t>(mask));
    }
    return out;
}

template <class Sink>
bool emitSparse(const SparseCells& cells, const GridBox& box, Sink& sink) {
    const std::int64_t total = detail::blockCellCount(box);
    if (total < 0 || cells.index.size() != cells.mask.size()) return false;
    format::ItemEmitter<Sink> emit(sink);
    std::int64_t next = 0;
    for (std::size_t n = 0; n < cells.index.size(); ++n) {
        const std::int64_t at = cells.index[n];
        if (at < next || at >= total) return false;  // not ascending, or outside the block
        emit.emptyCells(at - next);
        emit.cell(cells.mask[n]);
        next = at + 1;
    }
    emit.emptyCells(total - next);
    emit.finish();
    return true;
}

template <class Source>
bool readSparse(Source& source, const std::string& label, const GridBox& box, SparseCells& cells,
                bool quiet = false) {
    cells.index.clear();
    cells.mask.clear();
    const std::int64_t total = detail::blockCellCount(box);
    if (total < 0) {
        if (!quiet) core::out("%s does not fit the cells of its block\n", label.c_str());
        return false;
    }
    const auto result = format::parseBlockItems(source, total, [&](std::int64_t cell, std::int32_t value) {
        cells.index.push_back(static_cast<std::uint32_t>(cell));
        cells.mask.push_back(value);
    });
    return quiet ? result == format::ParseResult::ok : detail::reportParse(result, label);
}

}  // namespace

namespace {

// Bins points 0 ... count - 1 into offsets (blocks + 1) and entries, each
// point listed for each block whose box holds it as entryOf(p, b); counted(offsets)
// runs once the offsets are known, before the first entryOf. The tiles of
// the grid's scan, when they are those of these points, spare finding the
// tiles of the points that lie in one tile only; they are taken.
template <class EntryOf, class Counted>
void binInto(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
             int count, const MultiGD& mgd, const BlockList& blocks, PointTiles* tiles,
             std::vector<std::uint64_t>& offsets, BinTable& entries, std::uint64_t& unbinned,
             const EntryOf& entryOf, const Counted& counted) {
    unbinned = 0;
    PointTiles scanned;
    if (tiles != nullptr) std::swap(scanned.of, tiles->of);
    const int nBlocks = blocks.size();
    offsets.assign(static_cast<std::size_t>(nBlocks) + 1, 0);
    if (nBlocks == 0) return;
    const BlockFinder finder(mgd, blocks);
    const long n = pointLimit(x, y, z, count);
    const float* px = x.data();
    const float* py = y.data();
    const float* pz = z.data();
    const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
    const auto each = [&](std::size_t from, std::size_t to, auto&& use) {
        for (std::size_t p = from; p < to; ++p) {
            const double X = static_cast<double>(px[p]) + ox;
            const double Y = static_cast<double>(py[p]) + oy;
            const double Z = static_cast<double>(pz[p]) + oz;
            finder.forEachBlock(X, Y, Z, [&](int b) { use(p, b); });
        }
    };
    // Chunks of points are counted and scattered on worker threads; chunk c's
    // points of a block follow those of chunk c - 1, so every block lists its
    // points in index order, as one pass would.
    const std::size_t points = static_cast<std::size_t>(std::max<long>(n, 0));
    const std::size_t chunks = core::chunkCount(points);
    const std::size_t width = static_cast<std::size_t>(nBlocks);
    // Each chunk's counters on cache lines of their own.
    const std::size_t stride = core::paddedStride(width, sizeof(std::uint64_t));
    std::vector<std::uint64_t> cursor(chunks * stride, 0);
    // The first pass notes the block of every point that lies in one block
    // only, so that the second finds blocks again only for the few others.
    constexpr std::uint32_t kSeveral = 0xFFFFFFFFu, kNone = 0xFFFFFFFEu;  // no block has these numbers
    // The scan's tiles are taken when there is one per point; the blocks are
    // noted in their place. (A tile beyond the grid is searched for afresh.)
    const bool known = scanned.of.size() == points;
    const std::size_t tileCount = finder.tiles();
    BinTable blockOf;
    if (known) {
        blockOf.swap(scanned.of);
    } else {
        PointTiles().of.swap(scanned.of);
        blockOf.resize(points);
    }
    // Points in no block's box (outside the grid's extent, or not numbers),
    // counted by chunk.
    std::vector<std::uint64_t> lost(chunks, 0);
    core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint64_t* counts = cursor.data() + c * stride;
        std::uint64_t& none = lost[c];
        for (std::size_t p = from; p < to; ++p) {
            std::uint32_t found = kNone;
            const auto note = [&](int b) {
                ++counts[static_cast<std::size_t>(b)];
                found = found == kNone ? static_cast<std::uint32_t>(b) : kSeveral;
            };
            if (known) {
                const std::uint32_t t = blockOf[p];
                if (t == PointTiles::kNoTile) {
                    blockOf[p] = kNone;
                    ++none;
                    continue;
                }
                if (t < tileCount) {
                    const double Z = static_cast<double>(pz[p]) + oz;
                    finder.forEachBlockOfTile(
                        static_cast<long>(t),
                        [&] {
                            return std::pair{static_cast<double>(px[p]) + ox, static_cast<double>(py[p]) + oy};
                        },
                        Z, note);
                    blockOf[p] = found;
                    if (found == kNone) ++none;
                    continue;
                }
            }
            const double X = static_cast<double>(px[p]) + ox;
            const double Y = static_cast<double>(py[p]) + oy;
            const double Z = static_cast<double>(pz[p]) + oz;
            finder.forEachBlock(X, Y, Z, note);
            blockOf[p] = found;
            if (found == kNone) ++none;
        }
    });
    for (const std::uint64_t l : lost) unbinned += l;
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < width; ++b) {
        offsets[b] = total;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint64_t counted = cursor[c * stride + b];
            cursor[c * stride + b] = total;
            total += counted;
        }
    }
    offsets[width] = total;
    counted(offsets);
    entries.resize(static_cast<std::size_t>(total));
    core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        std::uint64_t* next = cursor.data() + c * stride;
        const auto put = [&](std::size_t p, int b) {
            entries[next[static_cast<std::size_t>(b)]++] = entryOf(p, b);
        };
        for (std::size_t p = from; p < to; ++p) {
            const std::uint32_t b = blockOf[p];
            if (b < kNone) {
                put(p, static_cast<int>(b));
            } else if (b == kSeveral) {
                each(p, p + 1, put);
            }
        }
    });
}

}  // namespace

PointBins binPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                    int count, const MultiGD& mgd, const BlockList& blocks, PointTiles* tiles) {
    PointBins bins;
    binInto(
        x, y, z, count, mgd, blocks, tiles, bins.offsets_, bins.indices_, bins.unbinned_,
        [](std::size_t p, int) { return static_cast<std::uint32_t>(p); }, [](const auto&) {});
    return bins;
}

namespace {

// The cells of a box along its three axes (tables shared by the boxes of
// equal axes, as those of one tile column or row).
struct BoxCells {
    const AxisCells *x = nullptr, *y = nullptr, *z = nullptr;
};

// A block's axes get tables when it holds at least this many points per
// cell along them: a table costs some ten evaluations of the arithmetic per
// threshold, three thresholds a cell.
constexpr std::uint64_t kTablePointsPerCell = 32;
// The tables of all blocks together stay within this many bytes, those of
// the blocks of most points first: points come in no order of their blocks,
// and tables that leave the cache cost more than the arithmetic.
constexpr std::size_t kTableBytes = std::size_t{1} << 20;

// The axes of the boxes of a cloud's blocks, each made once.
class AxisTables {
public:
    struct Axis {
        double lo, d, s;
        int n;
        bool operator<(const Axis& o) const {
            if (lo != o.lo) return lo < o.lo;
            if (d != o.d) return d < o.d;
            if (s != o.s) return s < o.s;
            return n < o.n;
        }
        std::size_t bytes() const { return (static_cast<std::size_t>(n) + 1) * 3 * sizeof(double); }
    };
    // The number of the table of an axis, and whether it is new.
    std::pair<std::size_t, bool> number(const Axis& a) {
        const auto [at, added] = numbers_.emplace(a, axes_.size());
        if (added) axes_.push_back(a);
        return {at->second, added};
    }
    // Makes every table numbered (on the pool).
    void make() {
        tables_.resize(axes_.size());
        core::forChunks(axes_.size(), core::chunkCount(axes_.size(), 1),
                        [&](std::size_t, std::size_t from, std::size_t to) {
                            for (std::size_t t = from; t < to; ++t) {
                                const Axis& a = axes_[t];
                                tables_[t] = std::make_unique<AxisCells>(a.lo, a.d, a.n, a.s);
                            }
                        });
    }
    const AxisCells* table(std::size_t t) const { return tables_[t].get(); }

private:
    std::map<Axis, std::size_t> numbers_;
    std::vector<Axis> axes_;
    std::vector<std::unique_ptr<AxisCells>> tables_;
};

}  // namespace

CellBins binCells(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                  int count, const MultiGD& mgd, const BlockList& blocks, PointTiles* tiles) {
    CellBins bins;
    const auto nBlocks = static_cast<std::size_t>(std::max(blocks.size(), 0));
    bins.keyed_.assign(nBlocks, 0);
    std::vector<CellFinder> finders;
    std::vector<std::uint32_t> rowsY(nBlocks, 0);
    finders.reserve(nBlocks);
    for (std::size_t b = 0; b < nBlocks; ++b) {
        const GridBox& box = blockBox(mgd, blocks, static_cast<int>(b));
        finders.push_back(CellFinder{box});
        // A box beyond any cell array lists indices, for the encoder to refuse.
        if (fitsKeys(box) && detail::blockCellCount(box) >= 0) {
            bins.keyed_[b] = 1;
            rowsY[b] = static_cast<std::uint32_t>(box.ny) + 1;
        }
    }
    const float* px = x.data();
    const float* py = y.data();
    const float* pz = z.data();
    const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
    // A block with many points for its cells finds them from tables of its
    // axes (codec/cell_tables.h): the same cells, by comparisons alone.
    std::vector<BoxCells> tables(nBlocks);
    AxisTables axes;
    const auto makeTables = [&](const std::vector<std::uint64_t>& offsets) {
        std::vector<std::size_t> worth;
        for (std::size_t b = 0; b < nBlocks; ++b) {
            const GridBox& box = finders[b].box;
            const double s = finders[b].s;
            if (bins.keyed_[b] == 0 || !AxisCells::fits(box.x0, box.dx, box.nx, s) ||
                !AxisCells::fits(box.y0, box.dy, box.ny, s) || !AxisCells::fits(box.z0, box.dz, box.nz, s))
                continue;
            const std::uint64_t points = offsets[b + 1] - offsets[b];
            const std::uint64_t cells = static_cast<std::uint64_t>(box.nx) + box.ny + box.nz + 3;
            if (points >= kTablePointsPerCell * cells) worth.push_back(b);
        }
        // Most points first; equal counts in block order.
        std::stable_sort(worth.begin(), worth.end(), [&](std::size_t a, std::size_t b) {
            return offsets[a + 1] - offsets[a] > offsets[b + 1] - offsets[b];
        });
        std::size_t bytes = 0;
        std::vector<std::array<std::size_t, 3>> numbered(nBlocks);
        std::vector<std::size_t> chosen;
        for (const std::size_t b : worth) {
            const GridBox& box = finders[b].box;
            const double s = finders[b].s;
            const AxisTables::Axis three[3] = {
                {box.x0, box.dx, s, box.nx}, {box.y0, box.dy, s, box.ny}, {box.z0, box.dz, s, box.nz}};
            std::size_t more = 0;
            for (const auto& a : three) more += a.bytes();  // at most: some may be had already
            if (bytes + more > kTableBytes) continue;
            for (int k = 0; k < 3; ++k) {
                const auto [t, added] = axes.number(three[k]);
                numbered[b][static_cast<std::size_t>(k)] = t;
                if (added) bytes += three[k].bytes();
            }
            chosen.push_back(b);
        }
        axes.make();
        for (const std::size_t b : chosen)
            tables[b] = BoxCells{axes.table(numbered[b][0]), axes.table(numbered[b][1]), axes.table(numbered[b][2])};
    };
    binInto(
        x, y, z, count, mgd, blocks, tiles, bins.offsets_, bins.entries_, bins.unbinned_,
        [&](std::size_t p, int block) {
            const auto b = static_cast<std::size_t>(block);
            if (bins.keyed_[b] == 0) return static_cast<std::uint32_t>(p);
            // The coordinates as the encoder reads them; the point is in the box.
            const double X = static_cast<double>(px[p]) + ox;
            const double Y = static_cast<double>(py[p]) + oy;
            const double Z = static_cast<double>(pz[p]) + oz;
            std::uint32_t ix, iy, iz, bit;
            if (const BoxCells& t = tables[b]; t.x != nullptr) {
                const AxisCells::Cell cx = (*t.x)(X), cy = (*t.y)(Y), cz = (*t.z)(Z);
                ix = static_cast<std::uint32_t>(cx.index);
                iy = static_cast<std::uint32_t>(cy.index);
                iz = static_cast<std::uint32_t>(cz.index);
                bit = static_cast<std::uint32_t>((cx.digit * 3 + cy.digit) * 3 + cz.digit);
            } else {
                const CellOf cell = finders[b](X, Y, Z);
                ix = static_cast<std::uint32_t>(cell.ix);
                iy = static_cast<std::uint32_t>(cell.iy);
                iz = static_cast<std::uint32_t>(cell.iz);
                bit = static_cast<std::uint32_t>(cell.bit);
            }
            const std::uint32_t row = iz * rowsY[b] + iy;
            return (row << 16) | (ix << 5) | bit;
        },
        makeTables);
    return bins;
}

core::Result<SparseCells> encodeBinnedBlock(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                            const DoubleArray1Doffset& z, const CellBins& bins, int block,
                                            const GridBox& box) {
    const std::uint32_t* entries = bins.entriesOf(block);
    const std::size_t count = bins.countOf(block);
    if (!bins.keyed(block)) return encodeBlockSparse(x, y, z, entries, count, box);
    if (count == 0 || detail::blockCellCount(box) == 0) return SparseCells{};
    const std::int64_t NX = box.nx + 1LL, rows = (box.ny + 1LL) * (box.nz + 1LL);
    // The same choice as encodeBlockSparse; both give the same cells.
    if (static_cast<std::int64_t>(count) * kSortingPointsPerRow < rows) return keysBySorting(entries, count, NX);
    // A block of many points a cell reads its points once; the others are
    // counted row by row.
    if (static_cast<std::int64_t>(count) >= kPointsPerMaskCell * rows * NX)
        return keysByMasks(entries, count, rows, NX);
    return keysByRows(entries, count, rows, NX);
}

core::Result<std::vector<unsigned char>> encodeBinnedBlockFile(const DoubleArray1Doffset& x,
                                                               const DoubleArray1Doffset& y,
                                                               const DoubleArray1Doffset& z, const CellBins& bins,
                                                               int block, const GridBox& box) {
    const core::Result<SparseCells> cells = encodeBinnedBlock(x, y, z, bins, block, box);
    if (!cells) return cells.failure();
    return sparseBlockBytes(*cells, box);
}

core::Result<SparseCells> encodeBlockSparse(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                            const DoubleArray1Doffset& z, const std::uint32_t* points,
                                            std::size_t count, const GridBox& box) {
    const std::int64_t total = detail::blockCellCount(box);
    if (total < 0)
        return core::Result<SparseCells>::fail(core::Status::noMemory,
                                               "block has more cells than any cell array can hold");
    if (total == 0 || count == 0) return SparseCells{};
    // A block whose points are few for its rows of cells is sorted point by
    // point rather than counted row by row.
    const std::int64_t rows = (box.ny + 1LL) * (box.nz + 1LL);
    if (static_cast<std::int64_t>(count) * kSortingPointsPerRow < rows)
        return encodeBySorting(x, y, z, points, count, box);
    // ix and the bit share one slot: 16 bits hold every box the grid makes.
    if (box.nx + 1 <= 2048) return encodeByRows<std::uint16_t>(x, y, z, points, count, box);
    return encodeByRows<std::uint32_t>(x, y, z, points, count, box);
}

bool appendBlockItems(const SparseCells& cells, const GridBox& box, std::vector<std::int32_t>& items) {
    format::VectorItemSink sink{items};
    return emitSparse(cells, box, sink);
}

core::Result<std::vector<unsigned char>> encodeBlockFile(const DoubleArray1Doffset& x,
                                                         const DoubleArray1Doffset& y,
                                                         const DoubleArray1Doffset& z,
                                                         const std::uint32_t* points, std::size_t count,
                                                         const GridBox& box) {
    const core::Result<SparseCells> cells = encodeBlockSparse(x, y, z, points, count, box);
    if (!cells) return cells.failure();
    return sparseBlockBytes(*cells, box);
}

core::Result<std::vector<unsigned char>> sparseBlockBytes(const SparseCells& cells, const GridBox& box) {
    using Bytes = std::vector<unsigned char>;
    std::vector<std::int32_t> items;
    items.reserve(2 * cells.size() + 2);
    format::VectorItemSink sink{items};
    if (!emitSparse(cells, box, sink))
        return core::Result<Bytes>::fail(core::Status::noMemory,
                                         "block has more cells than any cell array can hold");
    Bytes bytes(items.size() * sizeof(std::int32_t));
    for (std::size_t n = 0; n < items.size(); ++n)
        format::store<std::int32_t>(bytes.data() + n * sizeof(std::int32_t), items[n]);
    return bytes;
}

bool writeBlockDataSparse(const std::string& path, const SparseCells& cells, const GridBox& box) {
    if (detail::blockCellCount(box) < 0) return false;
    detail::FileItemSink sink(path);
    if (!sink.opened()) return false;
    const bool emitted = emitSparse(cells, box, sink);
    return sink.close() && emitted;
}

bool readBlockDataSparse(const std::string& path, const GridBox& box, SparseCells& cells) {
    detail::FileItemSource source(path);
    if (!source.opened()) {
        cells = SparseCells{};
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    return readSparse(source, path, box, cells);
}

bool readBlockItemsSparse(const std::int32_t* items, std::size_t count, const GridBox& box,
                          SparseCells& cells, bool quiet) {
    format::MemoryItemSource source{items, count};
    return readSparse(source, "block items", box, cells, quiet);
}

namespace {

// Items from bytes read in pieces; a last piece of less than an item ends it.
class ChunkItemSource {
public:
    // The buffer is left uninitialised: only bytes read into it are used, and
    // a block of a few items does not pay for clearing all of it.
    explicit ChunkItemSource(const std::function<std::size_t(unsigned char*, std::size_t)>& read)
        : read_(read), buffer_(new unsigned char[kBufferBytes]) {}
    bool next(std::int32_t& item) {
        if (end_ - at_ < 4 && !refill()) return false;
        item = format::load<std::int32_t>(buffer_.get() + at_);
        at_ += 4;
        return true;
    }

private:
    bool refill() {
        const std::size_t kept = end_ - at_;
        std::copy(buffer_.get() + at_, buffer_.get() + end_, buffer_.get());
        at_ = 0;
        end_ = kept;
        while (end_ < 4) {
            const std::size_t got = read_(buffer_.get() + end_, kBufferBytes - end_);
            if (got == 0) return false;
            end_ += got;
        }
        return true;
    }
    static constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
    const std::function<std::size_t(unsigned char*, std::size_t)>& read_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

}  // namespace

bool readBlockBytesSparse(const std::function<std::size_t(unsigned char*, std::size_t)>& read,
                          const std::string& label, const GridBox& box, SparseCells& cells) {
    ChunkItemSource source(read);
    return readSparse(source, label, box, cells);
}

bool decodeBlockSparse(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                       const SparseCells& cells, const GridBox& box, int& count) {
    const std::int64_t nx = box.nx, ny = box.ny, nz = box.nz;
    if (cells.index.empty() || nx <= 0 || ny <= 0 || nz <= 0) return true;
    if (detail::blockCellCount(box) < 0) return true;  // no such cell array: nothing to visit
    const std::uint32_t NX = static_cast<std::uint32_t>(nx) + 1, NY = static_cast<std::uint32_t>(ny) + 1;
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());

    // Decoding visits ix outermost and iz innermost, the reverse of file
    // order: a stable counting sort by column (ix, iy) keeps iz ascending.
    // Cells come in file order, so rows (iy, iz) are mostly found by stepping.
    const std::size_t columns = static_cast<std::size_t>(nx * ny);
    const auto forEachVisited = [&](auto&& use) {
        std::uint32_t rowStart = 0, row = 0, iy = 0, iz = 0;
        for (std::size_t c = 0; c < n; ++c) {
            if (cells.mask[c] <= 0) continue;
            const std::uint32_t f = cells.index[c];
            if (f < rowStart || f - rowStart >= 4 * NX) {
                row = f / NX;
                rowStart = row * NX;
                iy = row % NY;
                iz = row / NY;
            }
            while (f - rowStart >= NX) {
                ++row;
                rowStart += NX;
                if (++iy == NY) {
                    iy = 0;
                    ++iz;
                }
            }
            const std::uint32_t ix = f - rowStart;
            // The extra layer (ix = nx, iy = ny or iz = nz) yields nothing.
            if (ix >= nx || iy >= ny || iz >= nz) continue;
            use(c, static_cast<std::size_t>(ix) * static_cast<std::size_t>(ny) + iy, iz);
        }
    };
    // Emits one cell's points in decoding order; false when the
    // arrays cannot take them.
    const double s = box.dx / 3.0;
    const double centre[3] = {(0 + 0.5) * s, (1 + 0.5) * s, (2 + 0.5) * s};
    const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
    long capacity = x.getSize();
    long room = std::min({x.getSize(), y.getSize(), z.getSize()});
    float* px = x.data();
    float* py = y.data();
    float* pz = z.data();
    const auto emit = [&](double xn, double yn, int iz, std::uint32_t bits) {
        if (count >= capacity - 27) {
            if (!detail::makeRoom(x, y, z, capacity, count, 0)) return false;
            room = std::min({x.getSize(), y.getSize(), z.getSize()});
            px = x.data();
            py = y.data();
            pz = z.data();
        }
        if (count < 0 || static_cast<long>(count) + detail::bitCount(bits) > room) return false;
        const double zn = cell_math::node(iz, box.dz, box.z0);
        while (bits != 0) {
            const int b = std::countr_zero(bits);
            bits &= bits - 1;
            // As setVal stores them.
            px[count] = static_cast<float>((centre[b / 9] + xn) - ox);
            py[count] = static_cast<float>((centre[(b / 3) % 3] + yn) - oy);
            pz[count] = static_cast<float>((centre[b % 3] + zn) - oz);
            count = count + 1;
        }
        return true;
    };

    if (columns > 4 * n + 1024) {
        // Far more columns than cells (a sparse block, or a block file read
        // with an outlandish box): sort the cells themselves, so that time
        // and memory follow the cells. Keys are unique, so the order is the
        // columns' order below.
        struct Entry {
            std::uint64_t key;  // column, then iz
            std::uint32_t bits;
        };
        std::vector<Entry> entries;
        forEachVisited([&](std::size_t c, std::size_t q, std::uint32_t iz) {
            entries.push_back(Entry{(static_cast<std::uint64_t>(q) << 32) | iz,
                                    static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits});
        });
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (const Entry& e : entries) {
            const std::size_t q = static_cast<std::size_t>(e.key >> 32);
            const int ix = static_cast<int>(q / static_cast<std::size_t>(ny));
            const int iy = static_cast<int>(q % static_cast<std::size_t>(ny));
            if (!emit(cell_math::node(ix, box.dx, box.x0), cell_math::node(iy, box.dy, box.y0),
                      static_cast<int>(e.key & 0xFFFFFFFFu), e.bits))
                return false;
        }
        return true;
    }

    std::vector<std::uint32_t> start(columns + 1, 0);
    std::size_t visited = 0;
    forEachVisited([&](std::size_t, std::size_t q, std::uint32_t) {
        ++start[q + 1];
        ++visited;
    });
    if (visited == 0) return true;
    for (std::size_t q = 0; q < columns; ++q) start[q + 1] += start[q];
    // Each visited cell's mask and iz, in decoding order.
    std::vector<std::uint32_t> masks(visited);
    std::vector<std::uint16_t> layers;
    std::vector<std::uint32_t> wideLayers;
    const bool narrow = nz < 65536;
    (narrow ? layers.resize(visited) : wideLayers.resize(visited));
    {
        std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
        forEachVisited([&](std::size_t c, std::size_t q, std::uint32_t iz) {
            const std::uint32_t o = cursor[q]++;
            masks[o] = static_cast<std::uint32_t>(cells.mask[c]) & kMaskBits;
            if (narrow) {
                layers[o] = static_cast<std::uint16_t>(iz);
            } else {
                wideLayers[o] = iz;
            }
        });
    }

    std::size_t q = 0;
    for (int ix = 0; ix < nx; ++ix) {
        const double xn = cell_math::node(ix, box.dx, box.x0);
        for (int iy = 0; iy < ny; ++iy, ++q) {
            if (start[q] == start[q + 1]) continue;
            const double yn = cell_math::node(iy, box.dy, box.y0);
            for (std::uint32_t o = start[q]; o < start[q + 1]; ++o) {
                const int iz = narrow ? layers[o] : static_cast<int>(wideLayers[o]);
                if (!emit(xn, yn, iz, masks[o])) return false;
            }
        }
    }
    return true;
}

}  // namespace quillet::codec
