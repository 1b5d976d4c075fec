// The codec's promise, through the path the pipelines take (grid, descriptor
// file, bins, sparse blocks, block files, and back): every input point's
// sub-cell centre is among the decoded points, and every decoded point is the
// centre of a sub-cell that held an input point, at most r / 2 away per axis.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "codec/block_list.h"
#include "codec/grid_files.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "codec_fixtures.h"
#include "io/point_cloud.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Compresses the arrays into block files and decompresses them again.
Cloud roundTrip(Arrays& a, double min_x, double max_x, double min_y, double max_y, double min_z, double max_z,
                double r) {
    TempDir dir;
    {
        codec::MultiGD grid = codec::buildMultiGD(a.x, a.y, a.z, a.count(), std::floor(min_x),
                                                  std::ceil(max_x), std::floor(min_y), std::ceil(max_y),
                                                  std::floor(min_z), std::ceil(max_z), 3.0 * r)
                                  .value();
        grid.name = "20010001";
        EXPECT_TRUE(codec::writeMultiGDdata(grid, dir.file("g.gd")));
        const codec::BlockList blocks = codec::buildBlockList(grid);
        const codec::PointBins bins = codec::binPoints(a.x, a.y, a.z, a.count(), grid, blocks);
        for (int b = 0; b < blocks.size(); ++b) {
            const codec::GridBox& box = codec::blockBox(grid, blocks, b);
            const codec::SparseCells cells =
                codec::encodeBlockSparse(a.x, a.y, a.z, bins.pointsOf(b), bins.countOf(b), box).value();
            EXPECT_TRUE(codec::writeBlockDataSparse(dir.file(std::to_string(b) + ".dat"), cells, box));
        }
    }
    codec::MultiGD grid;
    EXPECT_EQ(core::code(codec::readMultiGDdata(dir.file("g.gd"), grid, "2001").status()), 0);
    const codec::BlockList blocks = codec::buildBlockList(grid);
    DoubleArray1Doffset x(2000000), y(2000000), z(2000000);
    x.setOffset(grid.xMin);
    y.setOffset(grid.yMin);
    int count = 0;
    for (int b = 0; b < blocks.size(); ++b) {
        codec::SparseCells cells;
        const codec::GridBox& box = codec::blockBox(grid, blocks, b);
        EXPECT_TRUE(codec::readBlockDataSparse(dir.file(std::to_string(b) + ".dat"), box, cells));
        EXPECT_TRUE(codec::decodeBlockSparse(x, y, z, cells, box, count));
    }
    return fromArrays(x, y, z, count);
}

// Neighbouring tiles' boxes can overlap by one cell (a box of 251 cells), and
// a point there is encoded by the blocks of both tiles, each on its own
// elevation lattice: it comes back twice, both times within r / 2. The
// promise allows that; the twins must stay rare.
void expectPromise(Arrays& a, const Bounds& b, double r, double tol) {
    const Cloud input = fromArrays(a.x, a.y, a.z, a.count());
    const Cloud output = roundTrip(a, b.min_x, b.max_x, b.min_y, b.max_y, b.min_z, b.max_z, r);
    const PromiseReport report = checkPromise(input, output, r, tol);
    EXPECT_EQ(report.inputWithoutNeighbour, 0u) << report.describe();
    EXPECT_EQ(report.outputWithoutSource, 0u) << report.describe();
    EXPECT_LE(report.duplicateOutputs * 100, output.size() + 100) << report.describe();
    EXPECT_LE(output.size(), input.size() + report.duplicateOutputs);
}

struct GeneratedCase {
    const char* name;
    Cloud (*make)();
    double r;
};

Cloud rollingGround() { return syntheticCloud(40000, 300000.0, 5000000.0, 400.0, 3); }

Cloud onePoint() { return {{1000.25, 2000.75, 12.5}}; }

Cloud flatLake() {
    Cloud c = syntheticCloud(5000, 10.0, 10.0, 900.0, 4);
    for (Point& p : c) p.z = 95.5;
    return c;
}

// Points in the first half cell of every tile (by the edges), higher than
// the rest of their tile: the case the look-up from the minimum gets wrong.
Cloud tileStarts() {
    Cloud c = syntheticCloud(5000, 0.0, 0.0, 700.0, 5);
    for (int k = 1; k < 10; ++k) {
        const double edge = -0.15 + k * 75.0;  // r = 0.1: first half cells of tiles
        c.push_back({edge + 0.01, 350.0, 140.0});
        c.push_back({350.0, edge + 0.01, 60.0});
        c.push_back({edge + 0.001, edge + 0.001, 130.0});
    }
    return c;
}

Cloud belowZero() {
    Cloud c = syntheticCloud(5000, -500.0, -800.0, 300.0, 6);
    for (Point& p : c) p.z -= 300.0;
    return c;
}

// Elevations spanning several blocks, and points on the bounds themselves.
Cloud tallAndOnBounds() {
    Cloud c = syntheticCloud(5000, 0.0, 0.0, 200.0, 7);
    c.push_back({0.0, 0.0, 0.0});
    c.push_back({200.0, 200.0, 900.0});
    c.push_back({100.0, 200.0, 450.0});
    return c;
}

class GeneratedNoLossTest : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedNoLossTest, EveryPointComesBack) {
    const GeneratedCase& c = GetParam();
    const Cloud cloud = c.make();
    auto a = arraysOf(cloud);
    expectPromise(*a, boundsOf(cloud), c.r, 1e-3 * c.r + 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratedNoLossTest,
                         ::testing::Values(GeneratedCase{"Ground_1_0", rollingGround, 1.0},
                                           GeneratedCase{"Ground_0_5", rollingGround, 0.5},
                                           GeneratedCase{"Ground_0_1", rollingGround, 0.1},
                                           GeneratedCase{"OnePoint", onePoint, 0.5},
                                           GeneratedCase{"FlatLake", flatLake, 1.0},
                                           GeneratedCase{"TileStarts_0_1", tileStarts, 0.1},
                                           GeneratedCase{"TileStarts_0_5", tileStarts, 0.5},
                                           GeneratedCase{"BelowZero", belowZero, 0.3},
                                           GeneratedCase{"TallAndOnBounds", tallAndOnBounds, 0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SampleCase {
    const char* file;
    double r;
};

class SampleNoLossTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleNoLossTest, EveryPointComesBack) {
    QZ_REQUIRE_SAMPLES();
    const SampleCase& c = GetParam();
    Arrays a;
    Bounds b{};
    Outlets quiet;
    ASSERT_EQ(io::readLasPointCloud(a.x, a.y, a.z, b.min_x, b.max_x, b.min_y, b.max_y, b.min_z, b.max_z,
                                    samplePath(c.file)),
              0);
    expectPromise(a, b, c.r, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleNoLossTest,
                         ::testing::Values(SampleCase{"simple.las", 1.0}, SampleCase{"simple.las", 0.1},
                                           SampleCase{"autzen_trim.las", 1.0},
                                           SampleCase{"autzen_trim.las", 0.1},
                                           SampleCase{"sample_c.las", 0.5}, SampleCase{"hextest.las", 1.0},
                                           SampleCase{"vegetation_1_3.las", 0.1},
                                           SampleCase{"permutation_1.2_3.las", 1.0},
                                           SampleCase{"no_points.las", 1.0}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.')) + "_r" + std::to_string(info.index);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace quillet::test
