// quillet compress --keep: the note that names what is not kept, the kinds
// kept through compress and decompress, and the command lines it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/las_builder.h"
#include "support/test_support.h"
#include "tool_fixtures.h"

namespace quillet::test {
namespace {

// Commas go in from the right, so an insertion never shifts the places still to come. For 1234567
// the first goes in at 4 (1234,567), the next at 1 (1,234,567), and the loop ends at -2. The test
// at > 0 keeps 123 from becoming ",123", and the signed index lets one or two digits start below
// zero instead of wrapping.
std::string groupedThousands(std::uintmax_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A format 1 file whose points carry classification, intensity and GPS time
// and nothing else: the returns, angle, user data and source are all 0.
void writeInput(const std::string& path) {
    LasBuilder las;
    las.format(1);
    for (int i = 0; i < 40; ++i) {
        LasRecord r;
        // X grows with i, so no two of the 40 points share a position; the tests below count on
        // getting 40 points back.
        r.X = 400 * i;
        r.Y = 300 * (i % 5);
        r.Z = 100 * (i % 3);
        r.classification = static_cast<std::uint8_t>(i % 2 == 0 ? 2 : 6);
        r.intensity = static_cast<std::uint16_t>(100 + i);
        // The times run from 1000 to 1039, one per point. Whole numbers of this size are exact in
        // a double, so they can be compared with == after a round trip.
        r.gps_time = 1000.0 + i;
        las.add(r);
    }
    las.write(path);
}

TEST(QuilletKeep, SaysOncePerFileWhatIsNotKept) {
    TempDir dir;
    const std::string input = dir.file("in.las");
    writeInput(input);
    struct Case {
        std::vector<std::string> keep;
        const char* note;  // nullptr: none
    };
    // The expected notes hold both the opening words and the closing "; use --keep", so a note
    // that lists a kind too many or too few does not match. The third case names the kinds in
    // another order than the note does.
    const Case cases[] = {
        {{}, "not kept: classification, intensity, GPS time; use --keep"},
        {{"--keep", "class"}, "not kept: intensity, GPS time; use --keep"},
        {{"--keep", "time,intensity,class"}, nullptr},
        {{"--keep", "all"}, nullptr},
    };
    for (const Case& c : cases) {
        // All cases, and the quiet run of each, write the same out.q3d, hence -f.
        std::vector<std::string> args = {"compress", input, "-o", dir.file("out.q3d"), "-r", "1", "-f"};
        args.insert(args.end(), c.keep.begin(), c.keep.end());
        const ToolRun r = runQuillet(args);
        // keep[1] is the value after --keep; the case without the option has an empty vector,
        // which must not be indexed.
        SCOPED_TRACE(c.keep.empty() ? "no --keep" : c.keep[1]);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (c.note != nullptr) {
            EXPECT_EQ(occurrences(r.err, c.note), 1u) << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, "not kept")) << r.err;
        }
        // Quiet runs say nothing.
        args.push_back("-q");
        EXPECT_FALSE(contains(runQuillet(args).err, "not kept"));
    }
}

TEST(QuilletKeep, KeptKindsComeBackInTheInputsFormat) {
    TempDir dir;
    const std::string input = dir.file("in.las");
    writeInput(input);
    const std::string q3d = dir.file("out.q3d"), las = dir.file("back.las");
    // Intensity is left out on purpose: it is nonzero in every input point, so the zeros expected
    // below show that only the kinds asked for are kept.
    ASSERT_EQ(runQuillet({"compress", input, "-o", q3d, "-r", "1", "--keep", "class,time"}).exitCode, 0);
    const ToolRun back = runQuillet({"decompress", q3d, "-o", las});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    const std::vector<std::uint8_t> bytes = readBytes(las);
    const ParsedLas parsed = parseLas(bytes);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.format, 1);
    // A format 1 record is the 20 bytes of format 0 followed by an 8-byte GPS time, 28 in all. The
    // reading of the times below relies on this length.
    EXPECT_EQ(parsed.record_length, 28);
    ASSERT_EQ(parsed.records.size(), 40u);
    // Sets make the checks independent of the order in which the points come back.
    std::set<int> classes;
    std::set<double> times;
    for (std::size_t i = 0; i < parsed.records.size(); ++i) {
        const LasRecord& r = parsed.records[i];
        classes.insert(r.classification);
        double time = 0;
        // The time is read from the raw bytes, at offset 20 of the record: for i = 2 that is 28 *
        // 2 + 20 = 76 bytes into the point data. It is copied with memcpy because such an address
        // need not be aligned for a double.
        std::memcpy(&time, bytes.data() + parsed.offset_to_point_data + 28 * i + 20, 8);
        times.insert(time);
        EXPECT_EQ(r.intensity, 0) << "not asked for";
    }
    EXPECT_EQ(classes, (std::set<int>{2, 6}));
    // 40 different values among 40 records mean that no time was lost or given to two points.
    EXPECT_EQ(times.size(), 40u);
    EXPECT_EQ(*times.begin(), 1000.0);
    EXPECT_FALSE(contains(back.err, "not written")) << back.err;
    // Outputs that cannot carry them say so.
    const ToolRun xyz = runQuillet({"decompress", q3d, "-o", dir.file("back.xyz"), "-t", "xyz"});
    // Leaving attributes out is a note on the error stream, not a failure, so the exit code stays
    // 0.
    EXPECT_EQ(xyz.exitCode, 0);
    EXPECT_TRUE(contains(xyz.err, "the point attributes of the archive are not written")) << xyz.err;
    // An archive made without --keep has no attributes to lose, so the same kind of output must
    // stay silent.
    const std::string plain = dir.file("plain.q3d");
    ASSERT_EQ(runQuillet({"compress", input, "-o", plain, "-r", "1", "-q"}).exitCode, 0);
    EXPECT_FALSE(contains(runQuillet({"decompress", plain, "-o", dir.file("plain.xyz"), "-t", "xyz"}).err,
                          "not written"));
    // A LAZ output carries the attributes and the coordinate system as the
    // LAS output does (tests/api/laz_output_test.cpp compares the files);
    // the export behind --log carries neither, and says so.
    const ToolRun laz = runQuillet({"decompress", q3d, "-o", dir.file("back.laz"), "-t", "laz"});
    EXPECT_EQ(laz.exitCode, 0) << laz.err;
    EXPECT_FALSE(contains(laz.err, "not written")) << laz.err;
    EXPECT_FALSE(contains(runQuillet({"decompress", plain, "-o", dir.file("plain.laz"), "-t", "laz"}).err,
                          "not written"));
    // Same archive and output type as the run before; only --log differs, so the notes come from
    // that option.
    const ToolRun logged = runQuillet(
        {"decompress", q3d, "-o", dir.file("logged.laz"), "-t", "laz", "--log", dir.file("run.log")});
    EXPECT_EQ(logged.exitCode, 0) << logged.err;
    EXPECT_TRUE(contains(logged.err, "the point attributes of the archive are not written")) << logged.err;
    EXPECT_TRUE(contains(logged.err, "the coordinate system of the archive is not written")) << logged.err;
}

