#include "codec/tile_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/byte_size.h"
#include "core/parallel.h"
#include "core/stamps.h"
#include "format/entry_sizes.h"
#include "format/grid_descriptor.h"
#include "format/names.h"

namespace quillet::codec {

namespace {

// Whole cells of edge v over [lo, hi): the one fitting rule every box uses.
struct AxisFit {
    double lo, hi;
    int n;
};

// Nothing when the count is far beyond any real grid (a hostile descriptor,
// a cell edge of ~0): no count can hold it, and no cell array could be had.
std::optional<AxisFit> fitAxis(double lo, double hi, double v) {
    const double q = (hi - lo) / v;
    if (!(std::fabs(q) < 1.0e9)) return std::nullopt;
    int n = static_cast<int>(q);
    if ((static_cast<double>(n) * v) + lo < hi) n = n + 1;
    return AxisFit{lo, (static_cast<double>(n) * v) + lo, n};
}

core::Outcome tooLarge(const char* what) { return core::Outcome::fail(core::Status::noMemory, what); }

// A per-tile table of count entries of width bytes must have a 32-bit byte size.
bool tableFits(std::int64_t count, std::int64_t width) { return core::checkedByteSize(count, width) >= 0; }

void fillTable(DoubleArray2D& table, double value) {
    const std::int64_t n = static_cast<std::int64_t>(table.rows()) * table.cols();
    std::fill_n(table.data(), n, value);
}

int pointLimit(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
               int count) {
    const long sizes = std::min({x.getSize(), y.getSize(), z.getSize()});
    return static_cast<int>(std::max(0L, std::min(static_cast<long>(count), sizes)));
}

// The tile of a value from the grid's minimum, clamped to the grid: the tile
// a point that lies in no tile's fitted span counts for.
int clampedTile(double value, double minimum, double tileSize, int tiles) {
    const double q = std::trunc(((value - minimum) + 0.00000001) / tileSize);
    if (!(q < static_cast<double>(tiles))) return tiles - 1;
    if (q < 0.0) return 0;
    return static_cast<int>(q);
}

}  // namespace

double plannedBlocks(const MultiGD& mgd) {
    const long tiles = static_cast<long>(mgd.tilesX) * mgd.tilesY;
    if (mgd.tileUsed.rows() * static_cast<long>(mgd.tileUsed.cols()) < tiles) return 0.0;
    double total = 0.0;
    for (long t = 0; t < tiles; ++t) {
        if (mgd.tileUsed.data()[t] == 0) continue;
        const double q = std::ceil((mgd.tileZMax.data()[t] - mgd.tileZMin.data()[t]) / mgd.tileSize);
        total += q > 1.0 ? q : 1.0;  // as buildTileBlocks counts them; NaN counts as beyond any limit
        if (std::isnan(q)) return HUGE_VAL;
    }
    return total;
}

bool setBox(GridBox& box, double xLo, double xHi, double yLo, double yHi, double zLo, double zHi, double v) {
    const auto ox = fitAxis(xLo, xHi, v);
    const auto oy = fitAxis(yLo, yHi, v);
    const auto oz = fitAxis(zLo, zHi, v);
    if (!ox || !oy || !oz) return false;
    const AxisFit &fx = *ox, &fy = *oy, &fz = *oz;
    box.x0 = fx.lo;
    box.x1 = fx.hi;
    box.nx = fx.n;
    box.y0 = fy.lo;
    box.y1 = fy.hi;
    box.ny = fy.n;
    box.z0 = fz.lo;
    box.z1 = fz.hi;
    box.nz = fz.n;
    box.dx = box.dy = box.dz = v;
    return true;
}

std::optional<int> tileCountFor(double extent, double tileSize) {
    const double q = extent / tileSize;
    // No extent (a line, a profile, a single point): one tile, so that its
    // points have a block. An empty cloud's +-1e9 bounds or an inverted box:
    // no tiles, never a negative count.
    if (q == 0.0) return 1;
    if (!(q > 0.0)) return 0;
    const double tiles = std::ceil(q);
    if (tiles > static_cast<double>(std::numeric_limits<int>::max() - 1)) return std::nullopt;
    return static_cast<int>(tiles);
}

GridSize gridSizeFor(double xExtent, double yExtent, double voxelSize, std::size_t nameLength) {
    GridSize size;
    const double tileSize = voxelSize * 250.0;  // as buildMultiGD forms it
    const auto along = [&](double extent) {
        const double q = extent / tileSize;
        return q > 0.0 ? std::ceil(q) : (std::isnan(q) ? HUGE_VAL : 0.0);
    };
    size.tilesX = along(xExtent);
    size.tilesY = along(yExtent);
    size.tiles = size.tilesX * size.tilesY;
    size.descriptorBytes =
        format::descriptorByteSize(size.tilesX, size.tilesY, static_cast<double>(nameLength));
    size.fits = size.descriptorBytes <= static_cast<double>(format::kMaxDescriptorBytes);
    return size;
}

double finestFittingResolution(double xExtent, double yExtent, std::size_t nameLength) {
    const auto fits = [&](double r) { return gridSizeFor(xExtent, yExtent, 3.0 * r, nameLength).fits; };
    double hi = 1.0;
    while (!fits(hi) && hi < 1e300) hi *= 16.0;
    if (!fits(hi)) return HUGE_VAL;
    double lo = hi;
    while (fits(lo) && lo > 1e-300) lo /= 16.0;
    if (fits(lo)) return 0.0;
    // fits(hi), not fits(lo): halve the gap in log space (the product of two
    // large bounds would overflow to infinity).
    for (int step = 0; step < 200 && hi / lo > 1.0 + 1e-12; ++step) {
        const double mid = std::sqrt(lo) * std::sqrt(hi);
        (fits(mid) ? hi : lo) = mid;
    }
    // Three significant digits, rounded up so that the value itself fits.
    const double unit = std::pow(10.0, std::floor(std::log10(hi)) - 2.0);
    double nice = std::ceil(hi / unit) * unit;
    while (!fits(nice)) nice += unit;
    return nice;
}

TileSpans::TileSpans(const std::vector<double>& edges, int tiles, double voxelSize, double tileSize)
    : inverseStep_(1.0 / tileSize) {
    const int usable = std::max(0, std::min(tiles, static_cast<int>(edges.size()) - 1));
    const double none = std::numeric_limits<double>::quiet_NaN();  // no value lies in [NaN, NaN)
    lo_.assign(static_cast<std::size_t>(usable) + 2, none);
    hi_.assign(static_cast<std::size_t>(usable) + 2, none);
    for (int i = 0; i < usable; ++i) {
        // A span that cannot be fitted holds nothing.
        const auto f =
            fitAxis(edges[static_cast<std::size_t>(i)], edges[static_cast<std::size_t>(i) + 1], voxelSize);
        lo_[static_cast<std::size_t>(i) + 1] = f ? f->lo : 0.0;
        hi_[static_cast<std::size_t>(i) + 1] = f ? f->hi : 0.0;
    }
    tiles_ = usable;
    if (usable > 0) base_ = edges[0];
    // Exact: max and min pick one of their operands. A NaN bound holds nothing.
    soleLo_.resize(static_cast<std::size_t>(usable));
    soleHi_.resize(static_cast<std::size_t>(usable));
    for (std::size_t t = 0; t < static_cast<std::size_t>(usable); ++t) {
        const double before = hi_[t], after = lo_[t + 2];
        soleLo_[t] = std::isnan(before) ? lo_[t + 1] : std::max(lo_[t + 1], before);
        soleHi_[t] = std::isnan(after) ? hi_[t + 1] : std::min(hi_[t + 1], after);
    }
}

MultiGD::MultiGD() { reset(); }

void MultiGD::reset() {
    releaseBlocks();
    xMin = xMax = yMin = yMax = zMin = zMax = 0.0;
    tilesX = tilesY = 0;
    reservedA = reservedB = voxelSize = tileSize = 0.0;
    std::memcpy(version, "0000", 5);
}

void MultiGD::releaseBlocks() {
    std::vector<std::vector<TileBlocks>>().swap(mbGD);
    std::vector<double>().swap(xEdges);
    std::vector<double>().swap(yEdges);
}

core::Outcome MultiGD::scanTiles(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                 const DoubleArray1Doffset& z, int count, PointTiles* tiles) {
    if (tiles != nullptr) tiles->of.clear();
    if (auto r = tileZMax.initialize(tilesX, tilesY); !r) return r;
    if (auto r = tileZMin.initialize(tilesX, tilesY); !r) return r;
    if (auto r = tileUsed.initialize(tilesX, tilesY); !r) return r;
    fillTable(tileZMax, 0.0);  // not a very low value: stored grids depend on it
    fillTable(tileZMin, 100000000.0);
    const long tableSize = static_cast<long>(tilesX) * tilesY;
    std::fill_n(tileUsed.data(), tableSize, 0);
    if (tableSize == 0) return {};

    const TileSpans spansX(xEdges, tilesX, voxelSize, tileSize);
    const TileSpans spansY(yEdges, tilesY, voxelSize, tileSize);
    const TileSpans::Candidates alongX = spansX.candidates(), alongY = spansY.candidates();
    double* zHigh = tileZMax.data();
    double* zLow = tileZMin.data();
    std::int32_t* used = tileUsed.data();

    const int n = pointLimit(x, y, z, count);
    const float* px = x.data();
    const float* py = y.data();
    const float* pz = z.data();
    const double ox = x.getOffset(), oy = y.getOffset(), oz = z.getOffset();
    const std::size_t points = static_cast<std::size_t>(std::max(n, 0));
    std::uint32_t* tileOf = nullptr;
    if (tiles != nullptr) {
        tiles->of.resize(points);
        tileOf = tiles->of.data();
    }
    const long rowLength = tilesY;
    const double xLow = xMin, yLow = yMin, edge = tileSize;
    const int columns = tilesX, rows = tilesY;
    // Notes points from..to into one set of tables. Each point's tiles are
    // noted in point order, so that of equal values (+0 and -0) the same one
    // is kept however the points are cut into chunks.
    // The values are copies of its own: the stores into the tables cannot
    // change them, so that they stay in registers.
    const auto scan = [=](std::size_t from, std::size_t to, double* high, double* low, std::int32_t* seen) {
        const auto note = [=](long t, double Z) {
            // As "if (Z > high) high = Z": NaN and equal values leave it.
            high[t] = high[t] < Z ? Z : high[t];
            low[t] = Z < low[t] ? Z : low[t];
            seen[t] = 1;
        };
        for (std::size_t p = from; p < to; ++p) {
            // As getVal reads them.
            const double X = static_cast<double>(px[p]) + ox;
            const double Y = static_cast<double>(py[p]) + oy;
            const double Z = static_cast<double>(pz[p]) + oz;
            const int i = alongX.sole(X), j = alongY.sole(Y);
            if ((i | j) >= 0) {
                const long t = static_cast<long>(i) * rowLength + j;
                note(t, Z);
                if (tileOf != nullptr) tileOf[p] = static_cast<std::uint32_t>(t);
                continue;
            }
            int i0 = 0, j0 = 0;
            const unsigned is = alongX.holding(X, i0);
            const unsigned js = alongY.holding(Y, j0);
            std::uint32_t found = PointTiles::kSeveralTiles;
            if (is != 0 && js != 0) {
                if ((is & (is - 1)) == 0 && (js & (js - 1)) == 0) {
                    const long t = static_cast<long>(i0 + std::countr_zero(is)) * rowLength +
                                   (j0 + std::countr_zero(js));
                    note(t, Z);
                    found = static_cast<std::uint32_t>(t);
                } else {
                    for (unsigned a = is; a != 0; a &= a - 1)
                        for (unsigned b = js; b != 0; b &= b - 1)
                            note(static_cast<long>(i0 + std::countr_zero(a)) * rowLength +
                                     (j0 + std::countr_zero(b)),
                                 Z);
                }
            } else {
                note(static_cast<long>(clampedTile(X, xLow, edge, columns)) * rowLength +
                         clampedTile(Y, yLow, edge, rows),
                     Z);
                found = PointTiles::kNoTile;
            }
            if (tileOf != nullptr) tileOf[p] = found;
        }
    };
    // Chunks of points on worker threads, each into tables of its own that are
    // then merged by the same comparisons; only for grids of modest size,
    // since every chunk holds a copy of the tables.
    const std::size_t chunks = tableSize <= (1L << 16) ? core::chunkCount(points) : 1;
    if (chunks <= 1) {
        scan(0, points, zHigh, zLow, used);
    } else {
        const std::size_t t = static_cast<std::size_t>(tableSize);
        // Each chunk's tables on cache lines of their own (strides by the
        // width of each table's entries).
        const std::size_t st = core::paddedStride(t, sizeof(double));
        const std::size_t ss = core::paddedStride(t, sizeof(std::int32_t));
        std::vector<double> highs(chunks * st, 0.0), lows(chunks * st, 100000000.0);
        std::vector<std::int32_t> seens(chunks * ss, 0);
        core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
            scan(from, to, highs.data() + c * st, lows.data() + c * st, seens.data() + c * ss);
        });
        for (std::size_t c = 0; c < chunks; ++c) {
            for (std::size_t k = 0; k < t; ++k) {
                if (seens[c * ss + k] == 0) continue;
                if (highs[c * st + k] > zHigh[k]) zHigh[k] = highs[c * st + k];
                if (lows[c * st + k] < zLow[k]) zLow[k] = lows[c * st + k];
                used[k] = 1;
            }
        }
    }
    for (long t = 0; t < tableSize; ++t) {
        if (used[t] == 0) zHigh[t] = zLow[t] = 0.0;
    }
    return {};
}

