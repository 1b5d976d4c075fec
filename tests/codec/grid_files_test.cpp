/*
 * Exercises two on-disk formats: the grid descriptor handled by writeMultiGDdata and
 * readMultiGDdata, and the per-block item files of the reference coder. The descriptor tests build
 * a small known grid, write it to a temporary folder, then read it back, inspect its bytes, or
 * patch them at fixed offsets before reading. Those offsets hold only for the 2 x 3 fixture with
 * its 8-character name, so ByteLayout is the map the damaged-file cases rely on. The block-file
 * tests compare cells, item lists and the exact line printed on failure.
 */
#include "codec/grid_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "codec/block_list.h"
#include "codec_fixtures.h"
#include "support/reference_coder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using codec::GridBox;
using codec::MultiGD;
using reference::IntArray3D;
using Bytes = std::vector<std::uint8_t>;

// Uses memcpy because the descriptor is packed: its first double starts at byte 4, where reading
// through a cast pointer would be misaligned. The caller must keep at + sizeof(T) within the
// buffer.
template <class T>
T fieldAt(const Bytes& bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// The number of bytes written follows from the type of v, so an int32 field needs its value cast
// first; a double would overwrite the next four bytes as well.
template <class T>
void setField(Bytes& bytes, std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

// A 2 x 3 tile grid with an 8-character name.
struct TwoByThree {
    // Tile [0][0] gets the points at z 1 and 300, tile [1][2] the one at (400, 700) and tile
    // [1][0] the one at z -2; the other three stay unused. Members initialise in declaration
    // order, so cloud has to precede a, and a has to precede grid.
    Cloud cloud{{10, 10, 1}, {10, 10, 300}, {400, 700, 5}, {260, 20, -2}};
    std::unique_ptr<Arrays> a = arraysOf(cloud);
    MultiGD grid = codec::buildMultiGD(a->x, a->y, a->z, a->count(), 0, 500, 0, 750, -2, 300, 1.0).value();
    TwoByThree() { grid.name = "20011234"; }
};

void expectSameGrid(const MultiGD& a, const MultiGD& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_STREQ(a.version, b.version);
    EXPECT_EQ(a.tilesX, b.tilesX);
    EXPECT_EQ(a.tilesY, b.tilesY);
    for (double MultiGD::*f :
         {&MultiGD::xMin, &MultiGD::xMax, &MultiGD::yMin, &MultiGD::yMax, &MultiGD::zMin, &MultiGD::zMax,
          &MultiGD::reservedA, &MultiGD::reservedB, &MultiGD::voxelSize, &MultiGD::tileSize})
        EXPECT_EQ(a.*f, b.*f);
    EXPECT_EQ(a.cellsPerTile, b.cellsPerTile);
    EXPECT_EQ(a.xEdges, b.xEdges);
    EXPECT_EQ(a.yEdges, b.yEdges);
    for (int i = 0; i < a.tilesX; ++i)
        for (int j = 0; j < a.tilesY; ++j) {
            EXPECT_EQ(a.tileZMin.at(i, j), b.tileZMin.at(i, j));
            EXPECT_EQ(a.tileZMax.at(i, j), b.tileZMax.at(i, j));
            EXPECT_EQ(a.tileUsed.at(i, j), b.tileUsed.at(i, j));
            EXPECT_EQ(a.blockCount.at(i, j), b.blockCount.at(i, j));
            ASSERT_EQ(a.mbGD[i][j].size(), b.mbGD[i][j].size());
            for (std::size_t k = 0; k < a.mbGD[i][j].size(); ++k)
                EXPECT_EQ(std::memcmp(&a.mbGD[i][j][k], &b.mbGD[i][j][k], sizeof(GridBox)), 0);
        }
}

// The header takes 96 bytes: version 4, six bounds 48, two tile counts 8, four doubles 32, cell
// count 4. Then come tilesX + 1 and tilesY + 1 edges (24 + 32), six tile minima and six maxima (48
// each), six int32 flags (24), the name length (4) and the name (8), which makes 284. If an offset
// moves here, the field and cut values of the HostileCase list must move too.
TEST(GridDescriptorTest, ByteLayout) {
    TempDir dir;
    TwoByThree t;
    ASSERT_TRUE(codec::writeMultiGDdata(t.grid, dir.file("g.gd")));
    const Bytes bytes = readBytes(dir.file("g.gd"));
    ASSERT_EQ(bytes.size(), 284u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "2001");
    EXPECT_EQ(fieldAt<double>(bytes, 4), 0.0);     // xMin
    EXPECT_EQ(fieldAt<double>(bytes, 28), 750.0);  // yMax
    EXPECT_EQ(fieldAt<double>(bytes, 36), -2.0);   // zMin
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 52), 2);
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 56), 3);
    EXPECT_EQ(fieldAt<double>(bytes, 68), 1.0);    // reservedB
    EXPECT_EQ(fieldAt<double>(bytes, 76), 1.0);    // voxelSize
    EXPECT_EQ(fieldAt<double>(bytes, 84), 250.0);  // tileSize
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 92), 250);
    // The first edge lies half a cell below the minimum: 0 - 1.0 / 2.
    EXPECT_EQ(fieldAt<double>(bytes, 96), -0.5);      // xEdges[0]
    EXPECT_EQ(fieldAt<double>(bytes, 120), -0.5);     // yEdges[0]
    EXPECT_EQ(fieldAt<double>(bytes, 152), 1.0);      // tileZMin[0][0]
    EXPECT_EQ(fieldAt<double>(bytes, 200), 300.0);    // tileZMax[0][0]
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 248), 1);  // tileUsed[0][0]
    // Tiles are stored with j running fastest, so the second flag belongs to [0][1], which holds
    // no point.
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 252), 0);  // tileUsed[0][1]
    EXPECT_EQ(fieldAt<std::int32_t>(bytes, 272), 8);
    EXPECT_EQ(std::string(bytes.begin() + 276, bytes.end()), "20011234");
}

