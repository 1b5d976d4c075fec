// The commands' own parts, in-process: the command line as CLI11 reads it for
// each command, the JSON numbers of the reports, and the point counts read
// from cloud files; and the point counts decompress reports for each output
// type, through the built program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <thread>

#include "command_line.h"
#include "file_batch.h"
#include "report.h"
#include "support/test_support.h"
#include "tool_files.h"
#include "tool_fixtures.h"

namespace quillet::test {
namespace {

using tool::Options;

// An unknown name throws std::runtime_error, which parse() does not catch, so a mistyped command
// in a test table ends the test and is not mistaken for a usage message.
const tool::Command& commandNamed(const std::string& name) {
    for (const tool::Command* c : {&tool::compressCommand(), &tool::decompressCommand(), &tool::infoCommand(),
                                   &tool::verifyCommand(), &tool::synthCommand()}) {
        if (name == c->name) return *c;
    }
    throw std::runtime_error("no command " + name);
}

// The command line after "quillet": the options, or the usage message.
struct Parsed {
    // Set when the command line was accepted. An empty usage alone does not show that, since a
    // request for help leaves it empty too.
    std::optional<Options> options;
    std::string usage;
};

// The first word picks the command and is not passed on to the parser; an empty list makes at()
// throw. Help arrives as a UsageError with an empty text, so it takes the same path as a refusal.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    try {
        p.options = tool::parseCommandLine(commandNamed(args.at(0)), {args.begin() + 1, args.end()});
    } catch (const tool::UsageError& e) {
        p.usage = e.what();
    }
    return p;
}

// One accepted command line, a predicate on the options it must give, and a label that names the
// case when it fails.
struct ValueCase {
    std::vector<std::string> args;
    std::function<bool(const Options&)> holds;
    const char* what;
};

TEST(CommandLine, ReadsEveryFormOfTheOptions) {
    // hardware_concurrency() may give 0 when the number is not known; -j 0 must then still mean
    // one job.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // After "--" even "--json" is an input, hence the check that o.json stays false. The synth
    // case uses the largest 32-bit count, 2147483647, and the largest signed 64-bit seed, 2^63 -
    // 1, to show that neither is narrowed on the way.
    const ValueCase cases[] = {
        {{"compress", "a.las", "--resolution=0.25"},
         [](auto& o) { return o.resolution == 0.25; },
         "--name=value"},
        {{"compress", "a.las", "-r", "0.5", "-r", "0.75"},
         [](auto& o) { return o.resolution == 0.75; },
         "last wins"},
        {{"compress", "a.las", "-r", "1e-3"}, [](auto& o) { return o.resolution == 1e-3; }, "exponent"},
        {{"compress", "a.las", "-j", "0"},
         [&](auto& o) { return o.jobs == static_cast<int>(cores); },
         "-j 0"},
        {{"compress", "a.las", "--jobs", "7"}, [](auto& o) { return o.jobs == 7; }, "--jobs N"},
        {{"compress", "-o", "out", "a.las", "b.las"},
         [](auto& o) {
             return o.output == "out" && o.inputs == std::vector<std::string>{"a.las", "b.las"};
         },
         "inputs around options"},
        {{"compress", "-f", "--", "-a.las", "--json"},
         [](auto& o) {
             return o.force && !o.json && o.inputs == std::vector<std::string>{"-a.las", "--json"};
         },
         "-- ends the options"},
        {{"compress", "a.las", "--log", "run.log", "--overwrite-log", "--xyz", "-v", "--child"},
         [](auto& o) { return o.logPath == "run.log" && o.overwriteLog && o.xyz && o.verbose && o.child; },
         "flags"},
        {{"decompress", "a.q3d", "-t", "ascii"}, [](auto& o) { return o.outputType == "ascii"; }, "-t"},
        {{"decompress", "a.q3d"}, [](auto& o) { return o.outputType == "las" && o.jobs == 1; }, "defaults"},
        {{"synth", "s.las", "-n", "2147483647", "--seed=9223372036854775807", "--edge", "100000"},
         [](auto& o) { return o.points == INT32_MAX && o.seed == 9223372036854775807ull && o.edge == 100000; },
         "largest values"},
        {{"verify", "a.las", "a.q3d", "--xyz", "--json"}, [](auto& o) { return o.xyz && o.json; }, "verify"},
    };
    for (const ValueCase& c : cases) {
        Parsed p = parse(c.args);
        // Must be an ASSERT, as the next line dereferences the options.
        ASSERT_TRUE(p.options) << c.what << ": " << p.usage;
        EXPECT_TRUE(c.holds(*p.options)) << c.what;
        EXPECT_EQ(p.options->command, c.args[0]) << c.what;
    }
}