core::Outcome MultiGD::buildTileBlocks(int i, int j) {
    const long t = tileIndex(i, j);
    TileBlocks& boxes = mbGD[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    if (tileUsed.data()[t] == 0) {
        blockCount.data()[t] = 0;
        TileBlocks().swap(boxes);
        return {};
    }
    const double zLo = tileZMin.data()[t];
    const double zHi = tileZMax.data()[t];
    const double q = std::ceil((zHi - zLo) / tileSize);
    // Even a tile whose points share one elevation gets a block.
    const double limit = static_cast<double>(std::numeric_limits<std::uint32_t>::max() / sizeof(GridBox));
    if (!(q <= limit)) return tooLarge("tile elevation range implies too many blocks");
    const int g = std::max(1, static_cast<int>(std::max(q, 0.0)));
    blockCount.data()[t] = g;

    std::vector<double> zEdge(static_cast<std::size_t>(g) + 1);
    for (int k = 0; k < g; ++k) zEdge[static_cast<std::size_t>(k)] = (zLo - voxelSize * 0.5) + k * tileSize;
    zEdge[static_cast<std::size_t>(g)] = voxelSize * 0.5 + zHi;

    TileBlocks fresh(static_cast<std::size_t>(g));
    for (int k = 0; k < g; ++k) {
        if (!setBox(fresh[static_cast<std::size_t>(k)], xEdges[static_cast<std::size_t>(i)],
                    xEdges[static_cast<std::size_t>(i) + 1], yEdges[static_cast<std::size_t>(j)],
                    yEdges[static_cast<std::size_t>(j) + 1], zEdge[static_cast<std::size_t>(k)],
                    zEdge[static_cast<std::size_t>(k) + 1], voxelSize))
            return tooLarge("block box has more cells than any cell array can hold");
    }
    boxes.swap(fresh);
    return {};
}

core::Outcome MultiGD::buildAllTileBlocks() {
    for (int i = 0; i < tilesX; ++i)
        for (int j = 0; j < tilesY; ++j)
            if (auto r = buildTileBlocks(i, j); !r) return r;
    return {};
}

core::Result<MultiGD> buildMultiGD(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                                   const DoubleArray1Doffset& z, int count, double xMin, double xMax,
                                   double yMin, double yMax, double zMin, double zMax, double voxelSize,
                                   PointTiles* pointTiles) {
    if (pointTiles != nullptr) pointTiles->of.clear();
    MultiGD g;
    g.name.clear();
    g.xMin = xMin;
    g.xMax = xMax;
    g.yMin = yMin;
    g.yMax = yMax;
    g.zMin = zMin;
    g.zMax = zMax;
    g.reservedA = 0.0;
    g.reservedB = 1.0;
    g.voxelSize = voxelSize;
    g.tileSize = voxelSize * 250.0;
    g.cellsPerTile = 250;

    // A resolution far too fine for the extent: refuse before any table is
    // touched rather than wrap a size or exhaust memory.
    const auto tilesX = tileCountFor(xMax - xMin, g.tileSize);
    const auto tilesY = tileCountFor(yMax - yMin, g.tileSize);
    if (!tilesX || !tilesY) return tooLarge("more tiles than a grid can count").failure();
    g.tilesX = *tilesX;
    g.tilesY = *tilesY;
    const std::int64_t tiles = static_cast<std::int64_t>(g.tilesX) * g.tilesY;
    if (!tableFits(tiles, sizeof(MultiGD::TileBlocks)) || !tableFits(tiles, sizeof(double)))
        return tooLarge("more tiles than the grid's tables can hold").failure();
    if (!gridSizeFor(xMax - xMin, yMax - yMin, voxelSize, format::kFileBaseLength).fits)
        return tooLarge("grid descriptor larger than a reader accepts").failure();

    g.mbGD.resize(static_cast<std::size_t>(g.tilesX));
    core::takeStamp();
    for (auto& row : g.mbGD) row.resize(static_cast<std::size_t>(g.tilesY));
    core::takeStamp();

    g.xEdges.resize(static_cast<std::size_t>(g.tilesX) + 1);
    g.yEdges.resize(static_cast<std::size_t>(g.tilesY) + 1);
    core::takeStamp();
    for (int i = 0; i < g.tilesX; ++i)
        g.xEdges[static_cast<std::size_t>(i)] = (xMin - voxelSize * 0.5) + i * g.tileSize;
    g.xEdges[static_cast<std::size_t>(g.tilesX)] = voxelSize * 0.5 + xMax;
    for (int j = 0; j < g.tilesY; ++j)
        g.yEdges[static_cast<std::size_t>(j)] = (yMin - voxelSize * 0.5) + j * g.tileSize;
    g.yEdges[static_cast<std::size_t>(g.tilesY)] = voxelSize * 0.5 + yMax;
    core::takeStamp();

    if (auto r = g.blockCount.initialize(g.tilesX, g.tilesY); !r) return r.failure();
    core::takeStamp();

    if (auto r = g.scanTiles(x, y, z, count, pointTiles); !r) return r.failure();
    if (!(plannedBlocks(g) <= kMaxGridBlocks)) return tooLarge("more blocks than a reader accepts").failure();
    if (auto r = g.buildAllTileBlocks(); !r) return r.failure();

    core::takeStamp();
    std::memcpy(g.version, format::kVersionText, format::kVersionLength + 1);
    return g;
}

}  // namespace quillet::codec
