/*
 * Checks how a point cloud is cut into tiles along x and y and, within a tile, into blocks stacked
 * along z. Most tests build a small grid from chosen points and compare edges, elevation ranges,
 * block counts and box sizes with values worked out by hand. A block list is derived from a
 * finished grid, so its tests build one first. The last two tests form a chain: a plain comparison
 * with the tile spans vouches for the span look-up, which then gives the tile expected for the
 * points of a full scan.
 */
#include "codec/tile_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "api/library_state.h"
#include "codec/block_list.h"
#include "codec_fixtures.h"
#include "core/stamps.h"

namespace quillet::test {
namespace {

using codec::GridBox;
using codec::MultiGD;

// Unwraps the result, so it serves builds that succeed; a test of a refusal calls buildMultiGD
// itself. The z range stays 0 to 10 even for clouds from -300 to 300, as the tile ranges checked
// here come from the points. Unless keep takes the arrays over, they end with this call, before
// the grid is read.
MultiGD build(const Cloud& cloud, double x0, double x1, double y0, double y1, double voxel,
              std::unique_ptr<Arrays>* keep = nullptr) {
    auto a = arraysOf(cloud);
    MultiGD g = codec::buildMultiGD(a->x, a->y, a->z, a->count(), x0, x1, y0, y1, 0.0, 10.0, voxel).value();
    if (keep) *keep = std::move(a);
    return g;
}

// Whether some block of tile (i, j) holds the point with the box test of the encoder.
bool tileHolds(const MultiGD& g, int i, int j, const Point& p) {
    // Half-open on all three axes: a point on the face between two stacked blocks belongs to the
    // upper one alone, and a point exactly on the top face of the last block to none.
    for (const GridBox& b : g.mbGD[i][j])
        if (b.x0 <= p.x && p.x < b.x1 && b.y0 <= p.y && p.y < b.y1 && b.z0 <= p.z && p.z < b.z1) return true;
    return false;
}

TEST(TileGridTest, FreshBoxIsTheUnitCube) {
    const GridBox b;
    EXPECT_EQ(b.x0, 0.0);
    EXPECT_EQ(b.z1, 1.0);
    EXPECT_EQ(b.nx, 1);
    EXPECT_EQ(b.nz, 1);
    EXPECT_EQ(b.dy, 1.0);
}

TEST(TileGridTest, EdgesAndBoxesOfTwoTilesAlongX) {
    // 0 ... 601 with voxelSize 2: tileSize 500, edges -1, 499, 602.
    const MultiGD g = build({{10, 1, 1}, {10, 1, 2}, {590, 1, 1}, {590, 1, 3}}, 0, 601, 0, 1, 2.0);
    ASSERT_EQ(g.tilesX, 2);
    ASSERT_EQ(g.tilesY, 1);
    EXPECT_EQ(g.tileSize, 500.0);
    EXPECT_EQ(g.xEdges, (std::vector<double>{-1.0, 499.0, 602.0}));
    ASSERT_EQ(g.blockCount.at(0, 0), 1);
    ASSERT_EQ(g.blockCount.at(1, 0), 1);
    // Tile 0 is (499 - -1) / 2 = 250 cells wide. Tile 1 has 103 units left, or 51.5 cells, rounded
    // up to 52, so its box ends at 499 + 52 * 2 = 603, beyond the outer edge at 602.
    EXPECT_EQ(g.mbGD[0][0][0].nx, 250);
    EXPECT_EQ(g.mbGD[0][0][0].x1, 499.0);
    EXPECT_EQ(g.mbGD[1][0][0].nx, 52);
    EXPECT_EQ(g.mbGD[1][0][0].x1, 603.0);
    EXPECT_STREQ(g.version, "2001");
    EXPECT_EQ(g.reservedA, 0.0);
    EXPECT_EQ(g.reservedB, 1.0);
    EXPECT_EQ(g.cellsPerTile, 250);
}

TEST(TileGridTest, PointAtTheUpperBoundLandsInTheLastTile) {
    // An extent of exactly two tiles: the point at xMax clamps into tile 1.
    const MultiGD g = build({{0, 0, 1}, {500, 0, 2}}, 0, 500, 0, 1, 1.0);
    // tileSize is 250, so 500 / 250 gives two tiles, while x = 500 divides to index 2, one past
    // the last.
    ASSERT_EQ(g.tilesX, 2);
    EXPECT_EQ(g.tileUsed.at(1, 0), 1);
    EXPECT_EQ(g.tileZMax.at(1, 0), 2.0);
}

// zMin and zMax are the range expected for the tile, which can differ from that of the cloud:
// points from -40 to -30 give -40 to 0.
struct ElevationCase {
    const char* name;
    Cloud cloud;
    double zMin, zMax;
    int blocks;
    int topCells;  // nz of the top block
};

class TileElevationTest : public ::testing::TestWithParam<ElevationCase> {};

TEST_P(TileElevationTest, RangesBlocksAndCoverage) {
    const ElevationCase& c = GetParam();
    const MultiGD g = build(c.cloud, 0, 100, 0, 100, 1.0);
    ASSERT_EQ(g.tilesX, 1);
    EXPECT_EQ(g.tileZMin.at(0, 0), c.zMin);
    EXPECT_EQ(g.tileZMax.at(0, 0), c.zMax);
    ASSERT_EQ(g.blockCount.at(0, 0), c.blocks);
    ASSERT_EQ(g.mbGD[0][0].size(), static_cast<std::size_t>(c.blocks));
    // The blocks below the top one take 250 cells each, and the top one gets the rest plus one
    // cell, which keeps the highest point inside the half-open box. From 1 to 300 the span is 299:
    // 250 cells, then 49 + 1 = 50.
    EXPECT_EQ(g.mbGD[0][0].back().nz, c.topCells);
    for (const Point& p : c.cloud) EXPECT_TRUE(tileHolds(g, 0, 0, p)) << p.z;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileElevationTest,
    ::testing::Values(
        // A single point or a flat surface still gets one block (no loss).
        ElevationCase{"OnePoint", {{5, 5, 3}}, 3.0, 3.0, 1, 1},
        ElevationCase{"FlatRoof", {{5, 5, 12}, {50, 60, 12}, {99, 1, 12}}, 12.0, 12.0, 1, 1},
        ElevationCase{"FlatAtZero", {{5, 5, 0}, {6, 6, 0}}, 0.0, 0.0, 1, 1},
        // tileZMax starts at 0: a tile below 0 reaches up to 0.
        ElevationCase{"AllNegative", {{5, 5, -40}, {6, 6, -30}}, -40.0, 0.0, 1, 41},
        // A span of exactly tileSize: one block of tileSize + voxelSize.
        ElevationCase{"SpanExactlyTileSize", {{5, 5, 10}, {6, 6, 260}}, 10.0, 260.0, 1, 251},
        ElevationCase{"TwoBlocks", {{5, 5, 1}, {6, 6, 300}}, 1.0, 300.0, 2, 50},
        ElevationCase{"ThreeBlocks", {{5, 5, -300}, {6, 6, 300}}, -300.0, 300.0, 3, 101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TileGridTest, UnusedTilesHaveNoRangeAndNoBlocks) {
    const MultiGD g = build({{10, 10, 5}, {10, 10, 7}}, 0, 600, 0, 600, 1.0);
    // 600 / 250 is 2.4, rounded up to three tiles an axis; both points fall into tile (0, 0).
    ASSERT_EQ(g.tilesX, 3);
    ASSERT_EQ(g.tilesY, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (i == 0 && j == 0) continue;
            EXPECT_EQ(g.tileUsed.at(i, j), 0);
            EXPECT_EQ(g.tileZMin.at(i, j), 0.0);
            EXPECT_EQ(g.tileZMax.at(i, j), 0.0);
            EXPECT_EQ(g.blockCount.at(i, j), 0);
            EXPECT_TRUE(g.mbGD[i][j].empty());
        }
}

TEST(TileGridTest, PointInTheFirstHalfCellCountsForItsOwnTile) {
    // voxelSize 2: tile 1 starts at edge 499, but the look-up from xMin would
    // put x = 499.5 in tile 0. Its elevation must shape the blocks of tile 1.
    const Point early{499.5, 5, 9};
    const MultiGD g = build({{10, 5, 1}, {600, 5, 1}, {600, 5, 2}, early}, 0, 601, 0, 10, 2.0);
    ASSERT_EQ(g.tilesX, 2);
    EXPECT_EQ(g.tileZMax.at(1, 0), 9.0);
    // The point counts for one tile alone: had it been added to tile 0 as well, this maximum would
    // be 9.
    EXPECT_EQ(g.tileZMax.at(0, 0), 1.0);
    EXPECT_TRUE(tileHolds(g, 1, 0, early));
}

TEST(TileGridTest, PointOutsideEveryTileFallsBackToTheClampedTile) {
    const MultiGD g = build({{10, 5, 1}, {-50, 5, 30}}, 0, 100, 0, 10, 1.0);
    ASSERT_EQ(g.tilesX, 1);
    EXPECT_EQ(g.tileZMax.at(0, 0), 30.0);
}

struct ExtentCase {
    const char* name;
    double x0, x1, y0, y1;
    int tilesX, tilesY;
};

class GridExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(GridExtentTest, EmptyOrInvertedExtentsGiveNoTiles) {
    const ExtentCase& c = GetParam();
    std::unique_ptr<Arrays> keep;
    // An inverted range gives its own axis no tiles and leaves the other as it is: x from 10 to 0
    // with y from 0 to 10 gives 0 by 1. The build still succeeds, with a single edge on the empty
    // axis.
    const MultiGD g = build({{1, 1, 1}}, c.x0, c.x1, c.y0, c.y1, 1.0, &keep);
    EXPECT_EQ(g.tilesX, c.tilesX);
    EXPECT_EQ(g.tilesY, c.tilesY);
    EXPECT_EQ(g.xEdges.size(), static_cast<std::size_t>(c.tilesX) + 1);
    EXPECT_EQ(codec::buildBlockList(g).size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GridExtentTest,
                         ::testing::Values(ExtentCase{"EmptyCloudBounds", 1e9, -1e9, 1e9, -1e9, 0, 0},
                                           ExtentCase{"InvertedX", 10, 0, 0, 10, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TileGridTest, TileTableTooLargeIsAnAllocationFailure) {
    // A tile is 250 * 1e-6 = 2.5e-4 wide, so 1e4 units need 4e7 tiles an axis, and the 1e9 units
    // of the second call 4e12.
    auto a = arraysOf({{1, 1, 1}});
    // 4e7 x 4e7 tiles: refused before any table is touched.
    EXPECT_EQ(codec::buildMultiGD(a->x, a->y, a->z, 1, 0, 1e4, 0, 1e4, 0, 1, 1e-6).status(),
              core::Status::noMemory);
    // More tiles along one axis than an int holds.
    EXPECT_EQ(codec::buildMultiGD(a->x, a->y, a->z, 1, 0, 1e9, 0, 1, 0, 1, 1e-6).status(),
              core::Status::noMemory);
}

TEST(TileGridTest, BuildTakesSixStamps) {
    // The stamp count is shared by the whole process, so stamps of earlier tests have to go first,
    // and those of this build afterwards.
    core::resetStamps();
    build({{1, 1, 1}}, 0, 10, 0, 10, 1.0);
    EXPECT_EQ(core::stampCount(), 6);
    core::resetStamps();
}

TEST(TileGridTest, ResetReleaseAndMove) {
    MultiGD g = build({{10, 10, 5}, {10, 10, 7}}, 0, 600, 0, 600, 1.0);
    g.name = "20011234";
    MultiGD moved(std::move(g));
    EXPECT_EQ(moved.tilesX, 3);
    EXPECT_EQ(moved.tileZMax.at(0, 0), 7.0);
    EXPECT_EQ(moved.blockCount.at(0, 0), 1);
    EXPECT_EQ(moved.name, "20011234");

    moved.reset();
    EXPECT_EQ(moved.tilesX, 0);
    EXPECT_EQ(moved.voxelSize, 0.0);
    EXPECT_STREQ(moved.version, "0000");
    EXPECT_TRUE(moved.mbGD.empty());
    EXPECT_TRUE(moved.xEdges.empty());
    EXPECT_EQ(moved.name, "20011234");  // kept
    moved.releaseBlocks();              // nothing left to release
    EXPECT_TRUE(moved.mbGD.empty());
}

TEST(BlockListTest, BlockOrderSkipsUnusedTilesAndCountsFromOne) {
    // Tile (0,0) three blocks, (1,1) one block, the others empty.
    const MultiGD g = build({{10, 10, -300}, {10, 10, 300}, {400, 400, 4}}, 0, 500, 0, 500, 1.0);
    const codec::BlockList list = codec::buildBlockList(g);
    // The blocks of a tile follow one another from the bottom up, so K runs fastest.
    EXPECT_EQ(list.I, (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(list.J, (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(list.K, (std::vector<int>{1, 2, 3, 1}));
    // A position in the list counts from 0 while I, J and K count from 1: position 1 holds (1, 1,
    // 2), which is mbGD[0][0][1].
    EXPECT_EQ(&codec::blockBox(g, list, 1), &g.mbGD[0][0][1]);
    EXPECT_EQ(&codec::blockBox(g, list, 3), &g.mbGD[1][1][0]);
}

// The tiles whose fitted spans hold a value: those of a test of every span,
// ascending, for values on and a hair around every span's ends, far beyond
// the grid and NaN, on grids of one to a few tiles.
TEST(TileSpansTest, FindGivesEveryTileWhoseSpanHoldsTheValue) {
    struct Axis {
        double min, max, voxel;
    };
    const Axis axes[] = {
        {512000.0, 513000.0, 3.0}, {0.0, 0.0, 3.0}, {-10.0, 2990.0, 0.3}, {4870000.0, 4870001.0, 0.03}};
    for (const Axis& a : axes) {
        const double tileSize = a.voxel * 250.0;
        const int tiles = codec::tileCountFor(a.max - a.min, tileSize).value();
        std::vector<double> edges(static_cast<std::size_t>(tiles) + 1);
        // The layout of a built grid: the first edge half a cell below the minimum, the last half
        // a cell above the maximum. For 512000 to 513000 with cells of 3 that is 511998.5,
        // 512748.5 and 513001.5, so the last tile is the narrower.
        for (int i = 0; i < tiles; ++i)
            edges[static_cast<std::size_t>(i)] = (a.min - a.voxel * 0.5) + i * tileSize;
        edges[static_cast<std::size_t>(tiles)] = a.voxel * 0.5 + a.max;
        const codec::TileSpans spans(edges, tiles, a.voxel, tileSize);
        std::vector<double> values{HUGE_VAL, -HUGE_VAL, std::nan(""), 1e300, -1e300};
        for (int t = 0; t < tiles; ++t)
            for (double v : {spans.lo(t), spans.hi(t), edges[static_cast<std::size_t>(t)]}) {
                double up = v, down = v;
                values.push_back(v);
                // Three representable steps to either side of a limit, where a look-up that
                // divides could round to the neighbouring tile.
                for (int u = 0; u < 3; ++u) {
                    values.push_back(up = std::nextafter(up, HUGE_VAL));
                    values.push_back(down = std::nextafter(down, -HUGE_VAL));
                }
                values.push_back(v + 0.4 * tileSize);
            }
        for (const double v : values) {
            std::vector<int> expected;
            // A NaN fails both comparisons, so no tile is expected for it.
            for (int t = 0; t < tiles; ++t)
                if (spans.lo(t) <= v && v < spans.hi(t)) expected.push_back(t);
            int out[3] = {-7, -7, -7};
            const int found = spans.find(v, out);
            EXPECT_EQ(std::vector<int>(out, out + found), expected) << a.min << " " << v;
            // The same tiles as bits, and a sole tile only where it is the one.
            const codec::TileSpans::Candidates near = spans.candidates();
            int first = 0;
            std::vector<int> bits;
            // Bit d stands for tile first + d: bits 011 with first = 4 mean tiles 4 and 5.
            for (unsigned held = near.holding(v, first), d = 0; d < 3; ++d)
                if ((held >> d & 1u) != 0) bits.push_back(first + static_cast<int>(d));
            EXPECT_EQ(bits, expected) << a.min << " " << v;
            // A negative answer is accepted even where exactly one tile holds the value; it merely
            // declines to decide.
            if (const int sole = near.sole(v); sole >= 0) {
                EXPECT_EQ(expected, std::vector<int>{sole}) << a.min << " " << v;
            }
        }
    }
    const codec::TileSpans none({}, 0, 3.0, 750.0);
    int out[3];
    EXPECT_EQ(none.find(1.0, out), 0);
    int first = 0;
    EXPECT_EQ(none.candidates().holding(1.0, first), 0u);
    EXPECT_EQ(none.candidates().sole(1.0), -1);
}

// The tile of every point as the grid's scan gives it: the one tile whose
// spans hold it, or a mark for none or several, as TileSpans::find tells;
// the tables are those of a scan without them. Points on and around the
// inner edges, beyond the grid, NaN and infinite.
TEST(TileGridTest, ScanGivesTheTileOfEveryPoint) {
    Cloud cloud;
    for (int k = 0; k < 400; ++k)
        cloud.push_back({512000.0 + 2.5 * k, 4870000.0 + 1.7 * (k % 300), 100.0 + 0.1 * (k % 37)});
    // The bounds come from the regular points alone. The odd ones are added later and scanned with
    // these same bounds, so that NaN and infinity cannot reach the edges.
    auto probe = arraysOf(cloud);
    const codec::MultiGD plain = gridFor(*probe, cloud, 1.0);
    ASSERT_GT(plain.tilesX, 1);
    ASSERT_GT(plain.tilesY, 0);
    for (std::size_t i = 1; i + 1 < plain.xEdges.size(); ++i) {
        const double e = plain.xEdges[i];
        for (double v : {e, std::nextafter(e, 0.0), std::nextafter(e, HUGE_VAL), e + 0.5, e + 2.9, e + 3.1})
            cloud.push_back({v, 4870000.0 + 3.0, 120.0});
    }
    const double nan = std::nan("");
    for (const auto& p : std::vector<std::array<double, 3>>{{nan, 4870010.0, 1.0},
                                                            {512010.0, nan, 2.0},
                                                            {512010.0, 4870010.0, nan},
                                                            {HUGE_VAL, 4870010.0, 3.0},
                                                            {512010.0, -HUGE_VAL, 4.0},
                                                            {-1e300, 4870010.0, 5.0},
                                                            {511000.0, 4869000.0, -7.0}})
        cloud.push_back({p[0], p[1], p[2]});
    auto a = arraysOf(cloud);
    const codec::MultiGD without =
        codec::buildMultiGD(a->x, a->y, a->z, a->count(), plain.xMin, plain.xMax, plain.yMin, plain.yMax,
                            plain.zMin, plain.zMax, plain.voxelSize)
            .value();
    codec::PointTiles tiles;
    tiles.of.assign(3, 7u);  // replaced
    const codec::MultiGD g =
        codec::buildMultiGD(a->x, a->y, a->z, a->count(), plain.xMin, plain.xMax, plain.yMin, plain.yMax,
                            plain.zMin, plain.zMax, plain.voxelSize, &tiles)
            .value();
    const long tableSize = static_cast<long>(g.tilesX) * g.tilesY;
    // Compared bit by bit: == would take -0.0 for 0.0 and would fail on two identical NaNs.
    for (const auto* t : {&g.tileZMax, &g.tileZMin})
        EXPECT_TRUE(std::equal(t->data(), t->data() + tableSize,
                               (t == &g.tileZMax ? without.tileZMax : without.tileZMin).data(),
                               [](double u, double w) { return std::memcmp(&u, &w, sizeof u) == 0; }));
    EXPECT_TRUE(std::equal(g.tileUsed.data(), g.tileUsed.data() + tableSize, without.tileUsed.data()));

    ASSERT_EQ(tiles.of.size(), cloud.size());
    const codec::TileSpans spansX(g.xEdges, g.tilesX, g.voxelSize, g.tileSize);
    const codec::TileSpans spansY(g.yEdges, g.tilesY, g.voxelSize, g.tileSize);
    int marks = 0;
    for (int p = 0; p < a->count(); ++p) {
        int is[3], js[3];
        const int ni = spansX.find(a->x.getVal(p), is), nj = spansY.find(a->y.getVal(p), js);
        // No tile on one axis outweighs several on the other, hence the order of the tests below;
        // an index needs exactly one tile on both.
        std::uint32_t expected = codec::PointTiles::kSeveralTiles;
        if (ni == 0 || nj == 0) {
            expected = codec::PointTiles::kNoTile;
        } else if (ni == 1 && nj == 1) {
            expected = static_cast<std::uint32_t>(g.tileIndex(is[0], js[0]));
        }
        marks += expected >= codec::PointTiles::kNoTile ? 1 : 0;
        EXPECT_EQ(tiles.of[static_cast<std::size_t>(p)], expected) << p;
    }
    // Six of the seven odd points lie outside in x or y; the one with a NaN elevation still has
    // its tile. At least four more marks must therefore come from points near an edge, which shows
    // that those cases are reached.
    EXPECT_GE(marks, 10);

    // A grid of no tiles gives none.
    EXPECT_EQ(codec::buildMultiGD(a->x, a->y, a->z, a->count(), 1e9, -1e9, 1e9, -1e9, 1e9, -1e9, 3.0, &tiles)
                  .value()
                  .tilesX,
              0);
    // The entries of the scan before must not survive.
    EXPECT_TRUE(tiles.of.empty());
}

}  // namespace
}  // namespace quillet::test