// info gives the bytes of the LAS output as a decompression writes it: with
// the kept attributes in the input's point format, their extra bytes and
// description, and LAS 1.4's longer header for formats 6 and up.
TEST(QuilletKeep, InfoGivesTheBytesOfTheLasOutputWithItsAttributes) {
    TempDir dir;
    const std::string built = dir.file("in.las");
    writeInput(built);
    struct Case {
        std::string input;
        const char* keep;  // nullptr: none
        bool sample;
    };
    const Case cases[] = {
        {built, nullptr, false},
        {built, "class,time", false},
        {built, "all", false},
        {samplePath("extrabytes.las"), "all", true},
        {samplePath("1_4_w_evlr.las"), "all", true},
        {samplePath("1_4_w_evlr.las"), "class", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + (c.keep != nullptr ? c.keep : "-"));
        // Only the sample files may be skipped; the cases on the built input run everywhere.
        if (c.sample && !std::filesystem::exists(c.input)) continue;  // the samples are not here
        const std::string q3d = dir.file("out.q3d"), las = dir.file("back.las");
        std::vector<std::string> args = {"compress", c.input, "-o", q3d, "-r", "0.5", "-f", "-q"};
        if (c.keep != nullptr) args.insert(args.end(), {"--keep", c.keep});
        ASSERT_EQ(runQuillet(args).exitCode, 0);
        const ToolRun info = runQuillet({"info", q3d, "--json"});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        // Only the first line of the output is parsed; without a line break, find gives npos and
        // substr takes the whole text.
        auto figures = parseJsonObject(info.out.substr(0, info.out.find('\n')));
        ASSERT_EQ(runQuillet({"decompress", q3d, "-o", las, "-f", "-q"}).exitCode, 0);
        // The size is measured on the file just written, so the figure info gives from the archive
        // alone is held against a real decompression.
        EXPECT_EQ(figures["output_bytes.las"], std::to_string(std::filesystem::file_size(las)));
        EXPECT_TRUE(
            contains(runQuillet({"info", q3d}).out,
                     "output LAS      " + groupedThousands(std::filesystem::file_size(las)) + " bytes"));
    }
}

