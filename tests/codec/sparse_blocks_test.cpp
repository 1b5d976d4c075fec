// The sparse path against the straightforward one, byte for byte: encoding,
// block files, reading (also of damaged files), decoding and binning.
#include "codec/sparse_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "codec/block_encoding.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "codec_fixtures.h"
#include "core/parallel.h"
#include "support/reference_coder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using codec::GridBox;
using codec::SparseCells;
using reference::IntArray3D;
using Bytes = std::vector<std::uint8_t>;

// A box given by its low corner, its number of cells on each axis and the cell edge v, so it spans
// nx * v in x.
struct BoxCase {
    double x0, y0, z0;
    int nx, ny, nz;
    double v;
    int points = 20000;  // few for the rows of a box: encoded by sorting
};

// A box as the grid makes them (setBox over [lo, lo + n v]), nudged so that
// some come out with 251 cells.
GridBox makeBox(const BoxCase& c, bool nudge) {
    GridBox box;
    // Only x and z are stretched. The 1e-9 is not lost even at x near 512345, where neighbouring
    // doubles lie about 6e-11 apart, so the range no longer fits nx cells and one more is needed.
    const double e = nudge ? 1e-9 : 0.0;
    codec::setBox(box, c.x0, c.x0 + c.nx * c.v + e, c.y0, c.y0 + c.ny * c.v, c.z0, c.z0 + c.nz * c.v + e,
                  c.v);
    return box;
}

// Random points around the box, and many exactly on its faces, node planes
// and edges, or a hair below them.
std::unique_ptr<Arrays> pointsFor(const GridBox& box, int n, unsigned seed) {
    std::mt19937 rng(seed);
    // Reaches 2% past the box on both sides, so some points lie outside and the encoders must
    // leave them out. For 250 cells that is up to 5 cells beyond each face.
    std::uniform_real_distribution<double> u(-0.02, 1.02);
    std::uniform_int_distribution<int> pick(0, 5);
    auto a = std::make_unique<Arrays>();
    a->x.initialize(n);
    a->y.initialize(n);
    a->z.initialize(n);
    a->x.setOffset(std::floor(box.x0));
    a->y.setOffset(std::floor(box.y0));
    a->z.setOffset(0.0);
    // Turns one draw into a coordinate on an axis that starts at lo with cells of size d. Of the
    // six picks, three fall through to the default, so about half of the coordinates lie anywhere
    // and the rest sit on or just below a plane, where a rounding difference between the two
    // encoders would show.
    const auto coordinate = [&](double lo, double d, int cells) {
        const double t = u(rng);
        // The node nearest to the drawn place. It may lie outside the box: with 250 cells it
        // ranges from -5 to 255.
        const int node = static_cast<int>(std::lround(t * cells));
        const double onNode = static_cast<double>(node) * d + lo;
        switch (pick(rng)) {
            case 0:
                return onNode;  // on a face or node plane
            case 1:
                // Aims at -1e300 and not at 0, so that the step goes down for negative coordinates
                // as well.
                return std::nextafter(onNode, -1e300);  // a hair below it
            case 2:
                // The remainder 0, 1 or 2 gives the node plane itself or one of the two planes
                // that cut the cell into thirds.
                return onNode + d / 3.0 * (rng() % 3);  // on a sub-cell plane
            default:
                return lo + t * cells * d;  // anywhere
        }
    };
    for (int p = 0; p < n; ++p) {
        // The axes draw from the same generator in turn, so changing the order of these calls, or
        // the draws inside the lambda, changes all later points.
        a->x.setVal(p, coordinate(box.x0, box.dx, box.nx));
        a->y.setVal(p, coordinate(box.y0, box.dy, box.ny));
        a->z.setVal(p, coordinate(box.z0, box.dz, box.nz));
    }
    return a;
}

// The indices 0 to n - 1. Handing these to the sparse encoder gives it the whole cloud, points
// outside the box included, just as the reference encoder sees it.
std::vector<std::uint32_t> allPoints(int n) {
    std::vector<std::uint32_t> v(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) v[static_cast<std::size_t>(p)] = static_cast<std::uint32_t>(p);
    return v;
}

