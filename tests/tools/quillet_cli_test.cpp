// The built quillet program run as a user runs it: exit status, standard
// output, standard error and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "archive/zip_builder.h"
#include "support/las_builder.h"
#include "support/test_support.h"
#include "tool_fixtures.h"

namespace quillet::test {
namespace {

// An empty part is found in any text, so a case with an empty message would check nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Makes a tile through the tool's own synth command and returns its path. It uses EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns a
// string, so the path comes back even after a failed run. No -f is passed and synth refuses an
// existing file, so each name can be used once per folder.
std::string synthFile(const TempDir& dir, const std::string& name, int points = 3000, int seed = 1) {
    std::string path = dir.file(name);
    ToolRun r =
        runQuillet({"synth", path, "-n", std::to_string(points), "--seed", std::to_string(seed), "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
}

TEST(QuilletUsage, HelpAndVersion) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                                      {"compress", "--help"},
                                                                                      {"decompress", "-h"},
                                                                                      {"info", "--help"},
                                                                                      {"verify", "--help"},
                                                                                      {"synth", "--help"}}) {
        ToolRun r = runQuillet(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        // Help that was asked for goes to standard output with status 0. A bad command line gets
        // its text on standard error with status 2, as the cases below check.
        EXPECT_TRUE(contains(r.out, "Usage: quillet")) << args[0];
    }
    ToolRun v = runQuillet({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    // Only the major version is pinned, so a new minor version does not break this test.
    EXPECT_TRUE(contains(v.out, "quillet 2.")) << v.out;
}

// One command line the tool must reject, with a fragment that has to appear on standard error. The
// fragment names the option or rule at fault, so a case cannot pass on some other complaint.
struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

TEST(QuilletUsage, BadCommandLinesExitWithTwoBeforeAnyWork) {
    TempDir dir;
    std::string las = dir.file("a.las");
    // The input exists but holds no LAS data. A run that got as far as reading it would fail with
    // status 1, the status for file errors, so status 2 shows that the command line alone was
    // judged.
    writeText(las, "x");
    // The resolution cases cover zero, a negative value, the two non-finite values, a number
    // followed by a stray letter, a missing value and the --resolution= spelling. The last case
    // joins two options that the tool accepts singly, and its message has to name --log.
    const UsageCase cases[] = {
        {{}, "Usage"},
        {{"squash", las}, "unknown command"},
        {{"compress"}, "no input"},
        {{"compress", las, "-r", "0"}, "resolution"},
        {{"compress", las, "-r", "-1"}, "resolution"},
        {{"compress", las, "-r", "nan"}, "resolution"},
        {{"compress", las, "-r", "inf"}, "resolution"},
        {{"compress", las, "-r", "1e-400x"}, "resolution"},
        {{"compress", las, "-r"}, "needs a value"},
        {{"compress", las, "--resolution=abc"}, "resolution"},
        {{"compress", las, "-t", "las"}, "unknown option"},
        {{"decompress", las, "-t", "lax"}, "output type"},
        {{"compress", las, "-j", "-1"}, "jobs"},
        {{"compress", las, "--overwrite-log"}, "--log"},
        {{"compress", las, "-q", "-v"}, "exclude"},
        {{"verify", las}, "verify takes"},
        {{"synth", dir.file("s.las"), "-n", "0"}, "number of points"},
        {{"info", las, "-f"}, "unknown option"},
        {{"compress", las, "--coding", "sparse"}, "coding"},
        {{"compress", las, "--coding", "dense", "--log", dir.file("l.log")}, "--log"},
    };
    for (const UsageCase& c : cases) {
        ToolRun r = runQuillet(c.args);
        // The first case has no arguments, so args[0] may not be read for it.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitCode, 2) << shown << " " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << shown << ": " << r.err;
        // Usage errors leave standard output empty, even when the tool is run without arguments,
        // so a script reading that stream gets no stray text.
        EXPECT_TRUE(r.out.empty()) << shown;
    }
    // These are the names a run would have written: a.q3d is the default output of compress for
    // a.las, and s.las is the target of the rejected synth call.
    EXPECT_FALSE(fs::exists(dir.file("a.q3d")));
    EXPECT_FALSE(fs::exists(dir.file("s.las")));
}

// The dense coding from the command line: an archive of version 2002 that
// info and verify read and that decompresses to the very file the default
// coding gives.
TEST(QuilletCompress, DenseCodingDecompressesToTheDefaultCodingsFile) {
    TempDir dir;
    ASSERT_EQ(runQuillet({"synth", dir.file("t.las"), "-n", "20000", "-q"}).exitCode, 0);
    ASSERT_EQ(runQuillet({"compress", dir.file("t.las"), "-o", dir.file("r.q3d"), "-q"}).exitCode, 0);
    const ToolRun dense =
        runQuillet({"compress", dir.file("t.las"), "-o", dir.file("d.q3d"), "--coding", "dense", "-q"});
    ASSERT_EQ(dense.exitCode, 0) << dense.err;
    // Both archives come from the same tile at the same default resolution, so the difference in
    // size is due to the coding alone.
    EXPECT_LT(fs::file_size(dir.file("d.q3d")), fs::file_size(dir.file("r.q3d")));
    const ToolRun info = runQuillet({"info", dir.file("d.q3d")});
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_TRUE(contains(info.out, "2002")) << info.out;
    EXPECT_EQ(runQuillet({"verify", dir.file("t.las"), dir.file("d.q3d")}).exitCode, 0);
    ASSERT_EQ(runQuillet({"decompress", dir.file("r.q3d"), "-o", dir.file("r.las"), "-q"}).exitCode, 0);
    ASSERT_EQ(runQuillet({"decompress", dir.file("d.q3d"), "-o", dir.file("d.las"), "-q"}).exitCode, 0);
    EXPECT_EQ(readBytes(dir.file("r.las")), readBytes(dir.file("d.las")));
    // The report gives the same counts for both codings, into a file and
    // into a device (a dense archive's blocks are counted from the written
    // file's header, or, for a device, beforehand).
    for (const char* to : {"x.las", "/dev/null"}) {
        const std::string output = to[0] == '/' ? std::string(to) : dir.file(to);
        // Both runs write to the same output, one after the other. The second finds the first
        // one's file there, and /dev/null exists from the start, hence -f.
        const ToolRun r = runQuillet({"decompress", dir.file("r.q3d"), "-o", output, "-f", "--json"});
        const ToolRun d = runQuillet({"decompress", dir.file("d.q3d"), "-o", output, "-f", "--json"});
        ASSERT_EQ(d.exitCode, 0) << d.err;
        // The JSON report of one file is one line. The text is cut at the first newline, and if
        // there is none, find gives npos and substr keeps the whole text.
        auto ro = parseJsonObject(r.out.substr(0, r.out.find('\n')));
        auto dobj = parseJsonObject(d.out.substr(0, d.out.find('\n')));
        EXPECT_EQ(dobj["points_in"], ro["points_in"]) << to;
        EXPECT_EQ(dobj["points_out"], ro["points_out"]) << to;
        EXPECT_EQ(dobj["error_bound"], ro["error_bound"]) << to;
    }
    // A damaged dense block fails the run, named, and the earlier output stays.
    ZipEntries entries = readZip(dir.file("d.q3d"));
    bool spoiled = false;
    for (auto& [name, bytes] : entries) {
        // Takes the first .dat entry of at least 40 bytes and passes over the rest once one is
        // spoiled. The size test must come before substr: for a name shorter than four characters
        // size() - 4 would wrap to a huge number and substr would throw.
        if (spoiled || name.size() < 4 || name.substr(name.size() - 4) != ".dat" || bytes.size() < 40) continue;
        // An exclusive or with a nonzero value changes the byte whatever it held. With at least 40
        // bytes the position is 20 or later, away from the start of the block.
        bytes[bytes.size() / 2] ^= 0x5A;
        spoiled = true;
    }
    // Without this stop, an archive in which no entry matched would be written back unspoiled and
    // the checks below would blame the tool.
    ASSERT_TRUE(spoiled);
    writeZip(dir.file("spoiled.q3d"), entries);
    writeText(dir.file("earlier.las"), "earlier output");
    // With -f the existing output is no ground for refusal, so the failure has to come from the
    // damaged block, and the old text survives only if the output is not touched before decoding
    // succeeds.
    const ToolRun bad = runQuillet({"decompress", dir.file("spoiled.q3d"), "-o", dir.file("earlier.las"), "-f"});
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_TRUE(contains(bad.err, "damaged")) << bad.err;
    EXPECT_EQ(readText(dir.file("earlier.las")), "earlier output");
}

TEST(QuilletSynth, IsDeterministicAndAValidLasTile) {
    TempDir dir;
    // The first two tiles share a seed and must be equal byte for byte. The third differs in its
    // seed only, which shows that the seed is really used.
    std::string a = synthFile(dir, "a.las", 20000, 7);
    std::string b = synthFile(dir, "b.las", 20000, 7);
    std::string c = synthFile(dir, "c.las", 20000, 8);
    std::vector<std::uint8_t> bytes = readBytes(a);
    EXPECT_EQ(bytes, readBytes(b));
    EXPECT_NE(bytes, readBytes(c));
    // A header of 227 bytes and 20000 records of 28 bytes make 560227 bytes. This has to stop the
    // test on a mismatch, since everything below reads the bytes at fixed offsets without a bounds
    // check.
    ASSERT_EQ(bytes.size(), 227u + 20000u * 28u);

    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8)); };
    // The header's doubles and many record fields lie at odd offsets, such as 179 or 227, so the
    // values are copied out with memcpy instead of being read through a cast pointer. The copy
    // takes the bytes as they stand and so expects a little-endian host, as LAS is little-endian.
    auto i32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto f64 = [&](std::size_t at) {
        double v;
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "LASF");
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(bytes[25], 2);
    EXPECT_EQ(u16(94), 227u);
    // The points start right where the header ends, so there are no variable length records
    // between them. The loop below relies on this when it begins at byte 227.
    EXPECT_EQ(i32(96), 227);
    EXPECT_EQ(bytes[104], 1);
    EXPECT_EQ(u16(105), 28u);
    EXPECT_EQ(lasPointCount(a), 20000);
    // Three scale factors, at 131, 139 and 147, for x, y and z. The exact comparison holds because
    // the file stores the same double that the literal 0.01 gives.
    for (std::size_t s = 131; s < 155; s += 8) EXPECT_EQ(f64(s), 0.01);
    // The header stores the maximum of each axis before its minimum: 179 and 187 for x, 195 and
    // 203 for y, 211 and 219 for z.
    double lo[3] = {f64(187), f64(203), f64(219)}, hi[3] = {f64(179), f64(195), f64(211)};
    EXPECT_GT(lo[0], 100000.0);  // projected coordinates, not a unit square
    EXPECT_NEAR(hi[0] - lo[0], 1000.0, 1.0);
    std::set<int> classes;
    int multiple = 0;
    std::uint32_t byReturn[5] = {0};
    double lastTime = 0;
    for (std::size_t p = 0; p < 20000; ++p) {
        std::size_t at = 227 + 28 * p;
        for (int axis = 0; axis < 3; ++axis) {
            // A stored integer times the scale plus the axis offset gives the coordinate. For y of
            // the first record the integer is at 227 + 4 = 231 and the offset at 155 + 8 = 163.
            // The margin of 1e-6 below absorbs the rounding of this sum, far less than one step of
            // 0.01.
            double v = i32(at + 4 * axis) * 0.01 + f64(155 + 8 * axis);
            EXPECT_GE(v, lo[axis] - 1e-6);
            EXPECT_LE(v, hi[axis] + 1e-6);
        }
        // The low three bits hold the return number and the next three the number of returns of
        // the pulse. A byte of 0x11 gives ret 1 and of 2, the first of two returns.
        int ret = bytes[at + 14] & 7, of = (bytes[at + 14] >> 3) & 7;
        // A return number of 0 would make the index ret - 1 negative further down, so this one
        // stops the test.
        ASSERT_GE(ret, 1);
        ASSERT_LE(ret, of);
        multiple += of > 1 ? 1 : 0;
        ++byReturn[ret - 1];
        classes.insert(bytes[at + 15]);
        double t = f64(at + 20);
        // Times may repeat, as the returns of one pulse can share one, but may not go back in file
        // order. As lastTime starts at 0, the first time may not be negative either.
        EXPECT_GE(t, lastTime);
        lastTime = t;
    }
    // The header keeps five counts by return number, at 111, 115, 119, 123 and 127. They must
    // equal what was counted from the records themselves.
    for (int r = 0; r < 5; ++r) EXPECT_EQ(static_cast<std::uint32_t>(i32(111 + 4 * r)), byReturn[r]);
    EXPECT_EQ(classes, (std::set<int>{2, 5, 6, 9}));  // ground, trees, buildings, water
    // Guards against a tile of single returns only, for which the checks on return numbers would
    // hold trivially.
    EXPECT_GT(multiple, 1000);
}

// --edge spreads the points over a larger square: its extent, with a flight
// line (point source) every 100 m; the default edge gives the kilometre's bytes.
TEST(QuilletSynth, TheEdgeSetsTheTilesExtent) {
    TempDir dir;
    const std::string wide = dir.file("wide.las"), plain = dir.file("plain.las"), km = dir.file("km.las");
    ASSERT_EQ(runQuillet({"synth", wide, "-n", "20000", "--edge", "2500", "-q"}).exitCode, 0);
    ASSERT_EQ(runQuillet({"synth", plain, "-n", "20000", "-q"}).exitCode, 0);
    ASSERT_EQ(runQuillet({"synth", km, "-n", "20000", "--edge", "1000", "-q"}).exitCode, 0);
    // The tile made without --edge and the one made with 1000 must be the same bytes, so the
    // option's default cannot drift unnoticed.
    EXPECT_EQ(readBytes(plain), readBytes(km));
    const ParsedLas las = parseLas(readBytes(wide));
    ASSERT_TRUE(las.ok);
    ASSERT_EQ(las.records.size(), 20000u);
    // The extent is measured from random points, which need not touch the border of the square,
    // hence the margin of 5 m.
    EXPECT_NEAR(las.max[0] - las.min[0], 2500.0, 5.0);
    EXPECT_NEAR(las.max[1] - las.min[1], 2500.0, 5.0);
    std::set<int> lines;
    for (const LasRecord& r : las.records) {
        // X is the raw integer at a scale of 0.01, so 100 m are 10000 steps. For source 3 the
        // middle is 10000 x 3 - 5000 = 25000, and the line reaches from 20000 to 30000. The limit
        // of 5001 instead of 5000 leaves one step for rounding at the border.
        lines.insert(r.source_id);
        // Line k holds x from 100 (k - 1) m to 100 k m, before rounding to the scale.
        EXPECT_LE(std::abs(r.X - (10000 * r.source_id - 5000)), 5001) << r.X << " " << r.source_id;
    }
    // An edge of 2500 m at one line per 100 m gives 25 lines, and with 20000 points each of them
    // must have received some.
    EXPECT_EQ(lines.size(), 25u);
}

TEST(QuilletSynth, RefusesToReplaceAFileWithoutForce) {
    TempDir dir;
    std::string path = dir.file("tile.las");
    writeText(path, "keep me");
    ToolRun r = runQuillet({"synth", path, "-n", "100"});
    // Status 1 stands for a file that could not be handled, unlike the 2 of a bad command line:
    // the arguments here are fine and only the existing file is in the way.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, path)) << r.err;
    EXPECT_EQ(readText(path), "keep me");
    ToolRun forced = runQuillet({"synth", path, "-n", "100", "-f", "--json"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    // The parsed JSON values are compared as text throughout these tests, so a number is written
    // in quotes.
    EXPECT_EQ(parseJsonObject(forced.out.substr(0, forced.out.find('\n')))["points"], "100");
    EXPECT_EQ(lasPointCount(path), 100);
}

// One naming rule: the command line, and the file name it must lead to. The test puts a file under
// that name and reads the tool's choice from the refusal, so no valid input is needed. The name
// field only labels failures.
struct NamingCase {
    const char* name;
    std::vector<std::string> args;  // "@" is replaced by the folder
    std::string expected;           // the output the tool must claim, relative to the folder
};

// An existing output is refused before any work, naming the file: this shows
// which name the tool picked, and that nothing else was written.
TEST(QuilletNaming, OutputNamesFollowTheRulesAndExistingOnesAreRefused) {
    const NamingCase cases[] = {
        {"beside the input", {"compress", "@/a.las"}, "a.q3d"},
        {"xyz input", {"compress", "--xyz", "@/a.xyz"}, "a.q3d"},
        {"one input, -o file", {"compress", "@/a.las", "-o", "@/out.q3d"}, "out.q3d"},
        {"one input, -o existing folder", {"compress", "@/a.las", "-o", "@/sub"}, "sub/a.q3d"},
        {"one input, -o folder/", {"compress", "@/a.las", "-o", "@/sub/"}, "sub/a.q3d"},
        {"several inputs, -o folder", {"compress", "@/a.las", "@/b.las", "-o", "@/sub"}, "sub/b.q3d"},
        {"decompress to LAS", {"decompress", "@/a.q3d"}, "a.las"},
        {"decompress to XYZ binary", {"decompress", "@/a.q3d", "-t", "xyz"}, "a.xyz"},
        {"decompress to XYZ text", {"decompress", "@/a.q3d", "-t", "ascii"}, "a.xyz.txt"},
        {"decompress to LAZ", {"decompress", "@/a.q3d", "-t", "laz"}, "a.laz"},
        {"decompress several, -o folder",
         {"decompress", "@/a.q3d", "@/b.q3d", "-o", "@/sub", "-j", "2"},
         "sub/a.las"},
    };
    // Each case gets a new folder, since the target of one case would otherwise stand in the way
    // of the next.
    for (const NamingCase& c : cases) {
        TempDir dir;
        fs::create_directory(dir.path() / "sub");
        for (const char* input : {"a.las", "b.las", "a.xyz", "a.q3d", "b.q3d"})
            writeText(dir.file(input), "input");
        std::string target = dir.file(c.expected);
        // Written after the inputs on purpose: the target can have the name of one of them. When
        // decompressing a.q3d it is a.las, which is not an input of that case, so replacing its
        // text does no harm.
        writeText(target, "existing");
        std::vector<std::string> args;
        for (std::string a : c.args) {
            // The loop variable is a copy because the table is const. With a folder /tmp/t the
            // argument @/a.las becomes /tmp/t/a.las, and arguments without the mark, such as -o,
            // pass unchanged.
            if (a[0] == '@') a = dir.path().string() + a.substr(1);
            args.push_back(a);
        }
        // Counts the files and folders at all depths. It has to come after the target is written,
        // or the target itself would count as something new.
        auto before =
            std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator());
        ToolRun r = runQuillet(args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        // The whole path is matched together with the refusal, so a tool that picked another name,
        // or only mentioned the target elsewhere, would fail.
        EXPECT_TRUE(contains(r.err, target + ": refused")) << c.name << ": " << r.err;
        EXPECT_EQ(readText(target), "existing") << c.name;
        auto after =
            std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator());
        // In the cases with several inputs only one target exists. An equal count shows that the
        // other output, such as sub/a.q3d next to the refused sub/b.q3d, was not written either:
        // one refusal holds back the whole run.
        EXPECT_EQ(after, before) << c.name << ": something was written";
        EXPECT_TRUE(r.out.empty()) << c.name;
    }
}

// An output named with a trailing slash is a folder, made when missing, for
// one input as for several (a pattern that finds one tile).
TEST(QuilletNaming, AnOutputEndingInASlashIsAFolderForOneInput) {
    TempDir dir;
    const std::string las = synthFile(dir, "t.las", 2000);
    // The folder out does not exist yet. Without the slash the same argument with one input would
    // name a file, so the slash is all that tells the two apart.
    ToolRun c = runQuillet({"compress", las, "-o", dir.file("out") + "/", "-q"});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_TRUE(fs::is_regular_file(dir.file("out/t.q3d")));
    ToolRun d =
        runQuillet({"decompress", dir.file("out/t.q3d"), "-o", dir.file("back") + "/", "-t", "laz", "-q"});
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_TRUE(fs::is_regular_file(dir.file("back/t.laz")));
}

// Without -t, the one output file's name gives its type: a file named .laz
// holds LAZ, .xyz XYZ binary, .txt XYZ text; -t, when given, decides.
TEST(QuilletNaming, TheOutputsNameGivesItsTypeWithoutT) {
    TempDir dir;
    const std::string las = synthFile(dir, "t.las", 2000);
    ASSERT_EQ(runQuillet({"compress", las, "-q"}).exitCode, 0);
    const std::string q3d = dir.file("t.q3d");
    // type holds the extra arguments of a case, either none or a -t with its value, and is
    // appended to the command line as it stands.
    struct Case {
        const char* output;
        std::vector<std::string> type;
        const char* kind;  // "LAS", "LAZ", "XYZ", "text"
    };
    // b.LAZ shows that the case of the extension does not matter, f.pts that an unknown extension
    // falls back to LAS, and g.laz that -t wins over the name.
    const Case cases[] = {
        {"a.laz", {}, "LAZ"},
        {"b.LAZ", {}, "LAZ"},
        {"c.xyz", {}, "XYZ"},
        {"d.xyz.txt", {}, "text"},
        {"e.las", {}, "LAS"},
        {"f.pts", {}, "LAS"},
        {"g.laz", {"-t", "las"}, "LAS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args{"decompress", q3d, "-o", dir.file(c.output), "-q"};
        args.insert(args.end(), c.type.begin(), c.type.end());
        const ToolRun run = runQuillet(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<std::uint8_t> bytes = readBytes(dir.file(c.output));
        // The classification reads bytes up to 104, so a file too short to have them must stop the
        // test here.
        ASSERT_GT(bytes.size(), 227u);
        // Judges the file by its content, not its name. LASF at the start means LAS or LAZ, and
        // the high bit of the point format byte at 104 marks the compressed form. Otherwise a
        // first byte that is a digit or a minus sign means text, as a coordinate starts that way,
        // and anything else is taken as binary.
        const bool lasHeader = std::equal(bytes.begin(), bytes.begin() + 4, "LASF");
        const std::string kind = lasHeader ? ((bytes[104] & 0x80) != 0 ? "LAZ" : "LAS")
                                 : std::isdigit(bytes[0]) != 0 || bytes[0] == '-' ? "text"
                                                                                  : "XYZ";
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(QuilletNaming, RefusesOutputsThatCollideOrReplaceTheirInput) {
    TempDir dir;
    fs::create_directories(dir.path() / "x");
    fs::create_directories(dir.path() / "y");
    writeText(dir.file("x/t.las"), "input");
    writeText(dir.file("y/t.las"), "input");
    writeText(dir.file("t.q3d"), "archive");
    // Two inputs from different folders share the base name t, so both would become out/t.q3d. The
    // second would silently replace the first, and both exist as inputs, so the clash is the only
    // reason to refuse.
    ToolRun clash = runQuillet({"compress", dir.file("x/t.las"), dir.file("y/t.las"), "-o", dir.file("out")});
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_TRUE(contains(clash.err, "out/t.q3d")) << clash.err;
    EXPECT_FALSE(fs::exists(dir.file("out")));  // refused before the folder was made
    // The default output for t.q3d is t.q3d again. -f allows replacing an output but not the input
    // being read, so the archive's text must survive.
    ToolRun self = runQuillet({"compress", dir.file("t.q3d"), "-f"});
    EXPECT_EQ(self.exitCode, 1);
    EXPECT_TRUE(contains(self.err, "its own input")) << self.err;
    EXPECT_EQ(readText(dir.file("t.q3d")), "archive");
    // A LAS file given to decompress is said to be one; an archive named .las
    // would still replace itself.
    writeBytes(dir.file("cloud.las"), LasBuilder().add(1, 2, 3).bytes());
    // Here too the default output would be the input itself. The message about the file type must
    // win, as it tells the user what is really wrong.
    ToolRun las = runQuillet({"decompress", dir.file("cloud.las"), "-f"});
    EXPECT_EQ(las.exitCode, 1);
    EXPECT_TRUE(contains(las.err, "cloud.las: refused: not a Q3D file: it is a LAS file")) << las.err;
    // P, K, 3, 4 is the signature that opens a ZIP entry. It is enough for the file to count as an
    // archive by its content, so the check for a LAS file does not apply and the refusal is about
    // the name.
    writeBytes(dir.file("renamed.las"), {'P', 'K', 3, 4, 0, 0});
    ToolRun renamed = runQuillet({"decompress", dir.file("renamed.las"), "-f"});
    EXPECT_TRUE(contains(renamed.err, "its own input")) << renamed.err;
}

TEST(QuilletErrors, NameTheFileTheLibraryTextAndItsStatus) {
    TempDir dir;
    std::string bad = dir.file("not_a_cloud.las");
    writeText(bad, "this is no LAS file");
    ToolRun r = runQuillet({"compress", bad});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "not_a_cloud.las: ")) << r.err;
    // The status in brackets marks errors that come from the library. Refusals made by the tool
    // itself carry none, which appears as a null status in the JSON below.
    EXPECT_TRUE(contains(r.err, "(library status ")) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("not_a_cloud.q3d")));

    ToolRun j = runQuillet({"compress", bad, dir.file("missing.las"), "--json", "-o", dir.file("out")});
    EXPECT_EQ(j.exitCode, 1);
    auto objects = parseJsonLines(j.out);
    // One object per input, in input order, including those that failed: a script can pair the
    // results with its arguments by position.
    ASSERT_EQ(objects.size(), 2u) << j.out;
    EXPECT_EQ(objects[0]["input"], bad);
    EXPECT_EQ(objects[0]["ok"], "false");
    EXPECT_NE(objects[0]["status"], "null");
    EXPECT_FALSE(objects[0]["error"].empty());
    EXPECT_EQ(objects[1]["input"], dir.file("missing.las"));
    EXPECT_EQ(objects[1]["error"], "no such file");
    EXPECT_EQ(objects[1]["status"], "null");  // refused by the tool, not the library

    // Both arguments are unusable here. The folder given as the second must be named in the
    // message, and the JSON line is still printed although nothing could be compared.
    ToolRun v = runQuillet({"verify", bad, dir.path().string(), "--json"});
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_TRUE(contains(v.err, dir.path().string() + ": not a regular file")) << v.err;
    auto failed = parseJsonObject(v.out.substr(0, v.out.find('\n')));
    EXPECT_EQ(failed["ok"], "false");
}

// A Q3D file made by hand: one block of 5 x 5 x 3 cells with 2 occupied cells
// inside the box (29 sub-cells) and one in the extra layer.
std::string handMadeArchive(const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    // A positive item is an occupied cell whose low 27 bits mark its sub-cells, a negative one
    // skips that many empty cells. The items cover 1 + 10 + 1 + 1 + 1 + 130 = 144 cells, which is
    // 6 x 6 x 4: the box with one extra layer on each axis. 0b101 gives 2 points and 0x7FFFFFF
    // gives 27, together 29. The item 1 lies in the extra layer and is not counted.
    writeZip(path, {{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))},
                    {"20010042_1_1_1.dat", blockBytes({0b101, -10, 1, -1, 0x7FFFFFF, -130})}});
    return path;
}