struct MessageCase {
    std::vector<std::string> args;
    const char* usage;  // the whole message; empty: help was asked for
};

TEST(CommandLine, RefusesWithTheToolsOwnMessages) {
    // Where a line holds more than one thing to judge, the earlier one decides: "-r -1e-9x" is
    // refused although a valid "-r 2" follows, and "-r 0" although --help does. An option takes
    // the next word as its value even if it begins with dashes, so "-r --xyz" complains of the
    // number. "--resolution=" counts as a missing value, whereas a separate empty word after -o is
    // a value and gets a message of its own. In "-fr" the flags are bunched, and -r is the one
    // left without a value.
    const MessageCase cases[] = {
        {{"compress", "a.las", "-r"}, "option -r needs a value"},
        {{"compress", "a.las", "--resolution"}, "option --resolution needs a value"},
        {{"compress", "a.las", "--resolution="}, "option --resolution needs a value"},
        {{"compress", "a.las", "-fr"}, "option -r needs a value"},
        {{"synth", "s.las", "--json=1"}, "option --json takes no value"},
        {{"compress", "a.las", "--bogus=3"}, "unknown option '--bogus' for compress"},
        {{"info", "a.q3d", "-o", "x"}, "unknown option '-o' for info"},
        {{"synth", "s.las", "-v"}, "unknown option '-v' for synth"},
        {{"compress", "a.las", "-r", "-1e-9x", "-r", "2"},
         "the resolution must be a finite number above 0, not '-1e-9x'"},
        {{"compress", "a.las", "-r", "--xyz"}, "the resolution must be a finite number above 0, not '--xyz'"},
        {{"compress", "a.las", "-j", "1025"},
         "the number of jobs must be a whole number from 0 to 1024, not '1025'"},
        {{"compress", "a.las", "-o", ""}, "the output path is empty"},
        {{"compress", "a.las", "--log", ""}, "the log path is empty"},
        {{"decompress", "a.q3d", "--type=lax"}, "the output type must be las, laz, xyz or ascii, not 'lax'"},
        {{"synth", "s.las", "--seed", "-1"}, "the seed must be a whole number of at least 0, not '-1'"},
        {{"synth", "s.las", "--edge", "9"}, "the edge must be a whole number of metres from 10 to 100000, not '9'"},
        {{"compress", "a.las", "--quiet", "--verbose"}, "-q and -v exclude each other"},
        {{"decompress", "a.q3d", "--overwrite-log"}, "--overwrite-log needs --log FILE"},
        {{"info"}, "no input file given"},
        {{"verify", "a", "b", "c"}, "verify takes INPUT and FILE.q3d (or a decompressed file)"},
        {{"synth", "a.las", "b.las"}, "synth takes one OUTPUT.las"},
        {{"compress", "a.las", "-r", "0", "--help"},
         "the resolution must be a finite number above 0, not '0'"},
        {{"compress", "a.las", "-x", "--help"}, "unknown option '-x' for compress"},
    };
    for (const MessageCase& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.usage, c.usage) << c.args.back();
        // No case in this table has an empty message, so each of them must also leave the options
        // unset.
        EXPECT_EQ(p.options.has_value(), std::string(c.usage).empty()) << c.args.back();
    }
}