// Sparse cells straight from a dense array, every non-zero cell in file order.
SparseCells sparseOf(const IntArray3D& cells) {
    SparseCells s;
    // The place of a cell in file order, x running fastest, then y, then z. It advances for empty
    // cells too: in a 5 x 4 x 3 array the cell (1, 2, 1) has 1 + 5 * (2 + 4 * 1) = 31. The indices
    // therefore come out ascending, and negative masks are kept because only zero counts as empty.
    std::uint32_t f = 0;
    for (int iz = 0; iz < cells.nk(); ++iz)
        for (int iy = 0; iy < cells.nj(); ++iy)
            for (int ix = 0; ix < cells.ni(); ++ix, ++f)
                if (cells.at(ix, iy, iz) != 0) {
                    s.index.push_back(f);
                    s.mask.push_back(cells.at(ix, iy, iz));
                }
    return s;
}

// What one decoder run writes to: arrays with room for 2000000 points, the running count and the
// result. Each decoder gets its own, built with the same offsets and start, so that the two can be
// compared afterwards.
struct Decoded {
    DoubleArray1Doffset x{2000000}, y{2000000}, z{2000000};
    // Goes in as the place where decoding starts writing and comes out as the number of points
    // held, so a start above 0 acts as if earlier blocks had been decoded.
    int count = 0;
    bool ok = true;
    Decoded(double ox, double oy, int start) : count(start) {
        x.setOffset(ox);
        y.setOffset(oy);
    }
};