TEST(QuilletInfo, ShowsTheFiguresOfAnArchive) {
    TempDir dir;
    std::string path = handMadeArchive(dir, "hand.q3d");
    ToolRun text = runQuillet({"info", path});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The sizes follow from the 29 points: LAS 227 + 29 x 20 = 807, XYZ binary 4 + 29 x 24 = 700,
    // and text at least 29 x 9 = 261. The cell edge is 3 because a cell has three sub-cells of
    // size 1 along each axis. The error bound is half the resolution, and slightly more for LAS
    // and LAZ, whose coordinates are rounded to the scale.
    for (const char* line :
         {"file base       20010042", "version         2001", "resolution      1 (cell edge 3)",
          "tiles           1 used / 1", "blocks          1", "occupied cells  2", "points          29",
          "output LAS      807 bytes", "output XYZ bin  700 bytes", "output XYZ text at least 261 bytes",
          "output LAZ      at least 357 bytes",
          "error bound     LAS and LAZ 0.5051 (scale 0.01), XYZ binary 0.5"}) {
        EXPECT_TRUE(contains(text.out, line)) << line << "\n" << text.out;
    }
    ToolRun json = runQuillet({"info", path, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    auto o = parseJsonObject(json.out.substr(0, json.out.find('\n')));
    EXPECT_EQ(o["points"], "29");
    EXPECT_EQ(o["output_bytes.las"], "807");
    EXPECT_EQ(o["output_bytes.xyz_binary"], "700");
    EXPECT_EQ(o["output_bytes.laz_at_least"], "357");  // head, one plain point, the chunk table
    EXPECT_EQ(o["occupied_cells"], "2");
    EXPECT_EQ(o["bounds.max_z"], "5");
    // The expected value is taken from the file on disk, since the size of the ZIP container
    // depends on how the helper writes it.
    EXPECT_EQ(o["archive_bytes"], std::to_string(fs::file_size(path)));
    EXPECT_NEAR(std::stod(o["bits_per_point"]), 8.0 * fs::file_size(path) / 29.0, 0.01);
}

TEST(QuilletInfo, ReportsEachBadFileAndGoesOn) {
    TempDir dir;
    std::string good = handMadeArchive(dir, "good.q3d");
    std::string junk = dir.file("junk.q3d");
    writeText(junk, "junk");
    // The good file comes last, so its figures can only appear if the run went on after both
    // failures. The status is still 1, as one bad file is enough for that.
    ToolRun r = runQuillet({"info", junk, dir.file("none.q3d"), good, "--json"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, junk + ": not a Q3D file")) << r.err;
    EXPECT_TRUE(contains(r.err, "none.q3d: no such file")) << r.err;
    auto objects = parseJsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["ok"], "false");
    EXPECT_EQ(objects[2]["ok"], "true");
    EXPECT_EQ(objects[2]["points"], "29");
}

TEST(QuilletInfo, AnEntryDeclaringAGigabyteIsRefusedWithAReasonNotAnException) {
    TempDir dir;
    std::vector<std::uint8_t> zip = readBytes(handMadeArchive(dir, "hand.q3d"));
    // Changes only the size the entry declares: 1 shifted by 30 is 1073741824 bytes, the number
    // expected in the message. The file itself stays below 1000 bytes, as asserted below, so the
    // claim can be refused without reserving that much memory.
    declareSize(zip, "20010042.gd", 1u << 30);
    const std::string bomb = dir.file("bomb.q3d");
    writeBytes(bomb, zip);
    ASSERT_LT(zip.size(), 1000u);

    ToolRun info = runQuillet({"info", bomb});
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_TRUE(contains(info.err, "entry declares 1073741824 bytes, more than its")) << info.err;
    // Each command that opens an archive must fail in the ordinary way, with status 1 and the
    // file's name. The text bad_alloc would show that the declared size had been allocated after
    // all.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", bomb},
                                                 {"decompress", bomb, "-o", dir.file("out.las")},
                                                 {"verify", bomb, bomb}}) {
        ToolRun r = runQuillet(args);
        EXPECT_EQ(r.exitCode, 1) << args[0];
        EXPECT_FALSE(contains(r.err, "bad_alloc")) << args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "bomb.q3d")) << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.file("out.las")));
}