// The file stores neither boxes nor block counts, so the reader has to derive both from the stored
// fields, and they must match the built grid byte for byte.
TEST(GridDescriptorTest, RoundTripRebuildsIdenticalBlocks) {
    TempDir dir;
    TwoByThree t;
    ASSERT_TRUE(codec::writeMultiGDdata(t.grid, dir.file("g.gd")));
    MultiGD back;
    ASSERT_EQ(core::code(codec::readMultiGDdata(dir.file("g.gd"), back, "2001").status()), 0);
    expectSameGrid(t.grid, back);
    EXPECT_EQ(codec::buildBlockList(back).K, codec::buildBlockList(t.grid).K);
}

// Inverted bounds give a grid without tiles. Its file is the 96-byte header, a single edge per
// axis (2 x 8 bytes) and the length of an empty name.
TEST(GridDescriptorTest, GridWithoutTilesRoundTrips) {
    TempDir dir;
    auto a = arraysOf({});
    MultiGD g = codec::buildMultiGD(a->x, a->y, a->z, 0, 1e9, -1e9, 1e9, -1e9, 1e9, -1e9, 3.0).value();
    ASSERT_TRUE(codec::writeMultiGDdata(g, dir.file("e.gd")));
    EXPECT_EQ(readBytes(dir.file("e.gd")).size(), 96u + 16u + 4u);
    MultiGD back;
    ASSERT_EQ(core::code(codec::readMultiGDdata(dir.file("e.gd"), back, "2001").status()), 0);
    expectSameGrid(g, back);
}

// Result 8 stands for a file that cannot be opened, 9 for one of another version. In the second
// case the version found is still left in the grid.
TEST(GridDescriptorTest, MissingFileAndOtherVersion) {
    TempDir dir;
    Outlets outlets;
    MultiGD g;
    EXPECT_EQ(core::code(codec::readMultiGDdata(dir.file("none.gd"), g, "2001").status()), 8);
    EXPECT_EQ(outlets.out(), "failed to open\n");

    TwoByThree t;
    ASSERT_TRUE(codec::writeMultiGDdata(t.grid, dir.file("g.gd")));
    Bytes bytes = readBytes(dir.file("g.gd"));
    std::memcpy(bytes.data(), "1999", 4);
    writeBytes(dir.file("old.gd"), bytes);
    EXPECT_EQ(core::code(codec::readMultiGDdata(dir.file("old.gd"), g, "2001").status()), 9);
    EXPECT_STREQ(g.version, "1999");
}

TEST(GridDescriptorTest, UnwritablePathFails) {
    TempDir dir;
    TwoByThree t;
    EXPECT_FALSE(codec::writeMultiGDdata(t.grid, dir.file("no/such/folder/g.gd")));
}

struct HostileCase {
    const char* name;
    std::size_t cutAt;  // 0: keep the whole file
    std::size_t field;  // 0: no change
    int kind;           // 1 int32, 2 double
    double value;
};

class HostileDescriptorTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDescriptorTest, IsRefusedWithResult8AndALine) {
    const HostileCase& c = GetParam();
    TempDir dir;
    TwoByThree t;
    ASSERT_TRUE(codec::writeMultiGDdata(t.grid, dir.file("g.gd")));
    Bytes bytes = readBytes(dir.file("g.gd"));
    // Patching comes before cutting because setField checks no bounds, and a shortened buffer
    // might no longer reach the offset.
    if (c.kind == 1) setField(bytes, c.field, static_cast<std::int32_t>(c.value));
    if (c.kind == 2) setField(bytes, c.field, c.value);
    if (c.cutAt > 0) bytes.resize(c.cutAt);
    writeBytes(dir.file("bad.gd"), bytes);
    Outlets outlets;
    MultiGD g;
    EXPECT_EQ(core::code(codec::readMultiGDdata(dir.file("bad.gd"), g, "2001").status()), 8);
    EXPECT_FALSE(outlets.out().empty());
    EXPECT_EQ(outlets.out().back(), '\n');
}