// The counterpart of the refusals above: once help has been read, a later unknown option, a
// missing value or too many operands no longer matter. The empty usage together with absent
// options is what marks help.
TEST(CommandLine, HelpWinsOverWhatFollowsIt) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"compress", "--help"},
                                               {"decompress", "-h", "-t", "laz"},
                                               {"synth", "--help", "a", "b"},
                                               {"verify", "a.las", "-h", "--bogus"},
                                               {"info", "x.q3d", "--help", "-r"}}) {
        Parsed p = parse(args);
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_EQ(p.usage, "") << args[0];
    }
}

TEST(ReportNumbers, HaveTenSignificantDigitsAndNoFractionWhenWhole) {
    // Ten digits count from the first one that is not zero: 9.4844098751234 becomes 9.484409875,
    // and 5403999.999999999 rounds up to the whole number 5404000, which then shows no fraction.
    // NaN and infinity have no form in JSON and become null.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5"},
        {-2.0, "-2"},
        {512000.0, "512000"},
        {0.25, "0.25"},
        {1.0 / 3.0, "0.3333333333"},
        {9.4844098751234, "9.484409875"},
        {5403999.999999999, "5404000"},
        {1e-7, "1e-07"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    // The dumped text is compared and not the value, because the number of digits is what is being
    // tested.
    for (const auto& [value, text] : cases) EXPECT_EQ(tool::jsonNumber(value).dump(), text) << value;
    // A count of -1 means unknown, which is also what cloudPoints() gives for a file it cannot
    // count. 3000000000 lies beyond a signed 32-bit integer and must come out unharmed.
    EXPECT_EQ(tool::jsonCount(-1).dump(), "null");
    EXPECT_EQ(tool::jsonCount(3000000000).dump(), "3000000000");
    EXPECT_EQ(tool::jsonSeconds(1.23456).dump(), "1.235");
}

// Cloud files made by hand: only the bytes the count is read from are real.
std::vector<std::uint8_t> lasHeader(std::uint32_t points, const char* signature = "LASF") {
    // 227 bytes is the size of a LAS 1.2 header; the zeros left in the other fields do not matter
    // to the count.
    std::vector<std::uint8_t> b(227, 0);
    // Copies four characters without the terminator, so a signature must have at least four.
    std::memcpy(b.data(), signature, 4);
    // The point count lies at byte 107, lowest byte first: 3000000000 is 0xB2D05E00 and is stored
    // as 00 5E D0 B2.
    for (int i = 0; i < 4; ++i) b[107 + i] = static_cast<std::uint8_t>(points >> (8 * i));
    return b;
}

// A leading 32-bit count, then three doubles of 8 bytes for each point, all zero here: 3 points
// make 4 + 24 * 3 = 76 bytes. The max() keeps a negative count from becoming a huge size.
std::vector<std::uint8_t> xyzBinary(std::int32_t points) {
    std::vector<std::uint8_t> b = blockBytes({points});
    b.resize(4 + 24 * static_cast<std::size_t>(std::max(points, 0)), 0);
    return b;
}

TEST(CloudPoints, AreReadFromEachKindOfFile) {
    using tool::CloudFile;
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        CloudFile kind;
        std::int64_t points;
    };
    auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // A result of -1 means that no count could be read, as distinct from a count of 0. "short.las"
    // keeps 110 bytes, one fewer than the 111 needed for the count at bytes 107 to 110, and
    // "cut.xyz" has three of the four bytes of its count. An empty text file is a valid cloud of 0
    // points, and "big.las" needs the count read as unsigned.
    const Case cases[] = {
        {"big.las", lasHeader(3000000000u), CloudFile::Las, 3000000000},
        {"empty.las", lasHeader(0), CloudFile::Las, 0},
        {"other.las", lasHeader(5, "LASX"), CloudFile::Las, -1},
        {"short.las", cut(lasHeader(5), 110), CloudFile::Las, -1},
        {"three.xyz", xyzBinary(3), CloudFile::XyzBinary, 3},
        {"cut.xyz", {1, 0, 0}, CloudFile::XyzBinary, -1},
        {"two.xyz.txt", text("1  2  3\r\n4  5  6\r\n"), CloudFile::XyzText, 2},
        {"none.xyz.txt", {}, CloudFile::XyzText, 0},
    };
    for (const Case& c : cases) {
        writeBytes(dir.file(c.name), c.bytes);
        EXPECT_EQ(tool::cloudPoints(dir.file(c.name), c.kind), c.points) << c.name;
    }
    // A missing text file gives -1, unlike the empty one above, which gives 0.
    EXPECT_EQ(tool::cloudPoints(dir.file("missing.las"), CloudFile::XyzText), -1);
}