// Checks result, count and room before the bytes, since comparing memory makes sense only when
// both hold the same number of points. A failed ASSERT leaves this helper but not the test that
// called it.
void expectSameOutput(const Decoded& a, const Decoded& b) {
    ASSERT_EQ(a.ok, b.ok);
    ASSERT_EQ(a.count, b.count);
    ASSERT_EQ(a.x.getSize(), b.x.getSize());
    ASSERT_EQ(a.z.getSize(), b.z.getSize());
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(a.count);
    // Compares the stored floats bit for bit, which is stricter than ==: 0.0 and -0.0 would count
    // as different.
    EXPECT_EQ(std::memcmp(a.x.data(), b.x.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(a.y.data(), b.y.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(a.z.data(), b.z.data(), bytes), 0);
}

class SparseEquivalenceTest : public ::testing::TestWithParam<BoxCase> {};

// Runs the same points through both paths stage by stage, each stage checked against the dense one
// before the next builds on it: cells, file bytes, cells read back, decoded points. It does so
// once for the plain box and once for the nudged one.
TEST_P(SparseEquivalenceTest, EncodeWriteReadDecodeMatchTheDensePath) {
    const BoxCase& c = GetParam();
    TempDir dir;
    for (bool nudge : {false, true}) {
        const GridBox box = makeBox(c, nudge);
        if (nudge) {
            ASSERT_EQ(box.nx, c.nx + 1);  // 251 cells where a box has 250
        }
        const int n = c.points;
        // The seed depends on the box and the nudge, so runs differ but repeat exactly. For 250 x
        // 250 x 250 cells it is 1750 + 750 + 250 = 2750, and 2751 when nudged.
        auto a = pointsFor(box, n, static_cast<unsigned>(c.nx * 7 + c.ny * 3 + c.nz + (nudge ? 1 : 0)));

        IntArray3D dense;
        reference::encodeBlock(a->x, a->y, a->z, box, dense);
        const std::vector<std::uint32_t> points = allPoints(n);
        const SparseCells sparse =
            codec::encodeBlockSparse(a->x, a->y, a->z, points.data(), points.size(), box).value();
        // Two empty results would match in all that follows and prove nothing.
        ASSERT_GT(sparse.size(), 0u);

        ASSERT_TRUE(reference::writeBlockData(dir.file("dense.dat"), dense, box));
        ASSERT_TRUE(codec::writeBlockDataSparse(dir.file("sparse.dat"), sparse, box));
        const Bytes denseBytes = readBytes(dir.file("dense.dat"));
        ASSERT_EQ(denseBytes, readBytes(dir.file("sparse.dat"))) << "nx " << box.nx << " nudge " << nudge;
        // The same block as items in memory. An item is four bytes, so the item count is checked
        // against the file size before the bytes are compared.
        std::vector<std::int32_t> items;
        ASSERT_TRUE(codec::appendBlockItems(sparse, box, items));
        ASSERT_EQ(items.size() * 4, denseBytes.size());
        EXPECT_EQ(std::memcmp(items.data(), denseBytes.data(), denseBytes.size()), 0);
        // The shortest way, from points to file bytes in one call, must agree with the way through
        // cells and a file.
        const std::vector<unsigned char> file =
            codec::encodeBlockFile(a->x, a->y, a->z, points.data(), points.size(), box).value();
        EXPECT_TRUE(file.size() == denseBytes.size() &&
                    std::memcmp(file.data(), denseBytes.data(), file.size()) == 0);

        IntArray3D denseBack;
        // The dense array has one layer more than the box has cells on each axis, and it must have
        // its shape before the reader fills it.
        denseBack.initialize(box.nx + 1, box.ny + 1, box.nz + 1);
        ASSERT_TRUE(reference::readBlockData(dir.file("dense.dat"), box, denseBack));
        SparseCells sparseBack;
        // Both readers take the file of the dense path. Getting back exactly the cells that were
        // encoded shows that writing and reading lose nothing.
        ASSERT_TRUE(codec::readBlockDataSparse(dir.file("dense.dat"), box, sparseBack));
        EXPECT_EQ(sparseBack.index, sparse.index);
        EXPECT_EQ(sparseBack.mask, sparse.mask);

        // Decode near the end of the arrays' room, so that both grow.
        Decoded fromDense(box.x0, box.y0, 2000000 - 27), fromSparse(box.x0, box.y0, 2000000 - 27);
        fromDense.ok =
            reference::decodeBlock(fromDense.x, fromDense.y, fromDense.z, denseBack, box, fromDense.count);
        fromSparse.ok = codec::decodeBlockSparse(fromSparse.x, fromSparse.y, fromSparse.z, sparseBack, box,
                                                 fromSparse.count);
        expectSameOutput(fromDense, fromSparse);
        // Twice the starting room: the array did grow, and the points compared above include those
        // written around the growth.
        EXPECT_EQ(fromDense.x.getSize(), 4000000);
    }
}

// The last three boxes repeat the first, third and fourth with fewer points than ny * nz rows:
// 2000 and 1000 points for 62500 rows, 150 for 500. The test names come from the index, Box0 to
// Box8, so inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(Boxes, SparseEquivalenceTest,
                         ::testing::Values(BoxCase{0.0, 0.0, 0.0, 250, 250, 250, 3.0},
                                           BoxCase{512345.25, 4876543.5, 101.3, 250, 250, 34, 0.3},
                                           BoxCase{-1.5, -1.5, -20.25, 52, 250, 250, 1.5},
                                           BoxCase{-733.0, 12.0, 0.5, 3, 2, 250, 0.03},
                                           BoxCase{1000.0, 2000.0, 50.0, 1, 1, 1, 3.0},
                                           BoxCase{-0.75, 300.1, 1.1, 250, 7, 250, 0.75},
                                           BoxCase{0.0, 0.0, 0.0, 250, 250, 250, 3.0, 2000},
                                           BoxCase{-1.5, -1.5, -20.25, 52, 250, 250, 1.5, 1000},
                                           BoxCase{-733.0, 12.0, 0.5, 3, 2, 250, 0.03, 150}),
                         [](const auto& info) { return "Box" + std::to_string(info.index); });

TEST(SparseEquivalenceTest, DecoderMatchesOnArbitraryMasks) {
    // Negative masks, unused high bits and the extra layer: all skipped alike.
    const GridBox box = boxAt(10.0, 20.0, 30.0, 9, 8, 7, 0.6);
    // The masks are drawn directly and not encoded from points, so they include values that no
    // cloud needs to produce.
    std::mt19937 rng(5);
    IntArray3D cells;
    cells.initialize(10, 9, 8);
    for (int n = 0; n < 10 * 9 * 8; ++n) {
        // Four kinds of cell, equally likely: empty, only the low 27 bits (one for each of the 3 x
        // 3 x 3 sub-cells), any 32 bits, and the top bit forced on, which makes the mask negative.
        switch (rng() % 4) {
            case 0:
                cells.data()[n] = 0;
                break;
            case 1:
                cells.data()[n] = static_cast<std::int32_t>(rng() & 0x7FFFFFF);
                break;
            case 2:
                cells.data()[n] = static_cast<std::int32_t>(rng());
                break;
            default:
                cells.data()[n] = static_cast<std::int32_t>(rng() | 0x80000000u);
                break;
        }
    }
    // Starts in an empty array, and then with 28 and 27 places left. A full cell yields 27 points,
    // so the last two sit on either side of the limit where a check for room that is off by one
    // would show.
    for (int start : {0, 2000000 - 28, 2000000 - 27}) {
        Decoded dense(10.0, 20.0, start), sparse(10.0, 20.0, start);
        dense.ok = reference::decodeBlock(dense.x, dense.y, dense.z, cells, box, dense.count);
        sparse.ok =
            codec::decodeBlockSparse(sparse.x, sparse.y, sparse.z, sparseOf(cells), box, sparse.count);
        expectSameOutput(dense, sparse);
    }
}

TEST(SparseEquivalenceTest, DecoderMatchesOnWideBlocksWithFewCells) {
    // Many more columns than occupied cells: the decoder sorts the cells.
    const GridBox box = boxAt(-10.0, 5.0, 0.0, 3000, 40, 3, 0.3);
    std::mt19937 rng(9);
    IntArray3D cells;
    cells.initialize(3001, 41, 4);
    // Two draws may hit the same cell, and the later mask then replaces the earlier one. C++ does
    // not fix the order in which the arguments draw, so the positions may differ between
    // compilers, but both decoders still get the same cells.
    for (int n = 0; n < 300; ++n)
        cells.at(static_cast<int>(rng() % 3001), static_cast<int>(rng() % 41), static_cast<int>(rng() % 4)) =
            static_cast<std::int32_t>(rng() & 0x7FFFFFF);
    Decoded dense(-10.0, 5.0, 0), sparse(-10.0, 5.0, 0);
    dense.ok = reference::decodeBlock(dense.x, dense.y, dense.z, cells, box, dense.count);
    sparse.ok = codec::decodeBlockSparse(sparse.x, sparse.y, sparse.z, sparseOf(cells), box, sparse.count);
    // Makes sure that enough points were decoded for the comparison to mean something.
    EXPECT_GT(dense.count, 1000);
    expectSameOutput(dense, sparse);
}

// The test does not say which files are good. It asks that the sparse reader accept, reject and
// report exactly as the dense one does, and that both end up with the same cells.
TEST(SparseEquivalenceTest, ReadersAgreeOnDamagedFiles) {
    TempDir dir;
    const GridBox box = boxAt(0.0, 0.0, 0.0, 4, 3, 2, 3.0);  // 5 x 4 x 3 = 60 cells
    // The lists play around the 60 cells of the box: nothing at all, items that come to exactly
    // 60, a -100 that goes past the end, and items left over after -60. The value -2147483647 - 1
    // is the smallest 32-bit integer, whose negation does not fit; it is written so because
    // 2147483648 is too large for an int.
    const std::vector<std::vector<std::int32_t>> files = {{},
                                                          {-60},
                                                          {-59, 7, 0},
                                                          {-59, 7},
                                                          {5, -100},
                                                          {-10, 0, 3},
                                                          {-2147483647 - 1},
                                                          {1, 2, 3},
                                                          {-30, 9, -29, 1, 1},
                                                          {-60, 5, 5, 5}};
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string path = dir.file("b" + std::to_string(f) + ".dat");
        Bytes bytes(files[f].size() * 4);
        // An empty vector may give a null pointer, which memcpy must not be handed even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(bytes.data(), files[f].data(), bytes.size());
        writeBytes(path, bytes);

        // Catches what the readers print. It is cleared between the two reads, so that the second
        // text holds only the sparse reader's output.
        Outlets denseOut;
        IntArray3D dense;
        dense.initialize(5, 4, 3);
        const bool denseOk = reference::readBlockData(path, box, dense);
        const std::string denseLine = denseOut.out();
        denseOut.clear();
        SparseCells sparse;
        const bool sparseOk = codec::readBlockDataSparse(path, box, sparse);
        EXPECT_EQ(denseOk, sparseOk) << f;
        EXPECT_EQ(denseLine, denseOut.out()) << f;
        // Compared whether or not the read succeeded, so after a failure the cells taken in before
        // the bad item must agree too.
        const SparseCells expected = sparseOf(dense);
        EXPECT_EQ(sparse.index, expected.index) << f;
        EXPECT_EQ(sparse.mask, expected.mask) << f;

        SparseCells fromMemory;
        // The reader from memory takes the size in items, not in bytes, and must reach the same
        // verdict as the file readers.
        EXPECT_EQ(codec::readBlockItemsSparse(files[f].data(), files[f].size(), box, fromMemory), denseOk)
            << f;
        EXPECT_EQ(fromMemory.index, expected.index) << f;
    }
    // Holds back the messages of the two failures below, a missing file and a folder that does not
    // exist.
    Outlets quiet;
    SparseCells none;
    EXPECT_FALSE(codec::readBlockDataSparse(dir.file("missing.dat"), box, none));
    EXPECT_FALSE(codec::writeBlockDataSparse(dir.file("no/such/x.dat"), none, box));
}

