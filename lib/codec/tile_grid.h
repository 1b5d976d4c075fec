// The tile grid of one compressed cloud: the ground plan cut into tiles of
// 250 x 250 cells, every used tile cut vertically into blocks of at most about
// 251 cells per axis. Encoder and decoder derive the block boxes with the same
// operations in the same order, so both obtain bit-identical boxes; the boxes
// themselves are never stored. A MultiGD owns all its tables and moves like
// a standard container. A grid too large to be had (tables whose byte size
// does not fit in 32 bits, counts beyond any cell array) is the status
// noMemory; std::bad_alloc means a failed allocation. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/grid_arrays.h"
#include "core/uninitialised_allocator.h"
#include "core/arrays.h"
#include "core/status.h"

namespace quillet::codec {

// q held to [0, top]: (q > 0 ? q : 0), then (that < top ? that : top); NaN
// becomes 0. Without branches: the candidates of points in no order of their
// tiles or blocks cost no mispredictions (g++ 12 branches on the plain
// conditionals).
[[gnu::always_inline]] inline double heldTo(double q, double top) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(q), _mm_setzero_pd()), _mm_set_sd(top)));
#else
    const double low = q > 0.0 ? q : 0.0;
    return low < top ? low : top;
#endif
}

// The box of one block: closed below, open above on every axis.
struct GridBox {
    double x0 = 0.0, x1 = 1.0;
    double y0 = 0.0, y1 = 1.0;
    double z0 = 0.0, z1 = 1.0;
    int nx = 1, ny = 1, nz = 1;
    double dx = 1.0, dy = 1.0, dz = 1.0;
};

// Fits whole cells of edge v to [lo, hi) on each axis: n = trunc((hi - lo) / v),
// one more when n * v + lo still falls short of hi; the upper bound becomes
// n * v + lo. False (box unchanged) when a count would be beyond any grid.
bool setBox(GridBox& box, double xLo, double xHi, double yLo, double yHi, double zLo, double zHi, double v);

// Per point of the cloud a grid was built from, its tile as the scan found
// it: the tileIndex of the one tile whose fitted x/y box holds the point,
// kNoTile when no tile's box does, kSeveralTiles when more than one do. The
// binning takes it instead of finding every point's tiles again.
struct PointTiles {
    static constexpr std::uint32_t kNoTile = 0xFFFFFFFEu, kSeveralTiles = 0xFFFFFFFFu;  // no tile's index
    std::vector<std::uint32_t, core::UninitialisedAllocator<std::uint32_t>> of;
};

class MultiGD {
public:
    // Per tile: the boxes of its blocks (empty for a tile without blocks).
    using TileBlocks = std::vector<GridBox>;

    std::string name;
    char version[5] = {'0', '0', '0', '0', '\0'};
    std::vector<std::vector<TileBlocks>> mbGD;  // [i][j][k]
    std::vector<double> xEdges;                 // tilesX + 1
    std::vector<double> yEdges;                 // tilesY + 1
    DoubleArray2D tileZMax;                     // tilesX x tilesY
    DoubleArray2D tileZMin;
    IntArray1D tileUsed;
    IntArray1D blockCount;
    double xMin = 0.0, xMax = 0.0, yMin = 0.0, yMax = 0.0, zMin = 0.0, zMax = 0.0;
    double reservedA = 0.0;
    double reservedB = 0.0;
    double voxelSize = 0.0;
    double tileSize = 0.0;
    int cellsPerTile = 250;
    int tilesX = 0, tilesY = 0;

    MultiGD();

    // releaseBlocks, then bounds, tile counts, sizes 0 and version "0000";
    // name, cellsPerTile and the per-tile tables stay.
    void reset();
    // Releases the block boxes and the edges; a second call does nothing.
    void releaseBlocks();

    // Elevation range and used flag of every tile (points 0 ... count - 1).
    // A point counts for every tile whose fitted x/y box holds it, so that the
    // blocks of each such tile reach its elevation; a point in no tile's box
    // counts for the clamped tile found from xMin and yMin. With tiles, also
    // the tile of every point scanned.
    core::Outcome scanTiles(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                            const DoubleArray1Doffset& z, int count, PointTiles* tiles = nullptr);

    // Block count and boxes of tile (i, j); a used tile has at least one block.
    core::Outcome buildTileBlocks(int i, int j);
    // The same for every tile.
    core::Outcome buildAllTileBlocks();

    // Tile (i, j) as one index into the per-tile tables.
    long tileIndex(int i, int j) const { return static_cast<long>(i) * tilesY + j; }
};

// The number of blocks that buildTileBlocks will give all tiles, from the
// used flags and elevation ranges alone.
double plannedBlocks(const MultiGD& mgd);