// Attributes of LAS 1.4 point formats go into a LAS output; a LAZ output
// holds them for format 6 without extra bytes (the layered core alone) and,
// when no point changes the scanner channel, for formats 7 and 8 and extra
// bytes too; otherwise it holds the points without them and says so.
TEST(QuilletKeep, ALazOutputSaysWhenItLeavesAttributesOut) {
    // The records of formats 6, 7 and 8 are 30, 36 and 38 bytes long, so lengths 33 and 41 mean
    // three extra bytes. A switch of channel costs the attributes in each case except plain format
    // 6.
    const struct {
        int format, length;
        bool channelSwitch, carried;
    } cases[] = {{6, 30, false, true}, {6, 30, true, true},  {6, 33, false, true}, {6, 33, true, false},
                 {7, 36, false, true}, {7, 36, true, false}, {8, 38, false, true}, {8, 41, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.length) +
                     (c.channelSwitch ? " with a switch of channel" : ""));
        // A directory per case keeps the outputs apart, so no command here needs to overwrite a
        // file.
        TempDir dir;
        const std::string input = dir.file("in.las");
        LasBuilder las;
        las.version(1, 4).headerSize(375).format(c.format).recordLength(c.length).pointCount64(30);
        for (int i = 0; i < 30; ++i) {
            LasRecord r;
            r.X = 400 * i;
            r.Y = 300 * (i % 5);
            r.Z = 100 * (i % 3);
            r.intensity = static_cast<std::uint16_t>(50 + i);
            // The return number sits in the low four bits and the number of returns in the high
            // four: i = 5 gives return 2 of 4, 0x42.
            r.flags = static_cast<std::uint8_t>((1 + i % 4) | (4 << 4));  // return i % 4 + 1 of 4
            // Byte 15 of the records of LAS 1.4 (scanner channel in bits 4
            // and 5): channel 2 throughout, or channel 1 from point 20 on.
            r.classification = static_cast<std::uint8_t>(c.channelSwitch ? (i >= 20 ? 0x10 : 0) : 0x20);
            r.scan_angle = static_cast<std::int8_t>(i);  // the classification of LAS 1.4
            r.rgb[0] = static_cast<std::uint16_t>(1000 + 17 * i);
            r.rgb[1] = static_cast<std::uint16_t>(i * i);
            las.add(r);
        }
        las.write(input);
        const std::string q3d = dir.file("out.q3d");
        ASSERT_EQ(runQuillet({"compress", input, "-o", q3d, "-r", "1", "--keep", "all", "-q"}).exitCode, 0);
        const ToolRun laz = runQuillet({"decompress", q3d, "-o", dir.file("back.laz"), "-t", "laz"});
        ASSERT_EQ(laz.exitCode, 0) << laz.err;
        // The LAS output of the same archive is the reference: it must carry the attributes in
        // every case, and its records are compared with those of the LAZ output below.
        const ToolRun back = runQuillet({"decompress", q3d, "-o", dir.file("back.las")});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_FALSE(contains(back.err, "not written")) << back.err;
        const std::vector<std::uint8_t> lasBytes = readBytes(dir.file("back.las"));
        const ParsedLas lasOut = parseLas(lasBytes), lazOut = parseLas(readBytes(dir.file("back.laz")));
        EXPECT_EQ(lasOut.format, c.format);
        if (!c.carried) {
            EXPECT_TRUE(contains(laz.err,
                                 "a LAZ output carries those of point formats 0 to 3, and of 6 to 8 when "
                                 "all points are of one scanner channel, only"))
                << laz.err;
            // LAZ sets the top bit of the format byte to mark compression, so format 6 is stored
            // as 0x86; the mask removes it. Without the attributes the points fall back to format
            // 0.
            EXPECT_EQ(lazOut.format & 0x7F, 0);
            continue;
        }
        EXPECT_FALSE(contains(laz.err, "not written")) << laz.err;
        EXPECT_EQ(lazOut.format & 0x7F, c.format);
        EXPECT_EQ(lazOut.record_length, c.length);
        // -1 is no point format, so the check below fails if the reader never sets it.
        int lazFormat = -1;
        const std::vector<std::uint8_t> ours = readerRecords(dir.file("back.laz"), lazFormat);
        const std::size_t bytes = 30u * static_cast<std::size_t>(c.length);
        // std::equal reads as many bytes from the LAS file as the first range holds, so the file
        // must be known to be long enough before the comparisons.
        ASSERT_GE(lasBytes.size(), lasOut.offset_to_point_data + bytes);
        EXPECT_EQ(lazFormat, c.format);
        // The sizes are compared first, and && stops there when they differ. Equality is byte for
        // byte, so the two outputs must also agree on the order of the points.
        EXPECT_TRUE(ours.size() == bytes &&
                    std::equal(ours.begin(), ours.end(), lasBytes.begin() + lasOut.offset_to_point_data))
            << "our reader's records of the LAZ output";
        std::vector<std::uint8_t> theirs;
        // A second decoder reads the same file, so a mistake shared by our writer and reader would
        // still show. When it gives no records, the case rests on our reader alone.
        if (!lazPerfRecords(dir.file("back.laz"), theirs)) continue;
        ASSERT_EQ(theirs.size(), bytes);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), lasBytes.begin() + lasOut.offset_to_point_data))
            << "laz-perf's records of the LAZ output";
    }
}

TEST(QuilletKeep, RefusesUnknownKindsAndARunLog) {
    TempDir dir;
    const std::string input = dir.file("in.las");
    writeInput(input);
    // One known kind beside an unknown one: the whole command is refused, rather than going on
    // with class alone.
    const ToolRun unknown =
        runQuillet({"compress", input, "-o", dir.file("a.q3d"), "--keep", "class,colour"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(contains(unknown.err, "unknown point attribute 'colour'")) << unknown.err;
    const ToolRun logged = runQuillet(
        {"compress", input, "-o", dir.file("b.q3d"), "--keep", "all", "--log", dir.file("run.log")});
    EXPECT_EQ(logged.exitCode, 2);
    EXPECT_TRUE(contains(logged.err, "--keep does not go with --log")) << logged.err;
    // Both refusals must come before any output is created; the two names differ so that each
    // command is checked by itself.
    EXPECT_FALSE(fs::exists(dir.file("a.q3d")));
    EXPECT_FALSE(fs::exists(dir.file("b.q3d")));
}

}  // namespace
}  // namespace quillet::test