// Binning: every block gets exactly the points its box holds, and encoding
// from the bins gives the bytes of encoding from the whole cloud.
class BinningTest : public ::testing::TestWithParam<double> {};

TEST_P(BinningTest, BinsHoldExactlyTheBoxesPointsAndEncodeTheSame) {
    const double r = GetParam();
    // About 2 x 2 tiles at every resolution, and a tower three blocks high.
    const double tile = 750.0 * r;
    Cloud cloud = syntheticCloud(30000, 512000.0, 4870000.0, 1.6 * tile, 11);
    cloud.push_back({512010.0, 4870010.0, 100.0 + 2.2 * tile});
    // Points on inner tile edges, in the first half cell of tiles, and a hair
    // below the edges.
    auto first = arraysOf(cloud);
    // A first grid, built only to learn where the tile edges fall. Points are then placed on those
    // edges, and the arrays and the grid are built again from the larger cloud.
    const codec::MultiGD probe = gridFor(*first, cloud, r);
    // Skips the first and the last edge, so only edges shared by two tiles get points.
    for (std::size_t i = 1; i + 1 < probe.xEdges.size(); ++i)
        for (std::size_t j = 1; j + 1 < probe.yEdges.size(); ++j) {
            const double e = probe.xEdges[i], f = probe.yEdges[j];
            cloud.push_back({e, f, 101.0});
            cloud.push_back({e + 0.2 * r, f + 0.7 * r, 99.0});
            // Stepping towards 0 is a step down here, because the edges lie at large positive
            // coordinates.
            cloud.push_back({std::nextafter(e, 0.0), std::nextafter(f, 0.0), 104.0});
        }
    auto a = arraysOf(cloud);
    const codec::MultiGD g = gridFor(*a, cloud, r);
    const codec::BlockList list = codec::buildBlockList(g);
    ASSERT_GT(list.size(), 5);
    // If the added points had moved the grid, they would no longer lie on its edges and the hard
    // cases would be lost.
    ASSERT_EQ(g.xEdges, probe.xEdges);
    const codec::PointBins bins = codec::binPoints(a->x, a->y, a->z, a->count(), g, list);
    ASSERT_EQ(bins.blocks(), list.size());
    // Eight bytes a point is the space of two 32-bit numbers, a bound that must hold although
    // points in overlapping boxes are listed more than once.
    EXPECT_LT(bins.bytes(), static_cast<std::size_t>(a->count()) * 8);
    const codec::CellBins cellBins = codec::binCells(a->x, a->y, a->z, a->count(), g, list);
    ASSERT_EQ(cellBins.blocks(), list.size());
    EXPECT_LT(cellBins.bytes(), static_cast<std::size_t>(a->count()) * 8);

    // The tiles of the grid's scan give the same bins; they are taken. Tiles
    // of other points (too few) are not used.
    {
        const Bounds bounds = boundsOf(cloud);
        // Builds the grid again from the same bounds and cell size, this time also recording the
        // tile of each point in tiles. The result must have the edges of g, or the tiles would
        // belong to another grid.
        const auto scanned = [&](codec::PointTiles& tiles) {
            return codec::buildMultiGD(a->x, a->y, a->z, a->count(), std::floor(bounds.min_x),
                                       std::ceil(bounds.max_x), std::floor(bounds.min_y),
                                       std::ceil(bounds.max_y), std::floor(bounds.min_z),
                                       std::ceil(bounds.max_z), 3.0 * r, &tiles)
                .value();
        };
        // Two sets are needed because binning empties the one it is given, as the checks after
        // each call show.
        codec::PointTiles tiles, more;
        const codec::MultiGD withTiles = scanned(tiles);
        (void)scanned(more);
        ASSERT_EQ(withTiles.xEdges, g.xEdges);
        ASSERT_EQ(tiles.of.size(), cloud.size());
        const codec::CellBins fromTiles = codec::binCells(a->x, a->y, a->z, a->count(), g, list, &tiles);
        EXPECT_TRUE(tiles.of.empty());
        // One entry fewer than there are points. The bins must still come out right, and the set
        // is emptied all the same.
        more.of.pop_back();
        const codec::PointBins pointsFromTiles =
            codec::binPoints(a->x, a->y, a->z, a->count(), g, list, &more);
        EXPECT_TRUE(more.of.empty());
        for (int b = 0; b < list.size(); ++b) {
            // The counts must agree first, since the comparison that follows walks raw pointers
            // for that many entries.
            ASSERT_EQ(fromTiles.countOf(b), cellBins.countOf(b)) << "block " << b;
            EXPECT_TRUE(std::equal(fromTiles.entriesOf(b), fromTiles.entriesOf(b) + fromTiles.countOf(b),
                                   cellBins.entriesOf(b)))
                << "block " << b;
            ASSERT_EQ(pointsFromTiles.countOf(b), bins.countOf(b)) << "block " << b;
            EXPECT_TRUE(std::equal(pointsFromTiles.pointsOf(b), pointsFromTiles.pointsOf(b) + bins.countOf(b),
                                   bins.pointsOf(b)))
                << "block " << b;
        }
        (void)scanned(more);
        // The scan just before has filled the set again, this time with an entry for each point,
        // so this call covers binning points with a matching set.
        const codec::PointBins points2 = codec::binPoints(a->x, a->y, a->z, a->count(), g, list, &more);
        for (int b = 0; b < list.size(); ++b)
            EXPECT_TRUE(
                std::equal(points2.pointsOf(b), points2.pointsOf(b) + bins.countOf(b), bins.pointsOf(b)))
                << "block " << b;
    }

    TempDir dir;
    std::size_t binned = 0;
    for (int b = 0; b < list.size(); ++b) {
        const GridBox& box = codec::blockBox(g, list, b);
        // Found by testing each point of the cloud against the box. The indices ascend, so the
        // comparison below also demands that the bins keep cloud order.
        std::vector<std::uint32_t> expected;
        for (int p = 0; p < a->count(); ++p)
            if (codec::cell_math::inBox(box, a->x.getVal(p), a->y.getVal(p), a->z.getVal(p)))
                expected.push_back(static_cast<std::uint32_t>(p));
        const std::vector<std::uint32_t> got(bins.pointsOf(b), bins.pointsOf(b) + bins.countOf(b));
        ASSERT_EQ(got, expected) << "block " << b;
        binned += got.size();

        IntArray3D dense;
        // The reference goes through the whole cloud while the sparse encoder sees only the binned
        // points, so a point missing from the bins would change the bytes.
        reference::encodeBlock(a->x, a->y, a->z, box, dense);
        ASSERT_TRUE(reference::writeBlockData(dir.file("d.dat"), dense, box));
        const SparseCells sparse =
            codec::encodeBlockSparse(a->x, a->y, a->z, bins.pointsOf(b), bins.countOf(b), box).value();
        ASSERT_TRUE(codec::writeBlockDataSparse(dir.file("s.dat"), sparse, box));
        ASSERT_EQ(readBytes(dir.file("d.dat")), readBytes(dir.file("s.dat"))) << "block " << b;

        // The cells binned: every box the grid makes has keys, and they
        // encode to the same cells and bytes.
        EXPECT_TRUE(cellBins.keyed(b)) << "block " << b;
        ASSERT_EQ(cellBins.countOf(b), bins.countOf(b)) << "block " << b;
        const SparseCells fromKeys = codec::encodeBinnedBlock(a->x, a->y, a->z, cellBins, b, box).value();
        EXPECT_EQ(fromKeys.index, sparse.index) << "block " << b;
        EXPECT_EQ(fromKeys.mask, sparse.mask) << "block " << b;
        EXPECT_EQ(codec::encodeBinnedBlockFile(a->x, a->y, a->z, cellBins, b, box).value(),
                  readBytes(dir.file("s.dat")))
            << "block " << b;
    }
    // At least and not exactly, because a point where boxes overlap is counted once for each block
    // that holds it.
    EXPECT_GE(binned, cloud.size());  // every point in at least one block
}