// Builds the complete grid of a cloud (points 0 ... count - 1). Takes six
// stamps. A grid that does not fit (gridSizeFor) is refused before any
// table is allocated, and one of more than kMaxGridBlocks blocks before any
// box is made; both as noMemory. With tiles, also the tile of every point
// (left empty when the grid has no tiles).
core::Result<MultiGD> buildMultiGD(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                   const DoubleArray1Doffset& z, int count, double xMin, double xMax,
                                   double yMin, double yMax, double zMin, double zMax, double voxelSize,
                                   PointTiles* tiles = nullptr);

// The fitted span [lo, hi) of every tile along one axis (setBox over the
// tile's two edges), and the tiles whose span holds a value. Neighbouring
// spans overlap by at most one cell, so a value lies in at most two.
class TileSpans {
public:
    TileSpans(const std::vector<double>& edges, int tiles, double voxelSize, double tileSize);
    // The tiles whose span holds v, ascending, in out; returns how many (0 ... 3).
    // Without branches on v: points in no order of their tiles cost no
    // mispredictions.
    int find(double v, int out[3]) const {
        if (tiles_ == 0) return 0;
        // Only picks the candidates c - 1, c, c + 1: the spans themselves
        // decide (those beyond the grid, padding, hold nothing).
        const double q = (v - base_) * inverseStep_;
        const int c = static_cast<int>(heldTo(q, static_cast<double>(tiles_ - 1)));
        int found = 0;
        for (int d = 0; d < 3; ++d) {
            const auto at = static_cast<std::size_t>(c + d);
            out[found] = c - 1 + d;
            found += static_cast<int>(lo_[at] <= v) & static_cast<int>(v < hi_[at]);
        }
        return found;
    }
    // find as bits: bit d for tile first + d (first = c - 1, as find picks c).
    struct Candidates {
        const double *lo, *hi;
        const double *soleLo, *soleHi;
        int tiles;
        double base, inverseStep;
        // The tile c that find picks when its span alone of c - 1, c, c + 1
        // holds v (v in [soleLo, soleHi) of c); else -1, and holding decides.
        [[gnu::always_inline]] int sole(double v) const {
            if (tiles == 0) return -1;
            const auto c =
                static_cast<std::size_t>(heldTo((v - base) * inverseStep, static_cast<double>(tiles - 1)));
            const bool only = static_cast<unsigned>(soleLo[c] <= v) & static_cast<unsigned>(v < soleHi[c]);
            return only ? static_cast<int>(c) : -1;
        }
        [[gnu::always_inline]] unsigned holding(double v, int& first) const {
            first = -1;
            if (tiles == 0) return 0;
            const int c = static_cast<int>(heldTo((v - base) * inverseStep, static_cast<double>(tiles - 1)));
            first = c - 1;
            unsigned bits = 0;
            for (int d = 0; d < 3; ++d) {
                const auto at = static_cast<std::size_t>(c + d);
                bits |= (static_cast<unsigned>(lo[at] <= v) & static_cast<unsigned>(v < hi[at])) << d;
            }
            return bits;
        }
    };
    // Only while the spans live.
    Candidates candidates() const {
        return Candidates{lo_.data(), hi_.data(), soleLo_.data(), soleHi_.data(),
                          tiles_,     base_,      inverseStep_};
    }
    // The fitted span of tile t: [lo(t), hi(t)).
    double lo(int t) const { return lo_[static_cast<std::size_t>(t) + 1]; }
    double hi(int t) const { return hi_[static_cast<std::size_t>(t) + 1]; }

private:
    std::vector<double> lo_, hi_;  // tile t at t + 1, NaN before the first and after the last
    // Tile t's span without its neighbours' (tile t at t): the values that
    // no other tile's span holds.
    std::vector<double> soleLo_, soleHi_;
    int tiles_ = 0;
    double base_ = 0.0;
    double inverseStep_ = 1.0;
};

// Number of tiles along one axis, (int) ceil(extent / tileSize); 1 for no
// extent (points that share the axis's value), 0 for an empty or inverted
// extent; nothing when the count cannot be held.
std::optional<int> tileCountFor(double extent, double tileSize);

// The most blocks a grid may have: a reader rebuilds the boxes of them all
// (some 90 MB) and each needs a block file of its own.
inline constexpr double kMaxGridBlocks = 1 << 20;

// The size of the grid that buildMultiGD makes for an extent and a cell
// edge, known before anything is allocated. Counts are doubles, so that
// grids far beyond any limit are measured too.
struct GridSize {
    double tilesX = 0.0, tilesY = 0.0;
    double tiles = 0.0;
    double descriptorBytes = 0.0;  // with a name of nameLength characters
    // The grid's tables, its descriptor and its block table stay within the
    // limits: a descriptor of at most format::kMaxDescriptorBytes.
    bool fits = false;
};
GridSize gridSizeFor(double xExtent, double yExtent, double voxelSize, std::size_t nameLength);

// The finest resolution (a third of the cell edge, as the pipelines take
// it) at which the grid of an extent fits, rounded up to three significant
// digits; 0 when every resolution fits.
double finestFittingResolution(double xExtent, double yExtent, std::size_t nameLength);

}  // namespace quillet::codec
