// The tool's own parts, in-process: the Q3D reading behind `info`, the block
// boxes it re-derives, the point check behind `verify`, and its text helpers.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <functional>

#include "cli_text.h"
#include "point_check.h"
#include "q3d_summary.h"
#include "support/las_builder.h"
#include "support/test_support.h"
#include "tool_fixtures.h"
#include "written_files.h"

namespace quillet::test {
namespace {

using tool::BlockExtent;
using tool::GridDescriptor;

TEST(ToolText, GroupsThousandsAndEscapesJson) {
    // The list covers the edges of the grouping: 999 is the largest number without a comma and
    // 1000 the smallest with one, the minus sign must not count as a digit when groups are formed,
    // and the last value is the largest 64-bit integer.
    const std::pair<std::int64_t, const char*> numbers[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {-1234567, "-1,234,567"},
        {9223372036854775807LL, "9,223,372,036,854,775,807"}};
    for (const auto& [v, text] : numbers) EXPECT_EQ(tool::groupThousands(v), text) << v;
    EXPECT_EQ(tool::jsonEscape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
    EXPECT_EQ(tool::wideToUtf8(L"Failed to creat the Q3D File"), "Failed to creat the Q3D File");
    // One character of two UTF-8 bytes and one of three, so both multi-byte lengths are exercised.
    EXPECT_EQ(tool::wideToUtf8(L"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
    // A null pointer counts as empty text, so callers may pass on a message that was never set.
    EXPECT_EQ(tool::wideToUtf8(nullptr), "");
}

TEST(ToolText, ParsesOnlyWholeFiniteNumbers) {
    // Each text holds something the C conversion functions would accept at least in part: strtod
    // skips the leading blank, stops at the x in 1.5x, reads nan and inf, and turns 1e999 into
    // infinity. The parser has to check the end of the text and the result as well.
    for (const char* bad : {"", "abc", "1.5x", "nan", "inf", "-inf", "1e999", " 1"}) {
        EXPECT_FALSE(tool::parseDouble(bad)) << bad;
    }
    EXPECT_EQ(*tool::parseDouble("0.5"), 0.5);
    EXPECT_EQ(*tool::parseDouble("1e-6"), 1e-6);
    EXPECT_FALSE(tool::parseInteger("3.0", 0, 10));
    EXPECT_FALSE(tool::parseInteger("11", 0, 10));
    EXPECT_FALSE(tool::parseInteger(" 1", 0, 10));
    // The bounds are inclusive: 10 is accepted for the range 0 to 10, while 11 above is refused.
    EXPECT_EQ(*tool::parseInteger("10", 0, 10), 10);
}

TEST(Descriptor, RoundTripsAndHasTheDocumentedLayout) {
    GridDescriptor g = oneTileGrid("20011234");
    g.tilesX = 2;
    g.tilesY = 3;
    // Edges number one more than tiles, so 2 x 3 tiles need 3 x edges and 4 y edges, and the
    // per-tile arrays below need 6 entries. The first step, from -1.5 to 748.5, is 750 units: 250
    // cells of edge 3.
    g.xEdges = {-1.5, 748.5, 900};
    g.yEdges = {-1.5, 748.5, 1498.5, 1600};
    // Every tile gets a different elevation, and the used flags have gaps, so arrays that are
    // swapped or read in another order show up in the comparison.
    g.zLow = {1, 2, 3, 4, 5, 6};
    g.zHigh = {7, 8, 9, 10, 11, 12};
    g.used = {1, 0, 1, 1, 0, 1};
    std::vector<std::uint8_t> bytes = tool::serializeDescriptor(g);
    // The 8 characters of the name close the descriptor without a terminator: 276 + 8 = 284.
    ASSERT_EQ(bytes.size(), 284u);
    EXPECT_EQ(std::string(bytes.begin() + 276, bytes.end()), "20011234");
    GridDescriptor back;
    std::string error;
    ASSERT_TRUE(tool::parseDescriptor(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(std::string(back.version, 4), "2001");
    EXPECT_EQ(back.xEdges, g.xEdges);
    EXPECT_EQ(back.yEdges, g.yEdges);
    EXPECT_EQ(back.zLow, g.zLow);
    EXPECT_EQ(back.zHigh, g.zHigh);
    EXPECT_EQ(back.used, g.used);
    EXPECT_EQ(back.name, g.name);
    EXPECT_EQ(back.voxelSize, 3.0);
    EXPECT_EQ(back.cellsPerTile, 250);
}

TEST(Descriptor, EveryCutShortCopyIsRefused) {
    std::vector<std::uint8_t> bytes = tool::serializeDescriptor(oneTileGrid("20019876"));
    // Runs from the empty buffer to one byte short of the whole, which includes cuts inside the
    // name at the end. Descriptor and error text are fresh for each length, so a message left from
    // the previous cut cannot satisfy the check.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        GridDescriptor g;
        std::string error;
        EXPECT_FALSE(tool::parseDescriptor(bytes.data(), n, g, error)) << "cut at " << n;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Descriptor, TileCountsThatCannotFitAreRefused) {
    GridDescriptor g = oneTileGrid("x");
    std::vector<std::uint8_t> bytes = tool::serializeDescriptor(g);
    for (std::int32_t tiles : {-1, 1 << 30, 0x7fffffff}) {
        std::vector<std::uint8_t> bad = bytes;
        // Overwrites a tile count in place, leaving the buffer length as it was. With 2^30 tiles
        // the 8-byte edges alone take 2^33 bytes, and 0x7fffffff + 1 edges overflow 32 bits, so
        // sizes have to be compared in wider arithmetic before anything is allocated.
        std::memcpy(bad.data() + 52, &tiles, 4);
        GridDescriptor out;
        std::string error;
        EXPECT_FALSE(tool::parseDescriptor(bad.data(), bad.size(), out, error)) << tiles;
    }
}

// Box fitting as the library does it: tile edges from the stored edges, block
// edges from the tile's elevation range.
TEST(Blocks, AreDerivedAsTheLibraryFitsThem) {
    GridDescriptor g = oneTileGrid("b");
    g.xMax = 601;
    g.voxelSize = 2.0;
    g.tilesX = 2;
    g.xEdges = {-1.0, 499.0, 602.0};  // tile size 500: 250 cells, then 103 units in 52 cells
    g.yEdges = {-1.0, 11.0};          // 6 cells
    g.zLow = {0.0, 7.0};
    g.zHigh = {500.0, 7.0};  // exactly one tile size high; one elevation only
    g.used = {1, 1};
    std::vector<BlockExtent> blocks;
    std::string error;
    ASSERT_TRUE(tool::deriveBlocks(g, blocks, error)) << error;
    // An elevation range of exactly one tile size stays in one block instead of spilling into a
    // second. That block takes the additional cell itself: (500 + 2) / 2 = 251, one more than the
    // 250 cells a tile has along x.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].i, 1);
    EXPECT_EQ(blocks[0].k, 1);
    EXPECT_EQ(blocks[0].nx, 250);
    EXPECT_EQ(blocks[0].ny, 6);
    EXPECT_EQ(blocks[0].nz, 251);  // tile size plus one cell
    EXPECT_EQ(blocks[1].i, 2);     // a tile of one elevation still has one block, one cell high
    EXPECT_EQ(blocks[1].nz, 1);

    g.zLow = {0.0, 0.0};
    g.zHigh = {500.0, 1200.0};  // three blocks in tile 2
    ASSERT_TRUE(tool::deriveBlocks(g, blocks, error)) << error;
    // Tile 1 keeps one block and tile 2 needs 1200 / 500 = 2.4, so three. The vector still held
    // two blocks from the first call; a count of 4 shows that it is refilled, not appended to.
    // Blocks come tile by tile with k rising from 1.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1].i, 2);
    EXPECT_EQ(blocks[1].nx, 52);
    EXPECT_EQ(blocks[3].k, 3);
    EXPECT_EQ(blocks[3].nz, 101);  // 200 units plus one cell: 201 / 2 rounded up

    g.used = {0, 0};
    // A grid without used tiles is valid and gives no blocks; it is not an error.
    ASSERT_TRUE(tool::deriveBlocks(g, blocks, error));
    EXPECT_TRUE(blocks.empty());

    g.used = {1, 1};
    g.voxelSize = 0.0;
    EXPECT_FALSE(tool::deriveBlocks(g, blocks, error));
    // Restored so that the next refusal can come from the NaN alone. A NaN compares false with
    // everything, so a plain test for high below low would let it through.
    g.voxelSize = 2.0;
    g.zHigh = {NAN, 1.0};
    EXPECT_FALSE(tool::deriveBlocks(g, blocks, error));
}

// Items are read in file order: a positive one is the mask of one cell's 27 sub-cells, one bit per
// point, and a negative one, -n, passes over n empty cells. The expected figures leave out cells
// of the extra layer, though these do take up places in the file.
struct BlockCase {
    const char* name;
    std::vector<std::int32_t> items;
    std::int64_t occupied, points;
    bool endsEarly;
};

// Block of 2 x 2 x 1 cells: 3 x 3 x 2 = 18 with the extra layer, x fastest.
TEST(Blocks, CountsOccupiedCellsAndPoints) {
    const BlockExtent block{1, 1, 1, 2, 2, 1};
    // Cell c lies at x = c % 3, y = c / 3 % 3, z = c / 9, and x = 2, y = 2 or z = 1 is the extra
    // layer. Two cells in a row: 1 + 27 points, and 2 + 16 = 18 cells. Last box cell: the run of 4
    // leads to cell 4, at x = 1, y = 1. Ends early: 1 + 3 = 4 cells of 18. INT32_MIN has no
    // positive counterpart in 32 bits, so its run length cannot be had by plain negation.
    const BlockCase cases[] = {
        {"all empty", {-18}, 0, 0, false},
        {"first cell", {0b111, -17}, 1, 3, false},
        {"two cells in a row", {1, 0x7FFFFFF, -16}, 2, 28, false},
        {"extra layer along x is skipped", {-2, 0b1, -15}, 0, 0, false},
        {"extra layer along z is skipped", {-9, 0b1, -8}, 0, 0, false},
        {"last box cell", {-4, 0b11, -13}, 1, 2, false},
        {"bits above 26 are ignored", {0x78000001, -17}, 1, 1, false},
        {"non-empty last cell then 0", {-17, 5, 0}, 0, 0, false},
        {"ends early", {1, -3}, 1, 1, true},
        {"an over-long run covers the rest", {1, -1000}, 1, 1, false},
        {"the most negative run", {1, INT32_MIN}, 1, 1, false},
    };
    for (const BlockCase& c : cases) {
        std::vector<std::uint8_t> bytes = blockBytes(c.items);
        tool::BlockFigures f = tool::countBlock(bytes.data(), bytes.size(), block);
        EXPECT_EQ(f.occupiedCells, c.occupied) << c.name;
        EXPECT_EQ(f.points, c.points) << c.name;
        EXPECT_EQ(f.endsEarly, c.endsEarly) << c.name;
    }
    std::vector<std::uint8_t> ragged = {1, 0, 0};  // not even one whole item
    EXPECT_TRUE(tool::countBlock(ragged.data(), ragged.size(), block).endsEarly);
}

TEST(Summary, ReadsAHandMadeArchive) {
    TempDir dir;
    GridDescriptor g = oneTileGrid("20010042");
    // Cells of the 6 x 6 x 4 array in file order: cell 0 holds 2 sub-cells,
    // cell 11 (ix 5: extra layer) holds one that yields nothing, cell 13 all 27.
    std::string path = dir.file("hand.q3d");
    // The items cover the block exactly: 1 + 10 + 1 + 1 + 1 + 130 = 144 = 6 x 6 x 4 cells. Entry
    // names are built from the descriptor's name and the block's i, j and k; with another base
    // name the block would not be matched to the grid.
    writeZip(path, {{"20010042.gd", tool::serializeDescriptor(g)},
                    {"20010042_1_1_1.dat", blockBytes({0b101, -10, 1, -1, 0x7FFFFFF, -130})}});
    tool::Q3dSummary s;
    std::string error;
    ASSERT_TRUE(tool::readQ3dSummary(path, s, error)) << error;
    EXPECT_EQ(s.fileBase, "20010042");
    EXPECT_EQ(s.tilesAll, 1);
    EXPECT_EQ(s.tilesUsed, 1);
    EXPECT_EQ(s.blocks, 1);
    EXPECT_EQ(s.occupiedCells, 2);
    // 2 points from cell 0 and 27 from cell 13; cell 11 adds neither a point nor an occupied cell.
    EXPECT_EQ(s.points, 29);
    EXPECT_EQ(s.missingBlocks, 0);
    // A cell is three sub-cells wide, so edge 3 gives a resolution of 1.
    EXPECT_DOUBLE_EQ(s.resolution(), 1.0);
    // The size of the zip file itself, not of the unpacked entries.
    EXPECT_EQ(s.archiveBytes, static_cast<std::int64_t>(readBytes(path).size()));
}

// The reason is a part of the expected message, so each archive must be refused for its own flaw
// and not for some other one.
struct BadArchive {
    const char* name;
    ZipEntries entries;  // empty: a file that is no zip archive
    const char* reason;
};

TEST(Summary, RefusesArchivesThatAreNoQ3dFile) {
    GridDescriptor old = oneTileGrid("20010001");
    // The version is four characters without a terminator, hence a copy of exactly 4 bytes.
    std::memcpy(old.version, "2000", 4);
    std::vector<std::uint8_t> good = tool::serializeDescriptor(oneTileGrid("20010001"));
    // A block of the single item -144 is complete and empty, so block contents give no cause for
    // refusal. In the last case 1_1_1 belongs to the one-tile grid and 4_2_1 does not, which is
    // why the message counts 1 file.
    const BadArchive cases[] = {
        {"no zip", {}, "not a Q3D file: it is not a zip archive"},
        {"no descriptor", {{"20010001_1_1_1.dat", blockBytes({-144})}}, "no grid descriptor"},
        {"two descriptors", {{"a.gd", good}, {"b.gd", good}}, "more than one"},
        {"other version", {{"20010001.gd", tool::serializeDescriptor(old)}}, "version '2000'"},
        {"cut descriptor",
         {{"20010001.gd", std::vector<std::uint8_t>(good.begin(), good.begin() + 60)}},
         "ends early"},
        {"a block file the grid does not name",
         {{"20010001.gd", good},
          {"20010001_1_1_1.dat", blockBytes({-144})},
          {"20010001_4_2_1.dat", blockBytes({-144})}},
         "the grid descriptor does not name 1 of its block files (20010001_4_2_1.dat): it is damaged"},
    };
    for (const BadArchive& c : cases) {
        TempDir dir;
        std::string path = dir.file("bad.q3d");
        if (c.entries.empty()) {
            writeText(path, "not a zip archive");
        } else {
            writeZip(path, c.entries);
        }
        tool::Q3dSummary s;
        std::string error;
        EXPECT_FALSE(tool::readQ3dSummary(path, s, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

// A block entry whose stored bytes or recorded checksum were changed fails
// the summary, named: a broken stream as damaged, a sound stream of other
// bytes by its CRC-32.
TEST(Summary, ADamagedBlockEntryFailsIt) {
    std::vector<std::int32_t> items;
    // Masks stay above zero because i is below 256 and bit 8 of 0x1FF is never cleared. Together
    // with the last run the items cover 996 cells where the block has 144, so the box is full long
    // before the entry ends, and damage must be reported all the same.
    for (int i = 0; i < 200; ++i) items.insert(items.end(), {0x1FF ^ i, -(1 + i % 7)});
    items.push_back(-2);
    const std::string name = "20010042_1_1_1.dat";
    struct Case {
        bool checksum;    // the central directory's CRC-32 of the entry, else its data
        std::size_t at;   // the byte changed
        const char* why;
    };
    const Case cases[] = {{false, 0, "damaged"}, {false, 2, "damaged"}, {false, 9, "damaged"}, {true, 1, "CRC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.checksum ? "checksum byte " : "data byte ") + std::to_string(c.at));
        TempDir dir;
        const std::string path = dir.file("bad.q3d");
        writeZip(path, {{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))},
                        {name, blockBytes(items)}});
        std::vector<std::uint8_t> zip = readBytes(path);
        // A zip names each entry twice, first in its local header and then in the central
        // directory at the end. The second search starts one byte further on, or it would find the
        // first name again.
        const auto local = std::search(zip.begin(), zip.end(), name.begin(), name.end());
        ASSERT_NE(local, zip.end());
        const auto central = std::search(local + 1, zip.end(), name.begin(), name.end());
        ASSERT_NE(central, zip.end());
        // The data follows the name in the local header (no extra field). The
        // CRC-32 is at byte 14 of the local header, whose name starts at 30,
        // and at byte 16 of the central one, whose name starts at 46.
        const auto localAt = static_cast<std::size_t>(local - zip.begin());
        const auto centralAt = static_cast<std::size_t>(central - zip.begin());
        if (c.checksum) {
            // Both copies of the checksum get the same change, so the two headers still agree and
            // the mismatch can show only against the data.
            zip[localAt - 30 + 14 + c.at] ^= 0x5A;
            zip[centralAt - 46 + 16 + c.at] ^= 0x5A;
        } else {
            zip[localAt + name.size() + c.at] ^= 0x5A;
        }
        // Building the string from a range keeps the zero bytes of the archive.
        writeText(path, std::string(zip.begin(), zip.end()));
        tool::Q3dSummary s;
        std::string error;
        EXPECT_FALSE(tool::readQ3dSummary(path, s, error));
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(Summary, CountsMissingBlockFiles) {
    TempDir dir;
    std::string path = dir.file("gap.q3d");
    writeZip(path, {{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))}});
    tool::Q3dSummary s;
    std::string error;
    ASSERT_TRUE(tool::readQ3dSummary(path, s, error)) << error;
    // The descriptor alone decides how many blocks there are. One without a file is counted as
    // missing, and the summary still succeeds.
    EXPECT_EQ(s.blocks, 1);
    EXPECT_EQ(s.missingBlocks, 1);
    EXPECT_EQ(s.points, 0);
}

// The sub-cell centres of a small cloud at resolution r, as the codec returns them.
tool::PointSet centresOf(const tool::PointSet& in, double r) {
    tool::PointSet out;
    for (std::size_t p = 0; p < in.size(); ++p) {
        // For x = 512000.137 and r = 0.5 the quotient is 1024000.274, its floor 1024000, and the
        // centre 1024000.5 * 0.5 = 512000.25. Floor, unlike a cast to integer, also puts negative
        // coordinates into the right sub-cell.
        out.add((std::floor(in.x[p] / r) + 0.5) * r, (std::floor(in.y[p] / r) + 0.5) * r,
                (std::floor(in.z[p] / r) + 0.5) * r);
    }
    return out;
}

TEST(PointCheck, AcceptsCentresAndCatchesLossAndStrays) {
    const double r = 0.5;
    tool::PointSet in;
    // Each point gets a sub-cell of its own: z differs by at least 0.73 between points less than
    // 17 apart, and x by at least 2.3 beyond that, both more than r = 0.5. Losing one centre
    // therefore leaves exactly one point without a partner. With steps that let points share a
    // cell, the expected counts would no longer hold.
    for (int n = 0; n < 400; ++n)
        in.add(512000.0 + n * 0.137, 5403000.0 + n * 0.291, 100.0 + (n % 17) * 0.73);
    const std::array<double, 3> tol{1e-6, 1e-6, 1e-6};

    struct Case {
        const char* name;
        std::function<void(tool::PointSet&)> change;
        std::int64_t missing, stray;
    };
    // The extra point lies at z = 500, far above the cloud's top of 111.68. A shift of 0.6 exceeds
    // r and takes a centre out of its sub-cell, so it counts twice: its old place is missing and
    // its new one stray. The last shift is half the tolerance and must go unnoticed.
    const Case cases[] = {
        {"exact centres", [](tool::PointSet&) {}, 0, 0},
        {"one centre lost", [](tool::PointSet& o) { o.x.pop_back(), o.y.pop_back(), o.z.pop_back(); }, 1, 0},
        {"one extra point", [](tool::PointSet& o) { o.add(512000.0, 5403000.0, 500.0); }, 0, 1},
        {"one centre moved past r / 2", [](tool::PointSet& o) { o.z[7] += 0.6; }, 1, 1},
        {"within the float tolerance", [&](tool::PointSet& o) { o.x[3] += 0.5e-6; }, 0, 0},
    };
    for (const Case& c : cases) {
        tool::PointSet out = centresOf(in, r);
        c.change(out);
        tool::CheckResult result;
        std::string error;
        ASSERT_TRUE(tool::checkQuantisation(in, out, r, tol, result, error)) << error;
        EXPECT_EQ(result.missing, c.missing) << c.name;
        EXPECT_EQ(result.stray, c.stray) << c.name;
        EXPECT_EQ(result.passed(), c.missing == 0 && c.stray == 0) << c.name;
        // Holds in the failing cases too, so unmatched points must stay out of the displacement.
        // Point 7 has z = 105.11 and its moved centre 105.85; pairing them would give 0.74 against
        // a limit of about 0.25.
        for (double d : result.maxDisplacement) EXPECT_LE(d, r / 2 + 1e-6) << c.name;
    }
    tool::CheckResult result;
    std::string error;
    ASSERT_TRUE(tool::checkQuantisation(in, centresOf(in, r), r, tol, result, error));
    EXPECT_GT(result.rmsDisplacement, 0.0);
    // Half the diagonal of a sub-cell, about 0.433 here, is the farthest a point can be from its
    // centre.
    EXPECT_LT(result.rmsDisplacement, std::sqrt(3.0) * r / 2);
    EXPECT_FALSE(tool::checkQuantisation(in, in, 0.0, tol, result, error));
    EXPECT_FALSE(tool::checkQuantisation(in, in, 1e-12, {0, 0, 0}, result, error));  // far too many cells
}

TEST(PointCheck, EmptyCloudsPass) {
    tool::PointSet none;
    tool::CheckResult result;
    std::string error;
    // The averages have no points to divide by, and that must not turn into an error.
    ASSERT_TRUE(tool::checkQuantisation(none, none, 1.0, {0, 0, 0}, result, error));
    EXPECT_TRUE(result.passed());
}

// The tool's restatement of the library's output step.
TEST(WrittenFiles, StepFollowsTheResolution) {
    EXPECT_EQ(tool::writtenStep(1.0).scale, 0.01);
    // The limits 0.1 and 0.01 belong to the coarser step: 0.1 still gives 0.01, and 0.01 still
    // gives 0.001. The number of decimals follows the step, and a resolution of 0 falls back to
    // 0.01.
    EXPECT_EQ(tool::writtenStep(0.1).scale, 0.01);
    EXPECT_EQ(tool::writtenStep(0.1).decimals, 2);
    EXPECT_EQ(tool::writtenStep(0.05).scale, 0.001);
    EXPECT_EQ(tool::writtenStep(0.01).scale, 0.001);
    EXPECT_EQ(tool::writtenStep(0.004).scale, 0.0001);
    EXPECT_EQ(tool::writtenStep(0.001).decimals, 4);
    EXPECT_EQ(tool::writtenStep(0.0).scale, 0.01);
}

TEST(WrittenFiles, StatedBoundsAreRoundedUp) {
    // The bound is half the resolution plus half the written step plus the float rounding: 0.05 +
    // 0.005 + 0 = 0.055. A sum that is already round has to stay as it is, so noise in its last
    // binary digits must not push it up a step.
    EXPECT_EQ(tool::statedBound(0.1, 0.01, 0.0), 0.055);
    EXPECT_EQ(tool::statedBound(1.0, 0.0, 0.0), 0.5);
    // 0.055 + 0.000122 = 0.055122 goes up to 0.05513; rounding to nearest would state 0.05512,
    // less than the true bound. Likewise 0.005 + 0.0005 + 0.0078125 = 0.0133125 becomes 0.01332.
    EXPECT_EQ(tool::statedBound(0.1, 0.01, 0.000122), 0.05513);
    EXPECT_GE(tool::statedBound(0.1, 0.01, 0.000122), 0.055122);
    EXPECT_EQ(tool::statedBound(0.01, 0.001, 0.0078125), 0.01332);
    // One unit in the last place of a float at 100 km: 2^-7.
    EXPECT_NEAR(tool::floatRoundingAt(100000.0, 400000.0), std::ldexp(1.0, -7), 1e-8);
    EXPECT_EQ(tool::floatRoundingAt(0.0, 0.0), 0.0);
}

TEST(WrittenFiles, ReadsTheThreeOutputTypes) {
    TempDir dir;
    writeText(dir.file("a.txt"), "1.50  2.25  -3.125\r\n4.00  5.00  6.00\r\n");
    tool::WrittenCloud c;
    std::string why;
    ASSERT_TRUE(tool::readWrittenCloud(dir.file("a.txt"), c, why)) << why;
    EXPECT_EQ(c.kind, tool::CloudFile::XyzText);
    ASSERT_EQ(c.points.size(), 2u);
    EXPECT_EQ(c.points.z[0], -3.125);
    // The longest fraction in the file counts: 1.50 has two decimals, -3.125 has three.
    EXPECT_EQ(c.asciiDecimals, 3);
    // A line with two numbers is no point, and the file is refused.
    writeText(dir.file("b.txt"), "1.5 2.5\r\n");
    EXPECT_FALSE(tool::readWrittenCloud(dir.file("b.txt"), c, why));

    // A 32-bit point count followed by three doubles per point, 4 + 1 * 24 = 28 bytes, without
    // padding between count and data. The fields are copied in with memcpy because the doubles
    // start at offset 4, which is not aligned for them.
    std::vector<std::uint8_t> xyz(4 + 24);
    const std::int32_t one = 1;
    const double v[3] = {512000.25, 5403041.75, 900.5};
    std::memcpy(xyz.data(), &one, 4);
    std::memcpy(xyz.data() + 4, v, 24);
    writeBytes(dir.file("c.xyz"), xyz);
    ASSERT_TRUE(tool::readWrittenCloud(dir.file("c.xyz"), c, why)) << why;
    EXPECT_EQ(c.kind, tool::CloudFile::XyzBinary);
    // The cloud object still held the two points of the text file, so a size of 1 also shows that
    // reading replaces earlier contents.
    ASSERT_EQ(c.points.size(), 1u);
    EXPECT_EQ(c.points.y[0], 5403041.75);  // as written: x, y, z
    // The file begins with the bytes of the count 1, not with a zip signature.
    EXPECT_FALSE(tool::looksLikeArchive(dir.file("c.xyz")));
}

}  // namespace
}  // namespace quillet::test