// A block of more points than one chunk is encoded from its keys on several
// threads, and from its points, to the same cells, and to the cells and the
// block file that one thread makes: on a wide tile (rows of slots) and on a
// small one of many points a cell (tables of masks).
TEST(BinningTest, ALargeBlockEncodesTheSameFromItsCells) {
    struct Case {
        double extent;
        std::int64_t pointsPerCell;  // the most of a block, at least
    };
    // Cells are 3.0 wide here, so the same 600000 points spread over about 200 x 200 cells in plan
    // in the first case and crowd into about 20 x 20 in the second.
    for (const Case c : {Case{600.0, 0}, Case{60.0, 2}}) {
        SCOPED_TRACE(c.extent);
        const Cloud cloud = syntheticCloud(600000, 512000.0, 4870000.0, c.extent, 5);
        auto a = arraysOf(cloud);
        const codec::MultiGD g = gridFor(*a, cloud, 1.0);
        const codec::BlockList list = codec::buildBlockList(g);
        const codec::PointBins bins = codec::binPoints(a->x, a->y, a->z, a->count(), g, list);
        const codec::CellBins cellBins = codec::binCells(a->x, a->y, a->z, a->count(), g, list);
        std::size_t largest = 0;
        std::int64_t densest = 0;
        for (int b = 0; b < list.size(); ++b) {
            const GridBox& box = codec::blockBox(g, list, b);
            const auto count = cellBins.countOf(b);
            largest = std::max(largest, count);
            // Points per cell, rounded down and counting the extra layer on each axis, so a 2
            // means at least two points a cell on average.
            densest = std::max<std::int64_t>(densest, static_cast<std::int64_t>(count) /
                                                          ((box.nx + 1LL) * (box.ny + 1LL) * (box.nz + 1LL)));
            const SparseCells sparse =
                codec::encodeBlockSparse(a->x, a->y, a->z, bins.pointsOf(b), bins.countOf(b), box).value();
            const SparseCells fromKeys = codec::encodeBinnedBlock(a->x, a->y, a->z, cellBins, b, box).value();
            EXPECT_EQ(fromKeys.index, sparse.index) << "block " << b;
            EXPECT_EQ(fromKeys.mask, sparse.mask) << "block " << b;
            const std::vector<unsigned char> file =
                codec::encodeBinnedBlockFile(a->x, a->y, a->z, cellBins, b, box).value();

            // Lives to the end of the loop body: the encodings above run without the limit, those
            // below on one thread, and the next block starts without it again.
            const core::WorkerLimit one(1);
            const SparseCells alone =
                codec::encodeBlockSparse(a->x, a->y, a->z, bins.pointsOf(b), bins.countOf(b), box).value();
            const SparseCells aloneFromKeys =
                codec::encodeBinnedBlock(a->x, a->y, a->z, cellBins, b, box).value();
            EXPECT_EQ(alone.index, sparse.index) << "block " << b;
            EXPECT_EQ(alone.mask, sparse.mask) << "block " << b;
            EXPECT_EQ(aloneFromKeys.index, sparse.index) << "block " << b;
            EXPECT_EQ(aloneFromKeys.mask, sparse.mask) << "block " << b;
            EXPECT_EQ(codec::encodeBinnedBlockFile(a->x, a->y, a->z, cellBins, b, box).value(), file)
                << "block " << b;
        }
        // Guards the premise of the test: 2 << 18 is 524288, so one block must hold most of the
        // 600000 points. Smaller blocks might never be split between threads.
        EXPECT_GE(largest, std::size_t{2} << 18);
        EXPECT_GE(densest, c.pointsPerCell);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, BinningTest, ::testing::Values(1.0, 0.5, 0.1));

TEST(BinningTest, NoBlocksNoBins) {
    auto a = arraysOf({{1, 1, 1}});
    // On each axis the lower bound is 1e9 and the upper -1e9, an inverted range that leaves no
    // room for a tile. The one point must then be binned nowhere, without an error.
    const codec::MultiGD g =
        codec::buildMultiGD(a->x, a->y, a->z, 1, 1e9, -1e9, 1e9, -1e9, 1e9, -1e9, 3.0).value();
    const codec::BlockList list = codec::buildBlockList(g);
    EXPECT_EQ(codec::binPoints(a->x, a->y, a->z, 1, g, list).blocks(), 0);
}

}  // namespace
}  // namespace quillet::test