// ---------------------------------------------------------------------------
// Round trips through the library.

struct Compressed {
    // Paths of the source tile and of the archive made from it, both in the folder given to
    // compressSynth, so they are valid only as long as that TempDir lives.
    std::string las, q3d;
};

// Builds a tile and compresses it. No -o is given, so the q3d path repeats the default rule that
// tile.las becomes tile.q3d beside it. Both names are fixed and neither run uses -f, so this can
// be called once per folder.
Compressed compressSynth(const TempDir& dir, int points, const std::string& resolution) {
    Compressed c{synthFile(dir, "tile.las", points), dir.file("tile.q3d")};
    ToolRun r = runQuillet({"compress", c.las, "-r", resolution, "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return c;
}

TEST(QuilletRoundTrip, InfoFiguresMatchTheDecompression) {
    TempDir dir;
    std::string las = synthFile(dir, "tile.las", 30000);
    ToolRun c = runQuillet({"compress", las, "-r", "0.5", "--json"});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    auto compressed = parseJsonObject(c.out.substr(0, c.out.find('\n')));
    EXPECT_EQ(compressed["ok"], "true");
    EXPECT_EQ(compressed["points_in"], "30000");
    EXPECT_EQ(compressed["output"], dir.file("tile.q3d"));
    // Half the resolution of 0.5, since a point moves at most from the border of a sub-cell to its
    // middle. Exact equality is fine because 0.25 has an exact double.
    EXPECT_EQ(std::stod(compressed["error_bound"]), 0.25);
    EXPECT_EQ(compressed["output_bytes"], std::to_string(fs::file_size(dir.file("tile.q3d"))));

    ToolRun i = runQuillet({"info", dir.file("tile.q3d"), "--json"});
    ASSERT_EQ(i.exitCode, 0) << i.err;
    auto info = parseJsonObject(i.out.substr(0, i.out.find('\n')));
    EXPECT_EQ(std::stod(info["resolution"]), 0.5);
    // The point count is followed through four places that must agree: the report of compress,
    // info on the archive, the report of decompress, and the header of the file it wrote.
    EXPECT_EQ(info["points"], compressed["points_out"]);

    ToolRun d = runQuillet({"decompress", dir.file("tile.q3d"), "-o", dir.file("back.las"), "--json"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    auto decompressed = parseJsonObject(d.out.substr(0, d.out.find('\n')));
    EXPECT_EQ(decompressed["points_out"], info["points"]);
    EXPECT_EQ(std::to_string(lasPointCount(dir.file("back.las"))), info["points"]);
    EXPECT_GT(std::stoll(info["points"]), 1000);
    // Points sharing a sub-cell merge into one, so the count can shrink but not grow. The lower
    // limit above keeps an almost empty archive from passing.
    EXPECT_LE(std::stoll(info["points"]), 30000);
}

// Every sample, from aerial tiles to one point, one elevation, no points and
// LAS 1.3; info's count must be the one decompression gives.
TEST(QuilletRoundTrip, VerifyPassesOnTheRealSamples) {
    QZ_REQUIRE_SAMPLES();
    TempDir dir;
    // Decompressing a cloud without blocks leaves its working folder behind:
    // keep such folders inside this test's own.
    fs::create_directory(dir.path() / "tmp");
    ScopedEnv tmp("TMPDIR", dir.file("tmp"));
    for (const char* sample : {"simple.las", "autzen_trim.las", "sample_c.las", "hextest.las",
                               "vegetation_1_3.las", "permutation_1.0_1.las", "no_points.las"}) {
        // The extension is kept in the name, so simple.las becomes simple.las.q3d.
        std::string q3d = dir.file(std::string(sample) + ".q3d");
        ToolRun c = runQuillet({"compress", samplePath(sample), "-o", q3d, "-r", "1", "-q"});
        ASSERT_EQ(c.exitCode, 0) << c.err;
        ToolRun v = runQuillet({"verify", samplePath(sample), q3d, "--json"});
        EXPECT_EQ(v.exitCode, 0) << sample << "\n" << v.out << v.err;
        auto o = parseJsonObject(v.out.substr(0, v.out.find('\n')));
        // missing counts source points without a counterpart in the output, stray counts output
        // points without one in the source. Both must be 0 for the archive to be a faithful copy
        // at its resolution.
        EXPECT_EQ(o["missing"], "0") << sample;
        EXPECT_EQ(o["stray"], "0") << sample;
        EXPECT_EQ(o["points_out"], o["archive_points"]) << sample;
        // At resolution 1 a coordinate may move by 0.5, and the extra 0.001 allows for rounding.
        // std::stod throws on text that is no number, so these fields have to be numeric even for
        // the sample without points.
        for (const char* axis : {"max_dx", "max_dy", "max_dz"})
            EXPECT_LE(std::stod(o[axis]), 0.5 + 1e-3) << sample;
    }
}

TEST(QuilletRoundTrip, VerifyFailsOnATamperedArchive) {
    TempDir dir;
    Compressed c = compressSynth(dir, 20000, "0.5");
    // The untouched archive has to pass first. Only then can the later failure be put down to the
    // one bit that is changed.
    ToolRun clean = runQuillet({"verify", c.las, c.q3d});
    ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    EXPECT_TRUE(contains(clean.out, "PASS"));

    // Set one more sub-cell bit in the first occupied cell of the first block.
    ZipEntries entries = readZip(c.q3d);
    bool changed = false;
    for (auto& [name, bytes] : entries) {
        if (changed || name.size() < 4 || name.substr(name.size() - 4) != ".dat") continue;
        // A block is a sequence of 32-bit items, so the search moves in steps of 4 and copies each
        // item out, as a byte buffer promises no alignment for an integer.
        for (std::size_t at = 0; at + 4 <= bytes.size() && !changed; at += 4) {
            std::int32_t item;
            std::memcpy(&item, bytes.data() + at, 4);
            // Zero and negative items are not occupied cells, and 0x7FFFFFF has all 27 sub-cells
            // set already, so neither has a free sub-cell to add.
            if (item <= 0 || item == 0x7FFFFFF) continue;
            // Finds the lowest clear bit. For an item of 0b1011 the loop stops at bit 2 and the
            // item becomes 0b1111. As full cells were passed over, the bit found is at most 26 and
            // stays within the mask.
            int bit = 0;
            while (item & (1 << bit)) ++bit;
            item |= 1 << bit;
            std::memcpy(bytes.data() + at, &item, 4);
            changed = true;
        }
    }
    ASSERT_TRUE(changed);
    std::string tampered = dir.file("tampered.q3d");
    writeZip(tampered, entries);
    ToolRun v = runQuillet({"verify", c.las, tampered, "--json"});
    EXPECT_EQ(v.exitCode, 1) << v.out;
    auto o = parseJsonObject(v.out.substr(0, v.out.find('\n')));
    EXPECT_EQ(o["ok"], "false");
    // One added sub-cell decodes to one more point, and no source point lies there, so exactly one
    // stray is expected.
    EXPECT_EQ(o["stray"], "1");
}

// What the reader finds odd in either file of a check is said after the name
// of that file, never as a bare line that could belong to either.
TEST(QuilletRoundTrip, VerifyNamesTheFileAReaderWarningConcerns) {
    TempDir dir;
    Compressed c = compressSynth(dir, 20000, "0.5");
    const std::string written = dir.file("back.las");
    ASSERT_EQ(runQuillet({"decompress", c.q3d, "-o", written, "-q"}).exitCode, 0);
    // A bounding box whose minimum x lies above its maximum: the reader warns
    // and reads on.
    std::vector<std::uint8_t> bytes = readBytes(written);
    const double above = 1e9;
    // Byte 187 holds the minimum x of a LAS header. Only the header changes: the points stay as
    // they were, so the comparison itself still succeeds.
    std::memcpy(bytes.data() + 187, &above, sizeof above);
    writeBytes(written, bytes);
    // The second file is the decompressed LAS file and not the archive, so the resolution to check
    // against is given with -r.
    const ToolRun v = runQuillet({"verify", c.las, written, "-r", "0.5"});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.err, written + ": WARNING: invalid bounding box")) << v.err;
    // Two checks cover the bare warning: this one finds it at the start of a later line, and the
    // next finds it at the very start of the text, since rfind with position 0 can match only
    // there.
    EXPECT_FALSE(contains(v.err, "\nWARNING")) << v.err;
    EXPECT_NE(v.err.rfind("WARNING", 0), 0u) << v.err;
}
TEST(QuilletBatch, OneBadFileDoesNotStopTheOthersAndOrderIsKept) {
    // Run once with a single job and once with three. With three, files can finish in any order,
    // yet the report must keep the order of the inputs.
    for (const char* jobs : {"1", "3"}) {
        TempDir dir;
        // The missing file is second, so good files stand on both sides of it. The seeds differ to
        // give three different tiles.
        std::vector<std::string> inputs = {synthFile(dir, "a.las", 4000, 1), dir.file("missing.las"),
                                           synthFile(dir, "b.las", 4000, 2),
                                           synthFile(dir, "c.las", 4000, 3)};
        std::vector<std::string> args = {"compress",      "-j", jobs, "--json", "-o",
                                         dir.file("out"), "-r", "0.5"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ToolRun r = runQuillet(args);
        EXPECT_EQ(r.exitCode, 1) << jobs;
        EXPECT_TRUE(contains(r.err, "missing.las: no such file")) << r.err;
        auto objects = parseJsonLines(r.out);
        ASSERT_EQ(objects.size(), 4u) << r.out;
        for (std::size_t n = 0; n < 4; ++n) {
            EXPECT_EQ(objects[n]["input"], inputs[n]) << jobs;
            // Index 1 is the missing file. The others must succeed although the exit status of the
            // whole run is 1.
            EXPECT_EQ(objects[n]["ok"], n == 1 ? "false" : "true") << jobs << " " << n;
        }
        for (const char* out : {"out/a.q3d", "out/b.q3d", "out/c.q3d"})
            EXPECT_TRUE(fs::exists(dir.file(out))) << out;

        // Decompressing the folder back, in parallel, in input order.
        std::vector<std::string> back = {"decompress",
                                         "-j",
                                         jobs,
                                         "--json",
                                         "-o",
                                         dir.file("back"),
                                         dir.file("out/a.q3d"),
                                         dir.file("out/b.q3d"),
                                         dir.file("out/c.q3d")};
        ToolRun d = runQuillet(back);
        EXPECT_EQ(d.exitCode, 0) << d.err;
        auto decoded = parseJsonLines(d.out);
        ASSERT_EQ(decoded.size(), 3u);
        // Checks the last entry against the last input, which shows that the order holds here too,
        // and that the archive's name gives the output its base name.
        EXPECT_EQ(decoded[2]["output"], dir.file("back/c.las"));
        EXPECT_EQ(decoded[0]["points_out"], objects[0]["points_out"]);
    }
}

TEST(QuilletOverwrite, ForceReplacesAnExistingOutput) {
    TempDir dir;
    std::string las = synthFile(dir, "tile.las", 2000);
    writeText(dir.file("tile.q3d"), "old");
    ToolRun r = runQuillet({"compress", las, "-f", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.empty());  // -q prints only errors
    EXPECT_NE(readText(dir.file("tile.q3d")), "old");
    // Opening the result with info shows that the old text was replaced by a complete archive and
    // not merely changed.
    ToolRun i = runQuillet({"info", dir.file("tile.q3d")});
    EXPECT_EQ(i.exitCode, 0) << i.err;
}

// A device is written in place: compressing to a null device or
// decompressing to /dev/null succeeds (and leaves it a device), the
// decompression's summary gives the archive's points.
TEST(QuilletOverwrite, ADeviceOutputIsWrittenInPlace) {
    TempDir dir;
    std::string las = synthFile(dir, "tile.las", 2000);
    ASSERT_EQ(runQuillet({"compress", las, "-q"}).exitCode, 0);
    // A null device of our own where one can be made (root), so that a fault
    // could never touch the system's.
    const std::string device = dir.file("null");
    // mknod for a device needs privileges. Where it fails, this part is passed over and the rest
    // of the test still runs. Major 1 and minor 3 are the null device on Linux.
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        ToolRun c = runQuillet({"compress", las, "-o", device, "-f", "--json"});
        EXPECT_EQ(c.exitCode, 0) << c.err;
        // Writing to a temporary file and renaming it over the output would leave a regular file
        // here.
        EXPECT_TRUE(fs::is_character_file(device));
    }
    for (const char* type : {"las", "ascii"}) {
        SCOPED_TRACE(type);
        ToolRun r =
            runQuillet({"decompress", dir.file("tile.q3d"), "-o", "/dev/null", "-f", "-t", type, "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
        // A count other than zero does not begin with 0, so this text can match only a reported
        // count of zero.
        EXPECT_EQ(r.out.find("\"points_out\":0"), std::string::npos) << r.out;
        // The text report says what it cannot know (the bytes a device took)
        // instead of printing a number that is none.
        const ToolRun text = runQuillet({"decompress", dir.file("tile.q3d"), "-o", "/dev/null", "-f", "-t", type});
        // The ratio needs the output size, so both are shown as unknown, while the point count is
        // still given.
        EXPECT_TRUE(contains(text.out, "-> ? bytes, ratio ?, points ")) << text.out;
    }
    // A pipe gets the bytes a file gets, and the run ends (the tool never
    // opens it to read the output back).
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const char* type : {"las", "laz"}) {
        SCOPED_TRACE(type);
        const std::string file = dir.file(std::string("file.") + type);
        // The same decompression into a regular file serves as the reference for the bytes that
        // come through the pipe.
        ASSERT_EQ(runQuillet({"decompress", dir.file("tile.q3d"), "-o", file, "-t", type, "-q"}).exitCode, 0);
        std::vector<char> piped;
        // Opening a pipe for reading waits for a writer, and opening it for writing waits for a
        // reader, so the two sides must run at the same time. The thread reads until the tool
        // closes its end, which marks the end of the data.
        std::thread reader([&] {
            std::ifstream in(pipe, std::ios::binary);
            piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        });
        ToolRun r = runQuillet({"decompress", dir.file("tile.q3d"), "-o", pipe, "-f", "-t", type, "--json"});
        // piped belongs to the reader until it has ended, so the join must come before the
        // comparison.
        reader.join();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::is_fifo(pipe));
        const std::vector<std::uint8_t> expected = readBytes(file);
        // The form with four iterators also compares the lengths, so a cut-off stream fails. The
        // cast is needed because char may be signed: the byte 0xFF would be -1 on one side and 255
        // on the other.
        EXPECT_TRUE(std::equal(piped.begin(), piped.end(), expected.begin(), expected.end(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << piped.size() << " bytes through the pipe, " << expected.size() << " in the file";
    }
}

// info tells what the archive keeps of its source: file, version, point
// format, point count, the coordinate system with its code, bounds at the
// data's precision, bits per input point. LAS 1.4 inputs compress without
// an "unknown format" line, and the same input gives the same archive.
TEST(QuilletInfo, ShowsTheSourceAndItsCoordinateSystem) {
    QZ_REQUIRE_SAMPLES();
    TempDir dir;
    // lines are fragments expected in the text report, while epsg and points are the values of the
    // JSON report. The text groups thousands and JSON does not, hence 1,000 in one and 1000 in the
    // other.
    struct Case {
        const char* sample;
        std::vector<const char*> lines;
        const char* epsg;
        const char* points;
    };
    // The two samples differ in LAS version and in how they store their coordinate system, GeoTIFF
    // keys in one and WKT in the other, so both ways of finding the code are covered.
    const Case cases[] = {
        {"autzen_geo_proj.las",
         {"source          autzen_geo_proj.las: LAS 1.2, point format 1, 106 points",
          "coordinates     NAD83(HARN) / Oregon Lambert (ft) (EPSG 2994) [GeoTIFF]",
          "kept            coordinates, coordinate system, header fields", "bits per input point"},
         "2994",
         "106"},
        {"1_4_w_evlr.las",
         {"source          1_4_w_evlr.las: LAS 1.4, point format 6, 1,000 points",
          "coordinates     NAD83(HARN) / New Mexico Central (ftUS) (EPSG 2903) [WKT]",
          "data x          1694038.445637 .. 1694539.677014"},
         "2903",
         "1000"},
    };
    for (const Case& c : cases) {
        const std::string q3d = dir.file(std::string(c.sample) + ".q3d");
        ToolRun compress = runQuillet({"compress", samplePath(c.sample), "-o", q3d, "-r", "0.5"});
        ASSERT_EQ(compress.exitCode, 0) << compress.err;
        EXPECT_FALSE(contains(compress.err, "unknown")) << compress.err;
        // The bytes must be kept before the second run, which writes over the same path with -f.
        // Using one path also keeps the output's name from causing a difference.
        const std::vector<std::uint8_t> first = readBytes(q3d);
        ASSERT_EQ(runQuillet({"compress", samplePath(c.sample), "-o", q3d, "-r", "0.5", "-f", "-q"}).exitCode,
                  0);
        EXPECT_EQ(readBytes(q3d), first) << c.sample;
        ToolRun text = runQuillet({"info", q3d});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        for (const char* line : c.lines) EXPECT_TRUE(contains(text.out, line)) << line << "\n" << text.out;
        ToolRun json = runQuillet({"info", q3d, "--json"});
        auto o = parseJsonObject(json.out.substr(0, json.out.find('\n')));
        EXPECT_EQ(o["crs.epsg"], c.epsg);
        EXPECT_EQ(o["source.points"], c.points);
        EXPECT_EQ(o["source.file"], c.sample);
        // Divides by the points of the source and not by those left after merging: for the first
        // sample, 8 times the archive's size over 106. The margin allows for the rounding of the
        // printed figure.
        EXPECT_NEAR(std::stod(o["bits_per_input_point"]), 8.0 * fs::file_size(q3d) / std::stod(c.points),
                    0.01);
    }
}

}  // namespace
}  // namespace quillet::test