// The count decompress reports is that of the file it wrote, whatever its type.
TEST(QuilletDecompress, ReportsThePointsOfTheWrittenFileForEachType) {
    TempDir dir;
    std::string las = dir.file("tile.las");
    ASSERT_EQ(runQuillet({"synth", las, "-n", "6000", "-q"}).exitCode, 0);
    ASSERT_EQ(runQuillet({"compress", las, "-r", "0.5", "-q"}).exitCode, 0);
    ToolRun info = runQuillet({"info", dir.file("tile.q3d"), "--json"});
    // The archive's own count is the reference, not the 6000 asked for, because points that share
    // a sub-cell merge into one when compressed.
    const std::string points = parseJsonObject(info.out.substr(0, info.out.find('\n')))["points"];
    // Guards against a nearly empty archive, with which the comparisons below would show little.
    ASSERT_GT(std::stoll(points), 5000);
    for (const char* type : {"las", "laz", "xyz", "ascii"}) {
        std::string out = dir.file(std::string("back.") + type);
        ToolRun d = runQuillet({"decompress", dir.file("tile.q3d"), "-t", type, "-o", out, "--json"});
        ASSERT_EQ(d.exitCode, 0) << type << d.err;
        auto o = parseJsonObject(d.out.substr(0, d.out.find('\n')));
        // Both sides are the text of the JSON values, so the counts must also be written alike.
        EXPECT_EQ(o["points_out"], points) << type;
        EXPECT_EQ(o["points_in"], points) << type;
    }
}

// A child process of a parallel run that the stop reaches only once its file
// is done (here: the signal lands while the file's work returns) ends as the
// file did, not with 128 + the signal, which its parent would report as a
// stopped file besides the child's own report of it; a child whose file the
// stop cut short still ends with 128 + the signal.
TEST(FileBatch, AChildWhoseFileWasDoneWhenTheStopCameEndsAsTheFileDid) {
    TempDir dir;
    writeText(dir.file("in.las"), "an input");
    // SIGTERM is 15, so the file that was cut short must end with 128 + 15 = 143.
    const struct {
        const char* name;
        bool fileOk;
        int exitCode;
    } cases[] = {{"done", true, tool::kExitOk}, {"cut short", false, 128 + SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.command = "decompress";
        o.inputs = {dir.file("in.las")};
        o.output = dir.file("out.las");
        // Makes the batch act as the child of a parallel run, the case in which the exit code is
        // read by a parent process.
        o.child = true;
        o.quiet = true;
        o.force = true;
        tool::FileJob job;
        job.extension = ".las";
        // Replaces the real work on a file: it opens neither path and just reports the outcome the
        // case asks for. raise() returns once the handler has run, so the stop is already noted
        // when the report is filled in. The handler must be in place by then, as an unhandled
        // SIGTERM would end the whole test program.
        job.one = [&c](const std::string& input, const std::string& output, bool) {
            tool::FileReport r = tool::startReport(input, output);
            ::raise(SIGTERM);  // the stop handler notes it; the work still returns
            r.ok = c.fileOk;
            if (!r.ok) r.error = "stopped";
            return r;
        };
        EXPECT_EQ(tool::runFileBatch(o, job), c.exitCode);
    }
}

}  // namespace
}  // namespace quillet::test