// NaN compares false with every number, so a test such as voxelSize <= 0 alone would let it
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cuts fall inside or between fields; 283, for example, drops just the last character of the
// name. OneTileTooMany sets tilesY to 4, which needs 5 y edges and 8 tiles and so 324 bytes before
// the name, more than the 284 present. HugeTilesX is the largest int32, where tilesX + 1 no longer
// fits that type. A name length of 9 would end at byte 285.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileDescriptorTest,
    ::testing::Values(
        HostileCase{"CutInVersion", 3, 0, 0, 0}, HostileCase{"CutInBounds", 30, 0, 0, 0},
        HostileCase{"CutAfterHeader", 96, 0, 0, 0}, HostileCase{"CutInEdges", 130, 0, 0, 0},
        HostileCase{"CutInUsedFlags", 260, 0, 0, 0}, HostileCase{"CutInNameLength", 274, 0, 0, 0},
        HostileCase{"CutInName", 283, 0, 0, 0}, HostileCase{"NegativeTilesX", 0, 52, 1, -1},
        HostileCase{"NegativeTilesY", 0, 56, 1, -3}, HostileCase{"HugeTilesX", 0, 52, 1, 2147483647.0},
        HostileCase{"TilesBeyondTheFile", 0, 56, 1, 40000}, HostileCase{"OneTileTooMany", 0, 56, 1, 4},
        HostileCase{"VoxelNaN", 0, 76, 2, kNaN}, HostileCase{"VoxelZero", 0, 76, 2, 0.0},
        HostileCase{"VoxelNegative", 0, 76, 2, -3.0}, HostileCase{"VoxelInfinite", 0, 76, 2, kInf},
        HostileCase{"NameLengthNegative", 0, 272, 1, -1}, HostileCase{"NameLengthPastTheEnd", 0, 272, 1, 9},
        HostileCase{"NameLengthHuge", 0, 272, 1, 2147483647.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The file keeps its 284 bytes and valid counts, so checks against its length pass. Only the block
// list for a tile reaching from 1.0 to 1e300 is impossible, which gives result 4 instead of 8.
TEST(GridDescriptorTest, ImpossibleElevationRangeCannotAllocateItsBlocks) {
    TempDir dir;
    TwoByThree t;
    ASSERT_TRUE(codec::writeMultiGDdata(t.grid, dir.file("g.gd")));
    Bytes bytes = readBytes(dir.file("g.gd"));
    setField(bytes, 200, 1e300);  // tileZMax[0][0]
    writeBytes(dir.file("tall.gd"), bytes);
    Outlets outlets;
    MultiGD g;
    EXPECT_EQ(core::code(codec::readMultiGDdata(dir.file("tall.gd"), g, "2001").status()), 4);
    EXPECT_EQ(outlets.out(), "mbGD failed to allocate in 'readMultiGDdata'\n");
}

// Block files: a box of 2 x 1 x 1 cells, so 3 x 2 x 2 = 12 cells in the file.
GridBox smallBox() { return boxAt(0.0, 0.0, 0.0, 2, 1, 1, 3.0); }

// Trailing bytes that do not fill a 4-byte item are dropped by the division.
std::vector<std::int32_t> itemsOf(const Bytes& bytes) {
    std::vector<std::int32_t> items(bytes.size() / 4);
    std::memcpy(items.data(), bytes.data(), items.size() * 4);
    return items;
}

Bytes bytesOf(const std::vector<std::int32_t>& items) {
    Bytes bytes(items.size() * 4);
    std::memcpy(bytes.data(), items.data(), bytes.size());
    return bytes;
}

struct Cell {
    int ix, iy, iz;
    std::int32_t mask;
};

// Cells not listed stay zero. In items, a positive number is the mask of one cell and a negative
// one a run of that many empty cells.
struct BlockFileCase {
    const char* name;
    std::vector<Cell> cells;
    std::vector<std::int32_t> items;
};

class BlockFileTest : public ::testing::TestWithParam<BlockFileCase> {};

TEST_P(BlockFileTest, ItemsAndRoundTrip) {
    const BlockFileCase& c = GetParam();
    TempDir dir;
    const GridBox box = smallBox();
    IntArray3D cells;
    cells.initialize(3, 2, 2);
    for (const Cell& cell : c.cells) cells.at(cell.ix, cell.iy, cell.iz) = cell.mask;
    ASSERT_TRUE(reference::writeBlockData(dir.file("b.dat"), cells, box));
    EXPECT_EQ(itemsOf(readBytes(dir.file("b.dat"))), c.items);

    IntArray3D back;
    back.initialize(3, 2, 2);
    // A reader that merely skipped over empty runs would leave this 77 in place.
    back.at(0, 0, 0) = 77;  // overwritten by the file
    ASSERT_TRUE(reference::readBlockData(dir.file("b.dat"), box, back));
    EXPECT_EQ(std::memcmp(back.data(), cells.data(), 12 * 4), 0);
}

// Each list accounts for all 12 cells. A file closes with the run after the last mask even when
// that run is 0, as in OnlyTheLastCell, yet no 0 is written before or between masks. In FileOrder
// the masks 3, 2 and 1 sit at positions 2, 3 and 6, so the runs are 2, 2 and 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockFileTest,
    ::testing::Values(BlockFileCase{"AllEmpty", {}, {-12}},
                      BlockFileCase{"OnlyTheLastCell", {{2, 1, 1, 5}}, {-11, 5, 0}},
                      BlockFileCase{"FirstCell", {{0, 0, 0, 9}}, {9, -11}},
                      BlockFileCase{"TwoInARow", {{1, 0, 0, 3}, {2, 0, 0, 4}}, {-1, 3, 4, -9}},
                      // x varies fastest in the file, z slowest; extra layers included.
                      BlockFileCase{
                          "FileOrder", {{0, 0, 1, 1}, {0, 1, 0, 2}, {2, 0, 0, 3}}, {-2, 3, 2, -2, 1, -5}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadBlockCase {
    const char* name;
    Bytes bytes;
    std::vector<std::int32_t> cellsAfter;  // file order
    const char* line;                      // after the path
};

class BadBlockFileTest : public ::testing::TestWithParam<BadBlockCase> {};

// A failed read keeps what it stored before the fault: the cells are compared in file order, x
// innermost, with cellsAfter. The printed line must be the path followed directly by c.line.
TEST_P(BadBlockFileTest, NeverLeavesTheCellsAndReportsFalse) {
    const BadBlockCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("bad.dat");
    writeBytes(path, c.bytes);
    IntArray3D cells;
    cells.initialize(3, 2, 2);
    Outlets outlets;
    EXPECT_FALSE(reference::readBlockData(path, smallBox(), cells));
    EXPECT_EQ(outlets.out(), path + c.line);
    std::vector<std::int32_t> fileOrder;
    for (int iz = 0; iz < 2; ++iz)
        for (int iy = 0; iy < 2; ++iy)
            for (int ix = 0; ix < 3; ++ix) fileOrder.push_back(cells.at(ix, iy, iz));
    EXPECT_EQ(fileOrder, c.cellsAfter);
}

const std::vector<std::int32_t> kZeros(12, 0);

// In RunPastTheEnd the mask 7 fills one cell, and a run of 100 exceeds the 11 left. The most
// negative int32 has no positive counterpart in that type, so a reader cannot simply negate it.
// EndsEarly covers only 3 + 2 of 12 cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBlockFileTest,
    ::testing::Values(BadBlockCase{"RunPastTheEnd",
                                   bytesOf({7, -100}),
                                   {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   " has a run past the last cell of its block\n"},
                      BadBlockCase{"MostNegativeRun", bytesOf({std::numeric_limits<std::int32_t>::min()}),
                                   kZeros, " has a run past the last cell of its block\n"},
                      BadBlockCase{"EndsEarly",
                                   bytesOf({-3, 5, 6}),
                                   {0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0},
                                   " ends before the last cell of its block\n"},
                      BadBlockCase{"Empty", {}, kZeros, " ends before the last cell of its block\n"},
                      BadBlockCase{"PartialItem", Bytes{0xF5, 0xFF}, kZeros,
                                   " ends before the last cell of its block\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file with -12 is valid for smallBox, so the refusal comes from the array: 2 x 2 x 2 is not
// the box's cell counts plus one per axis, 3 x 2 x 2.
TEST(BlockFileTest, MissingFileAndMismatchedCells) {
    TempDir dir;
    Outlets outlets;
    IntArray3D cells;
    cells.initialize(3, 2, 2);
    EXPECT_FALSE(reference::readBlockData(dir.file("none.dat"), smallBox(), cells));
    EXPECT_EQ(outlets.out(), dir.file("none.dat") + " failed to open\n");

    writeBytes(dir.file("b.dat"), bytesOf({-12}));
    IntArray3D small;
    small.initialize(2, 2, 2);
    EXPECT_FALSE(reference::readBlockData(dir.file("b.dat"), smallBox(), small));
    EXPECT_FALSE(reference::writeBlockData(dir.file("c.dat"), small, smallBox()));
    EXPECT_FALSE(reference::writeBlockData(dir.file("no/such/c.dat"), cells, smallBox()));
}

}  // namespace
}  // namespace quillet::test
