// The compression and decompression pipelines end to end, through the
// exports: the no-loss promise, the archive's layout, messages, progress,
// the run log, and every failure's status and leftovers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

#include "api/exports.h"
#include "api/quillet.h"
#include "api/run_services.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/grid_files.h"
#include "codec/sparse_blocks.h"
#include "format/names.h"
#include "platform/platform.h"
#include "support/cloud_check.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Every run of this suite works in a temporary directory of its own.
class Pipeline : public ::testing::Test {
protected:
    // Inputs and outputs of a test go into work and the library's temporary folders into tmp.
    // Keeping the two apart lets leftovers() look at tmp without meeting the files a test wrote
    // itself.
    TempDir work;
    TempDir tmp;
    // Members are built in the order they are declared, and this initialiser reads tmp.path(), so
    // the line must stay below tmp.
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

    std::string path(const std::string& name) const { return work.file(name); }

    // Saves a cloud as LAS through the library and reads it back, so that the
    // check compares against the coordinates the file really holds.
    Cloud saveLas(const Cloud& cloud, const std::string& file) {
        DoubleArray1Doffset x, y, z;
        toArrays(cloud, x, y, z);
        // EXPECT and not ASSERT here and in the loaders below: a fatal assertion returns without a
        // value, which does not compile in a function that returns a Cloud.
        EXPECT_EQ(QZ_SaveLas(file, 1, static_cast<int>(cloud.size()), x, y, z), 0);
        return loadLas(file);
    }

    // Takes the size of the arrays as the number of points, which holds for QZ_LoadLas. Arrays
    // from QZ_DecompressToMemory are larger than their content, so tests of that export pass its
    // count to fromArrays instead. The six bounds are required by the signature and dropped here.
    static Cloud loadLas(const std::string& file) {
        DoubleArray1Doffset x, y, z;
        double b[6];
        EXPECT_EQ(QZ_LoadLas(file, 1, x, y, z, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 0);
        return fromArrays(x, y, z, static_cast<int>(x.getSize()));
    }

    // Reads a 32-bit point count and then 24 bytes a point, three doubles in the machine's own
    // byte order; two points make a file of 4 + 48 = 52 bytes. Point 0 starts at byte 4, which is
    // not aligned for a double, hence the copies with memcpy. A file too short for the count gives
    // an empty cloud, which the caller has to check for.
    static Cloud loadXyzBinary(const std::string& file) {
        const std::vector<std::uint8_t> bytes = readBytes(file);
        Cloud cloud;
        if (bytes.size() < 4) return cloud;
        std::int32_t n;
        std::memcpy(&n, bytes.data(), 4);
        EXPECT_EQ(bytes.size(), 4 + 24 * static_cast<std::size_t>(n));
        for (std::int32_t i = 0; i < n; ++i) {
            double v[3];
            std::memcpy(v, bytes.data() + 4 + 24 * i, 24);
            cloud.push_back({v[0], v[1], v[2]});
        }
        return cloud;
    }

    // Expects each line, the last one too, to end in CR LF. The parse accepts any run of blanks
    // between the numbers, because a blank in a scanf format matches any amount of white space;
    // the exact separator is pinned in LoadAndSaveThroughTheLasFunctions.
    static Cloud loadXyzAscii(const std::string& file) {
        const std::string text = readText(file);
        Cloud cloud;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            EXPECT_NE(end, std::string::npos);
            // Leaving the loop is needed as well as the failed check: npos + 2 wraps round to 1,
            // and the scan would start over without end.
            if (end == std::string::npos) break;
            Point p{};
            EXPECT_EQ(std::sscanf(text.substr(start, end - start).c_str(), "%lf  %lf  %lf", &p.x, &p.y, &p.z),
                      3);
            cloud.push_back(p);
            start = end + 2;
        }
        return cloud;
    }

    // Lists the entry names in the order the archive's directory holds them, which the layout test
    // depends on. Needs the unzip tool on the path, and relies on unzip -Z1 ending each name with
    // a newline.
    static std::vector<std::string> entries(const std::string& archive) {
        std::string listing;
        EXPECT_EQ(runCommand("unzip -Z1 " + shellQuote(archive), &listing), 0);
        std::vector<std::string> names;
        std::size_t start = 0;
        while (start < listing.size()) {
            const std::size_t end = listing.find('\n', start);
            names.push_back(listing.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }

    // Counts the entries directly in tmp whose name starts with QRX-, so a working folder counts
    // as one whatever it holds. rfind from position 0 can match at the start alone, which makes it
    // a prefix test.
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().rfind("QRX-", 0) == 0) ++n;
        }
        return n;
    }
};

// A cloud whose grid at resolution 1 has one block in each of `tiles` tiles
// along x (tiles are 750 units wide at that resolution).
Cloud cloudWithTiles(int tiles) {
    // Each tile gets 20 points, from x = 750t + 0.25 to 750t + 57.25, well inside its 750 units,
    // so no neighbouring tile is touched. Tests rely on the total of 20 * tiles + 1: seven tiles
    // give the 141 points that the compression reports.
    Cloud cloud;
    for (int t = 0; t < tiles; ++t) {
        for (int n = 0; n < 20; ++n)
            cloud.push_back({750.0 * t + 3.0 * n + 0.25, 0.5 + 0.02 * n, 0.25 + 0.04 * n});
    }
    // One more point in the last tile, at x = 1600 for three tiles. It sets the largest x and y of
    // the cloud and starts no new tile, since the third one reaches from 1500 to 2250.
    cloud.push_back({750.0 * (tiles - 1) + 100.0, 1.0, 1.0});
    return cloud;
}

// One run of the round trip. outputType goes to QZ_Decompress and also picks the loader that reads
// the result back; the extension just completes the name of the output file.
struct RoundTripCase {
    double resolution;
    int outputType;
    const char* extension;
};

// Pipeline already is a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class RoundTrip : public Pipeline, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, KeepsThePromiseForEveryOutputType) {
    const RoundTripCase c = GetParam();
    // Coordinates with few integer digits, so that the ASCII form keeps them.
    const Cloud input = saveLas(syntheticCloud(20000, 1200.0, 3400.0, 600.0, 7), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), c.resolution, "", "", 0, 1), 0);
    ASSERT_EQ(QZ_Decompress(path("c.q3d"), path(std::string("out.") + c.extension), "", 0, c.outputType), 0);
    const std::string out = path(std::string("out.") + c.extension);
    // Any type other than 1 and 2 is read as text, so a new case with another binary type needs a
    // branch of its own here.
    Cloud output = c.outputType == 1   ? loadLas(out)
                   : c.outputType == 2 ? loadXyzBinary(out)
                                       : loadXyzAscii(out);
    ASSERT_FALSE(output.empty());
    // Points that share a cell may be merged, so the output can be smaller than the input but must
    // not be larger.
    EXPECT_LE(output.size(), input.size());
    // LAS output keeps centimetres, ASCII six digits.
    const double tol = c.outputType == 2 ? 1e-3 : 0.011;
    // The tolerance for type 1 and for text is one step of 0.01 plus a thousandth of slack. The
    // comparison uses the cloud read back from in.las, so the rounding of that first save does not
    // count against the compression.
    const PromiseReport promise = checkPromise(input, output, c.resolution, tol);
    EXPECT_EQ(promise.inputWithoutNeighbour, 0u) << promise.describe();
    EXPECT_EQ(promise.outputWithoutSource, 0u) << promise.describe();
    EXPECT_EQ(promise.duplicateOutputs, 0u) << promise.describe();
    EXPECT_EQ(leftovers(), 0u);
}

// Type 7 stands in the list because it also produces the text form, like type 3, which other tests
// use.
INSTANTIATE_TEST_SUITE_P(Resolutions, RoundTrip,
                         ::testing::Values(RoundTripCase{1.0, 1, "las"}, RoundTripCase{0.5, 2, "xyz"},
                                           RoundTripCase{0.25, 7, "txt"}, RoundTripCase{2.0, 1, "las"}));

TEST_F(Pipeline, RealSamplesKeepThePromise) {
    QZ_REQUIRE_SAMPLES();
    for (const char* name : {"simple.las", "autzen_trim.las", "sample_c.las", "hextest.las",
                             "vegetation_1_3.las", "permutation_1.0_1.las", "permutation_1.2_3.las"}) {
        // The samples are LAS files already, so they are read as they are and not passed through
        // saveLas. The loop reuses s.q3d and s.las, so from the second sample on each run also
        // replaces the output of the one before.
        const Cloud input = loadLas(samplePath(name));
        ASSERT_EQ(QZ_Compress(samplePath(name), path("s.q3d"), 0.5, "", "", 0, 1), 0) << name;
        ASSERT_EQ(QZ_Decompress(path("s.q3d"), path("s.las"), "", 0, 1), 0) << name;
        const Cloud output = loadLas(path("s.las"));
        const PromiseReport promise = checkPromise(input, output, 0.5, 0.011);
        EXPECT_EQ(promise.inputWithoutNeighbour, 0u) << name << ": " << promise.describe();
        EXPECT_EQ(promise.outputWithoutSource, 0u) << name << ": " << promise.describe();
        EXPECT_FALSE(output.empty()) << name;
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Pipeline, ArchiveHoldsTheDescriptorThenTheBlocksInBlockOrder) {
    saveLas(cloudWithTiles(3), path("in.las"));
    Outlets outlets;
    // The fourth argument is given a text here to show that it has no influence on the entry
    // names: the list compared below is built from the reported file base alone.
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "ignored", "", 0, 1), 0);
    std::smatch m;
    // Must be a named string: the match results keep iterators into it, and m[1] is read after the
    // search.
    const std::string all = outlets.allMessages();
    ASSERT_TRUE(std::regex_search(all, m, std::regex("File Base : (2001[0-9]{4})\r\n")));
    const std::string base = m[1];
    // Block names count tiles from 1, so tiles 0, 1 and 2 along x become _1_1_1, _2_1_1 and
    // _3_1_1. The comparison covers the order too, with the descriptor first.
    EXPECT_EQ(entries(path("c.q3d")), (std::vector<std::string>{base + ".gd", base + "_1_1_1.dat",
                                                                base + "_2_1_1.dat", base + "_3_1_1.dat"}));
    // unzip -t unpacks each entry and checks its CRC, so this covers the content, where the
    // listing covers just the names.
    EXPECT_EQ(runCommand("unzip -tq " + shellQuote(path("c.q3d")) + " >/dev/null"), 0);

    // A second compression of the same file draws another base.
    ASSERT_EQ(QZ_Compress(path("in.las"), path("d.q3d"), 1.0, "", "", 0, 1), 0);
    EXPECT_NE(entries(path("d.q3d"))[0], base + ".gd");
}

TEST_F(Pipeline, CompressReportsItsStagesAndProgress) {
    saveLas(cloudWithTiles(7), path("in.las"));
    Outlets outlets;
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", path("run.log"), 1, 1), 0);
    // After 10 and 20, the seven blocks give the seven values from 30 to 90 in steps of 10; then
    // 90 comes once more and 100 ends the run. A cloud without blocks gives 10, 20, 90 and 100, as
    // the test of the empty cloud shows.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 90, 100}));
    const std::vector<std::string>& m = outlets.messages();
    // Fatal, because the checks below index the messages up to m[10].
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(m[0], "Input File : " + path("in.las") + "\r\n");
    EXPECT_EQ(m[1], "Output File : " + path("c.q3d") + "\r\n");
    EXPECT_TRUE(std::regex_match(m[2], std::regex("File Base : 2001[0-9]{4}\r\n")));
    EXPECT_EQ(m[3], "Log File : " + path("run.log") + "\r\n");
    EXPECT_EQ(m[4], "Resolution : 1.00\r\n");
    EXPECT_EQ(m[5], "Overwrite Log : 1\r\n");
    EXPECT_EQ(m[6], "Create new log file: " + path("run.log") + "\r\n");
    EXPECT_EQ(m[7], "Start Loading the Input File...\r\n");
    EXPECT_EQ(m[8], "Finished Loading...\r\n");
    EXPECT_EQ(m[9], "Number of Points : 141\r\n");
    EXPECT_TRUE(std::regex_match(m[10], std::regex("Total Time = [0-9]+\\.[0-9]{2} seconds \r\n")));

    const std::string log = readText(path("run.log"));
    // The log gives the size in whole kilobytes rounded up, so an archive of 1025 bytes counts as
    // 2.
    const int kb = static_cast<int>(std::ceil(fs::file_size(path("c.q3d")) / 1024.0));
    std::smatch row;
    // The match has to cover the whole file: one heading and exactly one row. The resolution
    // stands right-aligned in ten columns, nine blanks and the 1. Ratio and time vary from run to
    // run, so just their form is checked.
    ASSERT_TRUE(std::regex_match(log, row,
                                 std::regex("Resolution\tCompressed Size\\(KB\\)\tCompression Ratio\t  "
                                            "Time\\(s\\)\n {9}1\t *([0-9]+)\t *[0-9]+\t *[0-9.e+-]+\n")))
        << log;
    EXPECT_EQ(std::stoi(row[1]), kb);
}

TEST_F(Pipeline, DecompressReportsItsStagesAndProgress) {
    saveLas(cloudWithTiles(7), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    Outlets outlets;
    ASSERT_EQ(QZ_Decompress(path("c.q3d"), path("out.las"), path("d.log"), 1, 1), 0);
    // Seven blocks give seven values in steps of 8, from 8 to 56. They count from 0 again, so the
    // first of them is lower than the 30 reported before; code that displays this progress must
    // not expect it to rise throughout.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{0, 5, 10, 30, 8, 16, 24, 32, 40, 48, 56, 95, 100}));
    const std::vector<std::string>& m = outlets.messages();
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(m[0], "Create new log file: " + path("d.log") + "\r\n");
    EXPECT_EQ(m[1], "Input File : " + path("c.q3d") + "\r\n");
    EXPECT_EQ(m[2], "Output File : " + path("out.las") + "\r\n");
    EXPECT_TRUE(std::regex_match(m[3], std::regex("File Base : 2001[0-9]{4}\r\n")));
    EXPECT_EQ(m[5], "Overwrite Log : 1\r\n");
    EXPECT_TRUE(std::regex_match(m[6], std::regex("[0-9]+ points extracted from compressed data\r\n")));
    EXPECT_EQ(m[7], "Printing point cloud to " + path("out.las") + "\r\n");
    EXPECT_EQ(m[8], "Outputfile type 1\r\n");
    // The bound of the written file: r / 2 + half the step 0.01 +
    // the float rounding, rounded up to four significant digits.
    EXPECT_TRUE(std::regex_match(m[9], std::regex("Error bound of the output : 0\\.50[0-9]+\r\n"))) << m[9];
    EXPECT_TRUE(std::regex_match(m[10], std::regex("Total time = [0-9]+\\.[0-9]{2} seconds\r\n")));
    // The block files are read from the archive: the working directory holds
    // the descriptor alone and goes after the first block, with no failed try.
    std::size_t traces = 0;
    // Counts the traces of QZ_Decompress in the debug output. The step by one after a match keeps
    // find from returning the same place again.
    for (std::size_t at = 0; (at = outlets.debug().find(L"QZ_Decompress():", at)) != std::wstring::npos; ++at)
        ++traces;
    EXPECT_EQ(traces, 0u) << platform::toNarrow(outlets.debug());
    EXPECT_EQ(leftovers(), 0u);
    // Just the start of the log is compared, up to the resolution, since the point count and the
    // time after it are not fixed here.
    const std::string log = readText(path("d.log"));
    EXPECT_EQ(log.rfind("Resolution\t   Number of Points\t  Time(s)\n         1\t", 0), 0u) << log;
}

TEST_F(Pipeline, MemoryExportsReportTheirProgress) {
    const Cloud cloud = cloudWithTiles(2);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const Bounds b = boundsOf(cloud);
    Outlets outlets;
    ASSERT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("m.q3d"), 1.0, b.min_x, b.min_y, b.min_z, b.max_x,
                                    b.max_y, b.max_z),
              0);
    // The values are not in rising order: 81 is followed by 27. The list pins the sequence as
    // callers receive it.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{20, 66, 70, 72, 75, 78, 81, 27, 34, 95, 99, 100}));
    EXPECT_EQ(outlets.messages().front(),
              "Start Compression............................................\r\n");
    EXPECT_TRUE(std::regex_match(outlets.messages().back(),
                                 std::regex("Total Compression Time:\t[0-9]+\\.[0-9]{2} seconds\r\n")));

    const Cloud three = cloudWithTiles(3);
    toArrays(three, x, y, z);
    const Bounds b3 = boundsOf(three);
    ASSERT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("m3.q3d"), 1.0, b3.min_x, b3.min_y, b3.min_z, b3.max_x,
                                    b3.max_y, b3.max_z),
              0);
    // The compression above has filled the outlets, and the checks below index the messages from
    // 0, so they have to start empty.
    outlets.clear();
    DoubleArray1Doffset ox, oy, oz;
    int count = -1;
    const fs::path cwd = fs::current_path();
    fs::current_path(work.path());  // where a log would land
    // The status is kept and asserted after the directory is restored. An ASSERT between the two
    // changes of directory would return from the test and leave the rest of the process in the
    // work folder.
    const int status = QZ_DecompressToMemory(path("m3.q3d"), &count, &ox, &oy, &oz);
    fs::current_path(cwd);
    ASSERT_EQ(status, 0);
    // The three blocks share the range up to 80, cut to whole numbers: 80 / 3 gives 26, 160 / 3
    // gives 53, and the last gives 80.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{0, 5, 10, 15, 20, 26, 53, 80, 100}));
    EXPECT_EQ(outlets.messages()[0], "Create new log file: cvnubrix.log\r\n");
    EXPECT_EQ(outlets.messages()[1],
              "Starting Decompress.........................................................\r\n");
    // The returned arrays hold floats relative to an offset. For x and y it is the minimum rounded
    // down, here 0.25 and 0.5 down to 0; z has offset 0.
    EXPECT_EQ(ox.getOffset(), std::floor(b3.min_x));
    EXPECT_EQ(oy.getOffset(), std::floor(b3.min_y));
    EXPECT_EQ(oz.getOffset(), 0.0);
    // The arrays grow in whole steps of 2000000 values, so their size is a capacity. The number of
    // points is count, and values past it are not part of the result.
    EXPECT_EQ(ox.getSize() % 2000000, 0);
    EXPECT_GE(ox.getSize(), count);
    // No file format rounds these coordinates to centimetres, so the tolerance can be far smaller
    // than for LAS. The sum of two unsigned counts is 0 just when both are.
    const PromiseReport promise = checkPromise(three, fromArrays(ox, oy, oz, count), 1.0, 1e-4);
    EXPECT_EQ(promise.inputWithoutNeighbour + promise.outputWithoutSource, 0u) << promise.describe();
    EXPECT_FALSE(fs::exists(path("cvnubrix.log")));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Pipeline, DecodingAheadGivesThePointsAndCapacityOfDecodingInOrder) {
    // More than 2000000 returned points, so that the arrays grow.
    const Cloud cloud = syntheticCloud(2600000, 5000.0, 7000.0, 160.0, 11);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const Bounds b = boundsOf(cloud);
    ASSERT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("big.q3d"), 0.1, b.min_x, b.min_y, b.min_z, b.max_x,
                                    b.max_y, b.max_z),
              0);
    DoubleArray1Doffset ox, oy, oz;
    int count = 0;
    ASSERT_EQ(QZ_DecompressToMemory(path("big.q3d"), &count, &ox, &oy, &oz), 0);

    // The reference: every block decoded in order into one set of arrays.
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(path("big.q3d")));
    // The slash at the end is needed, because the names below are appended to the folder as plain
    // text.
    const std::string folder = path("unpacked") + "/";
    ASSERT_TRUE(unzipper.ExtractAll(folder));
    std::string base;
    ASSERT_EQ(api::GetFileBase(folder, base), 0);
    codec::MultiGD mgd;
    ASSERT_EQ(core::code(codec::readMultiGDdata(folder + base + ".gd", mgd, "2001").status()), 0);
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    // With a single block there would be no order to get wrong, and the comparison would prove
    // nothing.
    ASSERT_GT(blocks.size(), 1);
    // The reference has to start with the capacity and the offsets that the export uses. Another
    // starting size could end in another capacity, and another offset would change the stored
    // floats, so the checks at the end would fail although the points are the same.
    DoubleArray1Doffset rx(2000000), ry(2000000), rz(2000000);
    rx.setOffset(mgd.xMin);
    ry.setOffset(mgd.yMin);
    // Passed on from block to block: each decoded block moves it forward, so after the loop it is
    // the total number of points and the reference for count.
    int expected = 0;
    for (int n = 0; n < blocks.size(); ++n) {
        codec::SparseCells cells;
        ASSERT_TRUE(codec::readBlockDataSparse(
            folder + format::blockFileName(base, blocks.I[n], blocks.J[n], blocks.K[n]),
            codec::blockBox(mgd, blocks, n), cells));
        ASSERT_TRUE(codec::decodeBlockSparse(rx, ry, rz, cells, codec::blockBox(mgd, blocks, n), expected));
    }
    // Guards the purpose of the test: with 2000000 points or fewer the arrays would not have had
    // to grow.
    ASSERT_GT(expected, 2000000);
    EXPECT_EQ(count, expected);
    EXPECT_EQ(ox.getSize(), rx.getSize());
    // Compares bits, not values within a tolerance, so the points must also come in the same
    // order. The length stops at count because the rest of the capacity is unused.
    EXPECT_EQ(std::memcmp(ox.data(), rx.data(), sizeof(float) * static_cast<std::size_t>(count)), 0);
    EXPECT_EQ(std::memcmp(oy.data(), ry.data(), sizeof(float) * static_cast<std::size_t>(count)), 0);
    EXPECT_EQ(std::memcmp(oz.data(), rz.data(), sizeof(float) * static_cast<std::size_t>(count)), 0);
}

TEST_F(Pipeline, AnEmptyCloudGivesTheDescriptorAlone) {
    saveLas({}, path("empty.las"));
    Outlets outlets;
    ASSERT_EQ(QZ_Compress(path("empty.las"), path("e.q3d"), 1.0, "", "", 0, 1), 0);
    // With no block to write, the values between 20 and 90 are absent.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{10, 20, 90, 100}));
    EXPECT_EQ(entries(path("e.q3d")).size(), 1u);
    ASSERT_EQ(QZ_Decompress(path("e.q3d"), path("e.xyz"), "", 0, 2), 0);
    // The binary form of an empty cloud is its point count alone, four zero bytes.
    EXPECT_EQ(readBytes(path("e.xyz")), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(Pipeline, AnExistingOutputIsReplaced) {
    saveLas(cloudWithTiles(1), path("in.las"));
    writeText(path("c.q3d"), "old");
    writeText(path("out.txt"), "old");
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    // The old content is 3 bytes long, so a larger file shows that it was replaced.
    EXPECT_GT(fs::file_size(path("c.q3d")), 3u);
    ASSERT_EQ(QZ_Decompress(path("c.q3d"), path("out.txt"), "", 0, 3), 0);
    EXPECT_NE(readText(path("out.txt")), "old");
}

struct FailureCase {
    const char* name;
    int expected;
};

TEST_F(Pipeline, CompressFailures) {
    saveLas(cloudWithTiles(1), path("in.las"));
    // Stands in for an earlier result. The failing runs in the next block aim at this file, and
    // its text is compared once at the end, so a single run that touches it fails the test.
    writeText(path("old.q3d"), "old");
    {
        Outlets outlets;
        EXPECT_EQ(QZ_Compress(path("missing.las"), path("old.q3d"), 1.0, "", "", 0, 1), QZ_ERR_OPEN_LAS);
        // The unknown input type is refused after the loading message has gone out, and adds no
        // message of its own, which is why that one is still the last.
        EXPECT_EQ(QZ_Compress(path("in.las"), path("old.q3d"), 1.0, "", "", 0, 3), QZ_ERR_INPUT_TYPE);
        EXPECT_EQ(outlets.messages().back(), "Start Loading the Input File...\r\n");
        EXPECT_EQ(QZ_Compress(path("in.las"), path("old.q3d"), 0.0, "", "", 0, 1), QZ_ERR_UNKNOWN);
        EXPECT_EQ(outlets.messages().back(), "Resolution must be a positive number (got 0)\r\n");
        // Not a number gets a case of its own because comparisons with it are false: a test for a
        // resolution <= 0 would let it through.
        EXPECT_EQ(QZ_Compress(path("in.las"), path("old.q3d"), std::nan(""), "", "", 0, 1), QZ_ERR_UNKNOWN);
        EXPECT_EQ(QZ_Compress(path("in.las"), path("old.q3d"), -1.0, "", "", 0, 1), QZ_ERR_UNKNOWN);
        EXPECT_EQ(leftovers(), 0u);
        EXPECT_EQ(readText(path("old.q3d")), "old");
    }
    {
        // A resolution far too fine for the extent: the grid's tables cannot be had.
        Outlets outlets;
        // A tile is 750 resolutions wide, here 0.00075 units, so an extent of 4000000 needs
        // 5333333333.3, that is 5333333334 tiles a side, the number looked for in the message. At
        // the suggested 2.99 a tile is 2242.5 wide and 1784 a side are enough.
        const Cloud wide = {{0, 0, 0}, {4.0e6, 4.0e6, 10}};
        DoubleArray1Doffset x, y, z;
        toArrays(wide, x, y, z);
        EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("w.q3d"), 1e-6, 0, 0, 0, 4e6, 4e6, 10),
                  QZ_ERR_NO_MEMORY);
        // The table's text, then the grid's size and the resolution that would fit.
        const auto& messages = outlets.messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2], "Failed to allocate memory\r\n");
        EXPECT_NE(messages.back().find("tiles (5333333334 x 5333333334)"), std::string::npos)
            << messages.back();
        EXPECT_NE(messages.back().find("the finest resolution that fits this extent is 2.99\r\n"),
                  std::string::npos)
            << messages.back();
    }
    {
        // An output folder that does not exist: the run says so and fails.
        Outlets outlets;
        // The archive is finished before it is put in its place, so a missing folder costs the
        // output name and not the work. This failure therefore leaves a working folder behind on
        // purpose, unlike those above.
        EXPECT_EQ(QZ_Compress(path("in.las"), path("no/such/c.q3d"), 1.0, "", "", 0, 1), QZ_ERR_CREATE_Q3D);
        const std::vector<std::string>& m = outlets.messages();
        ASSERT_GE(m.size(), 2u);
        EXPECT_EQ(m[m.size() - 2],
                  "Failed to write " + path("no/such/c.q3d") + ": No such file or directory\r\n");
        // The finished archive is kept, alone in its working directory, and named.
        const std::smatch kept = [&] {
            // The match keeps iterators into the last message, which belongs to outlets. It stays
            // usable as long as nothing clears the messages or starts another run before kept is
            // read.
            std::smatch match;
            EXPECT_TRUE(
                std::regex_match(m.back(), match, std::regex("The finished archive was kept as (.*)\r\n")));
            return match;
        }();
        // Without a match there is no path to use, and the removal below must not run on an empty
        // one.
        if (!kept.empty()) {
            const fs::path archive = kept[1].str();
            EXPECT_TRUE(fs::is_regular_file(archive));
            EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), fs::directory_iterator()),
                      1);
            // The folder was kept for the user, so the test has to remove it itself.
            fs::remove_all(archive.parent_path());
        }
    }
}

// Coordinates so far from 0 that a double cannot place sub-cells of the
// resolution there (one of 1e18 steps by 128) are refused, from a file and
// from memory, with the finest resolution that works there, and an existing
// output is left as it was: such a cloud used to lose points, or all of
// them, and still succeed. As far out as a double still can, the round trip
// keeps the promise.
TEST_F(Pipeline, CoordinatesTooLargeForTheResolutionAreRefused) {
    struct Case {
        double x0, resolution;
        const char* message;  // nullptr: compressed
    };
    // 1e18 lies between 2^59 and 2^60, where doubles step by 2^7 = 128, and the resolution named
    // is 1024 steps, 131072. At 5e12 the step is 2^-10, so 1024 steps make 1 and 0.1 is refused.
    // At 1e12 the step is 2^-13 and the limit 0.125, so 1 and 0.5 both pass. The negative cases
    // show that the magnitude counts: the message gives it without the sign.
    const Case cases[] = {
        {1e18, 1.0,
         "The coordinates reach 1e+18, where doubles step by 128, too coarse for a resolution of 1; the finest "
         "resolution that works there is 131072\r\n"},
        {-5e12, 0.1,
         "The coordinates reach 5e+12, where doubles step by 0.000976562, too coarse for a resolution of 0.1; "
         "the finest resolution that works there is 1\r\n"},
        {1e12, 1.0, nullptr},
        {-1e12, 0.5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x0);
        const Cloud input = saveLas(syntheticCloud(2000, c.x0, 3400.0, 300.0, 3), path("far.las"));
        // Written anew for each case, since a case that succeeds replaces it with an archive.
        writeText(path("far.q3d"), "old");
        DoubleArray1Doffset x, y, z;
        toArrays(input, x, y, z);
        const Bounds b = boundsOf(input);
        Outlets outlets;
        const int fromFile = QZ_Compress(path("far.las"), path("far.q3d"), c.resolution, "", "", 0, 1);
        if (c.message != nullptr) {
            EXPECT_EQ(fromFile, QZ_ERR_UNKNOWN);
            EXPECT_EQ(outlets.messages().back(), c.message);
            // The same cloud and extent from memory must give the same status and the same text,
            // so the check cannot sit in the reading of files alone.
            EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("far.q3d"), c.resolution, b.min_x, b.min_y, b.min_z,
                                            b.max_x, b.max_y, b.max_z),
                      QZ_ERR_UNKNOWN);
            EXPECT_EQ(outlets.messages().back(), c.message);
            EXPECT_EQ(readText(path("far.q3d")), "old");
            EXPECT_EQ(leftovers(), 0u);
            continue;
        }
        ASSERT_EQ(fromFile, 0);
        ASSERT_EQ(QZ_Decompress(path("far.q3d"), path("far-out.las"), "", 0, 1), 0);
        const PromiseReport promise = checkPromise(input, loadLas(path("far-out.las")), c.resolution, 0.011);
        EXPECT_EQ(promise.inputWithoutNeighbour, 0u) << promise.describe();
        EXPECT_EQ(promise.outputWithoutSource, 0u) << promise.describe();
    }
}

// Points that no block of the grid holds would be left out of the archive:
// an extent from memory that does not hold the cloud fails the compression
// (it used to succeed without them), and an existing output is left as it
// was.
TEST_F(Pipeline, PointsOutsideTheGivenExtentFailACompressionFromMemory) {
    const Cloud cloud = syntheticCloud(3000, 1000.0, 2000.0, 400.0, 5);
    const Bounds b = boundsOf(cloud);
    struct Case {
        const char* name;
        double maxX;
        const char* lost;  // nullptr: compressed whole
    };
    // The first case ends the extent 200 units after the smallest x and leaves the points beyond
    // it without a block. The second gives the true bounds of the same cloud, which shows that the
    // refusal comes from the extent and not from the points. The expected text stops before the
    // number of lost points.
    const Case cases[] = {
        {"half the extent", b.min_x + 200.0, "Points outside the grid's extent: no block holds "},
        {"the whole extent", b.max_x, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleArray1Doffset x, y, z;
        toArrays(cloud, x, y, z);
        writeText(path("m.q3d"), "old");
        Outlets outlets;
        const int status =
            QZ_CompressFromMemory(&x, &y, &z, path("m.q3d"), 1.0, b.min_x, b.min_y, b.min_z, c.maxX, b.max_y, b.max_z);
        if (c.lost == nullptr) {
            ASSERT_EQ(status, 0);
            DoubleArray1Doffset ox, oy, oz;
            int count = 0;
            ASSERT_EQ(QZ_DecompressToMemory(path("m.q3d"), &count, &ox, &oy, &oz), 0);
            const PromiseReport promise = checkPromise(cloud, fromArrays(ox, oy, oz, count), 1.0, 1e-3);
            EXPECT_EQ(promise.inputWithoutNeighbour, 0u) << promise.describe();
            continue;
        }
        EXPECT_EQ(status, QZ_ERR_UNKNOWN);
        EXPECT_NE(outlets.messages().back().find(c.lost), std::string::npos) << outlets.messages().back();
        EXPECT_EQ(readText(path("m.q3d")), "old");
        EXPECT_EQ(leftovers(), 0u);
    }
}

// An output that names the input's own entry, also through a link to its
// folder, is refused and the input kept; another hard link of the input's
// file is a name of its own: the output replaces it and the input stays.
TEST_F(Pipeline, AnOutputThatIsTheInputItselfIsRefused) {
    saveLas(cloudWithTiles(2), path("in.las"));
    const std::vector<std::uint8_t> las = readBytes(path("in.las"));
    // A link inside the work folder that leads back to it, so again/in.las and in.las are the same
    // directory entry under two spellings. Comparing the paths as text would not notice.
    fs::create_directory_symlink(work.path(), path("again"));
    Outlets outlets;
    for (const std::string& output : {path("in.las"), path("again/in.las")}) {
        SCOPED_TRACE(output);
        EXPECT_EQ(QZ_Compress(path("in.las"), output, 1.0, "", "", 0, 1), QZ_ERR_CREATE_Q3D);
        EXPECT_EQ(outlets.messages().back(), "Failed to write " + output + ": it is the input itself\r\n");
        EXPECT_EQ(readBytes(path("in.las")), las);
    }
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    const std::vector<std::uint8_t> archive = readBytes(path("c.q3d"));
    // Here the input goes through the link and the output is named directly, the reverse of the
    // compression above. Decompression reports QZ_ERR_UNKNOWN for this where compression has
    // QZ_ERR_CREATE_Q3D.
    EXPECT_EQ(QZ_Decompress(path("again/c.q3d"), path("c.q3d"), "", 0, 1), QZ_ERR_UNKNOWN);
    EXPECT_EQ(readBytes(path("c.q3d")), archive);
    // Both names lead to the same file content. A check by file identity would refuse this output,
    // and writing into the existing file would destroy in.las; the run has to put a new file under
    // the name link.las.
    fs::create_hard_link(path("in.las"), path("link.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("link.las"), 1.0, "", "", 0, 1), 0);
    EXPECT_EQ(readBytes(path("in.las")), las);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Pipeline, WithoutATemporaryDirectoryCompressionWorksInTheCurrentOne) {
    saveLas(cloudWithTiles(1), path("in.las"));
    // Overrides the fixture's TMPDIR for the rest of this test with a folder that does not exist.
    ScopedEnv none("TMPDIR", work.file("no-such-dir"));
    const fs::path cwd = fs::current_path();
    // Whatever the runs put into the current directory lands in the work folder. Both statuses are
    // checked after the way back, so that no assertion can leave the process here.
    fs::current_path(work.path());
    const int status = QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1);
    const int decompressed = QZ_Decompress(path("c.q3d"), path("c.las"), "", 0, 1);
    fs::current_path(cwd);
    // Compression returns an error status here although the archive exists, so a caller cannot
    // conclude from the status that there is no output.
    EXPECT_EQ(status, QZ_ERR_UNKNOWN);
    EXPECT_TRUE(fs::exists(path("c.q3d")));
    // An archive is never unpacked outside a folder of its own.
    EXPECT_EQ(decompressed, QZ_ERR_UNKNOWN);
    EXPECT_FALSE(fs::exists(path("c.las")));
}

TEST_F(Pipeline, DecompressFailures) {
    writeText(path("not.q3d"), "this is not a zip archive");
    {
        Outlets outlets;
        EXPECT_EQ(QZ_Decompress(path("missing.q3d"), path("o.las"), "", 0, 1), QZ_ERR_NO_INPUT);
        EXPECT_EQ(outlets.messages(), std::vector<std::string>{"The input file is not exist."});
        // The missing input is noticed before the first progress value of 0 is sent.
        EXPECT_TRUE(outlets.progress().empty());
        outlets.clear();
        EXPECT_EQ(QZ_Decompress(path("not.q3d"), path("o.las"), "", 0, 1), QZ_ERR_OPEN_Q3D);
        EXPECT_EQ(outlets.messages().back(), "Critial Error!!!");
        // The reason comes just before.
        ASSERT_GE(outlets.messages().size(), 2u);
        EXPECT_EQ(outlets.messages()[outlets.messages().size() - 2],
                  "Cannot open " + path("not.q3d") + ": it is not a zip archive\r\n");
        int count = 0;
        DoubleArray1Doffset x, y, z;
        outlets.clear();
        EXPECT_EQ(QZ_DecompressToMemory(path("missing.q3d"), &count, &x, &y, &z), QZ_ERR_NO_INPUT);
        // The memory export reports a missing input by its status alone, while the file export
        // above also sends a message.
        EXPECT_TRUE(outlets.messages().empty());
        EXPECT_EQ(QZ_DecompressToMemory(path("not.q3d"), &count, &x, &y, &z), QZ_ERR_OPEN_Q3D);
    }
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_FALSE(fs::exists(path("o.las")));

    // A descriptor of another version.
    fs::create_directory(path("v"));
    // The version is the first four characters of the descriptor. The zero bytes after it give the
    // file some length, so that the version is what it fails on. The name follows the pattern of a
    // real file base.
    writeText(path("v/20019999.gd"), std::string("1999") + std::string(200, '\0'));
    // Zipped from inside the folder so that the entry is named 20019999.gd without a path, as in a
    // real archive.
    ASSERT_EQ(runCommand("cd " + shellQuote(path("v")) + " && zip -q ../v.q3d 20019999.gd"), 0);
    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(path("v.q3d"), path("o.las"), "", 0, 1), QZ_ERR_Q3D_VERSION);
    EXPECT_EQ(outlets.messages().back(),
              "Incorret Version(GDm=1999). Expected=2001\r\nStopped Decompression!\\r\n");

    // An archive without a descriptor.
    ASSERT_EQ(runCommand("cd " + shellQuote(path("v")) + " && echo x > a.txt && zip -q ../nogd.q3d a.txt"),
              0);
    outlets.clear();
    EXPECT_EQ(QZ_Decompress(path("nogd.q3d"), path("o.las"), "", 0, 1), QZ_ERR_Q3D_HEADER);
    EXPECT_TRUE(
        std::regex_match(outlets.messages().back(), std::regex("Failed to load header file : .*\\.gd\r\n")));
}

TEST_F(Pipeline, AFailedOutputIsReportedAndTheOldFileKept) {
    saveLas(cloudWithTiles(1), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(path("c.q3d"), path("no/such/out.las"), "", 0, 1), QZ_ERR_UNKNOWN);
    EXPECT_EQ(outlets.messages().back(),
              "Failed to write " + path("no/such/out.las") + ": No such file or directory\r\n");
    DoubleArray1Doffset x(3), y(3), z(3);
    EXPECT_EQ(QZ_SaveLas(path("no/such/out.xyz"), 2, 3, x, y, z), QZ_ERR_UNKNOWN);
    EXPECT_EQ(QZ_SaveLas(path("o.xyz"), 2, 4, x, y, z), QZ_ERR_UNKNOWN);  // more points than the arrays hold
    EXPECT_FALSE(fs::exists(path("o.xyz")));
    // A coordinate that is not a number is refused, for every output type.
    writeText(path("o.las"), "old");
    // Point 2 alone is affected, in y alone, so the message has to name the right index and the
    // check has to look at more than x.
    y.setVal(2, std::numeric_limits<double>::quiet_NaN());
    for (const int type : {1, 2, 3}) {
        EXPECT_EQ(QZ_SaveLas(path("o.las"), type, 3, x, y, z), QZ_ERR_UNKNOWN) << type;
        EXPECT_EQ(outlets.messages().back(), "Point 2 has a coordinate that is not a finite number\r\n");
    }
    EXPECT_EQ(readText(path("o.las")), "old");
    // With a count of 2 the bad value at index 2 lies outside the points to save: the check covers
    // the given count and not the whole arrays.
    EXPECT_EQ(QZ_SaveLas(path("o.las"), 1, 2, x, y, z), 0);  // the points before it are all numbers
    // A coordinate is the offset plus the stored value, so an infinite offset spoils it even
    // though the values in x are finite.
    x.setOffset(std::numeric_limits<double>::infinity());
    EXPECT_EQ(QZ_SaveLas(path("o2.las"), 1, 1, x, y, z), QZ_ERR_UNKNOWN);
    EXPECT_FALSE(fs::exists(path("o2.las")));
}

TEST_F(Pipeline, AnOutputThatIsALinkIsReplacedAndItsTargetKept) {
    saveLas(cloudWithTiles(1), path("in.las"));
    writeText(path("target.txt"), "old");
    writeText(path("target.q3d"), "old");
    fs::create_symlink(path("target.q3d"), path("link.q3d"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("link.q3d"), 1.0, "", "", 0, 1), 0);
    fs::create_symlink(path("target.txt"), path("link.txt"));
    // Reads through the name link.q3d, which by now is the archive itself and no longer a link.
    ASSERT_EQ(QZ_Decompress(path("link.q3d"), path("link.txt"), "", 0, 3), 0);
    for (const char* name : {"link.q3d", "link.txt"}) {
        SCOPED_TRACE(name);
        // Needed beside the next check, because is_regular_file follows links and would also be
        // true for a link to a regular file.
        EXPECT_FALSE(fs::is_symlink(path(name)));
        EXPECT_TRUE(fs::is_regular_file(path(name)));
    }
    EXPECT_EQ(readText(path("target.txt")), "old");
    EXPECT_EQ(readText(path("target.q3d")), "old");
    EXPECT_FALSE(loadXyzAscii(path("link.txt")).empty());
}

TEST_F(Pipeline, OpenBlockReportsItsStepsAndRefusesOtherVersions) {
    saveLas(cloudWithTiles(2), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    Outlets outlets;
    unsigned int* handle = nullptr;
    ASSERT_EQ(QZ_OpenBlock(platform::toWide(path("c.q3d")).c_str(), handle), 0);
    EXPECT_EQ(outlets.progress(), std::vector<int>{10});
    const std::vector<std::string>& m = outlets.messages();
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0], "Input File : " + path("c.q3d") + "\r\n");
    EXPECT_TRUE(std::regex_match(m[1], std::regex("File Base : 2001[0-9]{4}\r\n")));
    EXPECT_EQ(m[2], "Log File : \r\n");
    EXPECT_EQ(m[3], "Resolution : 1.00\r\n");
    // Opening a block takes no log path and no overwrite flag; the messages show them as empty and
    // 0.
    EXPECT_EQ(m[4], "Overwrite Log : 0\r\n");
    EXPECT_EQ(m[5], "0 points extracted from compressed data\r\n");
    EXPECT_TRUE(std::regex_match(m[6], std::regex("Total time = [0-9]+\\.[0-9]{2} seconds\r\n")));
    EXPECT_EQ(QZ_CloseBlock(handle), 0);
    EXPECT_EQ(leftovers(), 0u);

    fs::create_directory(path("v"));
    writeText(path("v/20017777.gd"), std::string("2000") + std::string(200, '\0'));
    ASSERT_EQ(runCommand("cd " + shellQuote(path("v")) + " && zip -q ../v.q3d 20017777.gd"), 0);
    outlets.clear();
    EXPECT_EQ(QZ_OpenBlock(platform::toWide(path("v.q3d")).c_str(), handle), QZ_ERR_Q3D_VERSION);
    // The handle still held the value of the block closed above, so null here shows that a failed
    // opening resets it.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(outlets.messages().back(), "Incorret Version(GDm=2000). Expected=2001\r\n");
    EXPECT_EQ(outlets.out(), "2000 Incorrect Version. Expected 2001\n");
}

TEST_F(Pipeline, MissingBlockFilesFailUnlessAcceptedAndThenTheRestIsDecoded) {
    saveLas(cloudWithTiles(3), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    const std::vector<std::string> names = entries(path("c.q3d"));
    ASSERT_EQ(names.size(), 4u);
    // names[0] is the descriptor, so names[2] is the middle one of the three blocks. Blocks remain
    // before and after the gap, and decoding has to go on past it.
    ASSERT_EQ(runCommand("zip -qd " + shellQuote(path("c.q3d")) + " " + shellQuote(names[2])), 0);
    Outlets outlets;
    // By default the points of the missing block would be lost: the run fails.
    writeText(path("out.las"), "earlier output");
    EXPECT_EQ(QZ_Decompress(path("c.q3d"), path("out.las"), "", 0, 1), QZ_ERR_UNKNOWN);
    EXPECT_EQ(readText(path("out.las")), "earlier output");
    // The policy stays in force after the call, so the former one, which the setter returns, is
    // put back right after the run and before any check. Otherwise later tests would accept
    // missing blocks too.
    const int before = QZ_SetOutputPolicy(QZ_OUTPUT_DEFAULT | QZ_OUTPUT_ACCEPT_MISSING_BLOCKS);
    outlets.clear();
    EXPECT_EQ(QZ_Decompress(path("c.q3d"), path("out.las"), "", 0, 1), 0);
    QZ_SetOutputPolicy(before);
    bool told = false;
    for (const auto& m : outlets.messages())
        told |= m == "Block file " + names[2] + " is missing or damaged\r\n";
    EXPECT_TRUE(told);
    EXPECT_EQ(loadLas(path("out.las")).size() > 0, true);
}

TEST_F(Pipeline, LoadAndSaveThroughTheLasFunctions) {
    DoubleArray1Doffset x, y, z;
    double b[6];
    // The file does not exist either, so this also pins the order of the checks: the input type is
    // judged before the file is opened.
    EXPECT_EQ(QZ_LoadLas(path("none.las"), 3, x, y, z, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]),
              QZ_ERR_INPUT_TYPE);
    writeText(path("not.las"), "not a LAS file at all");
    EXPECT_EQ(QZ_LoadLas(path("not.las"), 1, x, y, z, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]),
              QZ_ERR_OPEN_LAS);

    toArrays({{1.5, 2.5, 3.5}}, x, y, z);
    Outlets outlets;
    ASSERT_EQ(QZ_SaveLas(path("p.txt"), 7, 1, x, y, z), 0);
    // Fixed notation with two decimals, the resolution being unknown here.
    EXPECT_EQ(readText(path("p.txt")), "1.50  2.50  3.50\r\n");
    // Saving has its own short sequence, without the values of a decompression.
    EXPECT_EQ(outlets.progress(), (std::vector<int>{0, 25, 100}));
    EXPECT_EQ(outlets.messages()[0], "Saving point cloud to " + path("p.txt") + "\r\n");
    EXPECT_EQ(outlets.messages()[1], "Outputfile Type:\t7\r\n");
    EXPECT_EQ(outlets.messages()[2], "Number of Points:\t1\r\n");
}

TEST_F(Pipeline, BlocksOpenConvertAndClose) {
    const Cloud input = saveLas(cloudWithTiles(2), path("in.las"));
    ASSERT_EQ(QZ_Compress(path("in.las"), path("c.q3d"), 1.0, "", "", 0, 1), 0);
    const std::wstring q3d = platform::toWide(path("c.q3d"));

    // Three handles on one archive, to show that they are independent: closing the middle one must
    // leave the other two usable for the conversions below.
    unsigned int* handles[3] = {nullptr, nullptr, nullptr};
    for (auto& h : handles) ASSERT_EQ(QZ_OpenBlock(q3d.c_str(), h), 0);
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_EQ(QZ_CloseBlock(handles[1]), 0);
    // A closed handle is recognised as no longer open and answered with a status, so closing twice
    // is an ordinary failure.
    EXPECT_EQ(QZ_CloseBlock(handles[1]), QZ_ERR_UNKNOWN);  // no longer open
    for (int h : {0, 2}) {
        const std::string out = path("b" + std::to_string(h) + ".las");
        ASSERT_EQ(QZ_BlockToLas(handles[h], platform::toWide(out).c_str()), 0);
        const PromiseReport promise = checkPromise(input, loadLas(out), 1.0, 0.011);
        EXPECT_EQ(promise.inputWithoutNeighbour + promise.outputWithoutSource, 0u) << promise.describe();
    }
    EXPECT_EQ(QZ_CloseBlock(handles[0]), 0);
    EXPECT_EQ(QZ_CloseBlock(handles[2]), 0);

    // Opening a block, and the C interface's reading of an archive, take the
    // block files from the archive: in a process that may not write a
    // single byte to any file they still succeed, and leave nothing behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end in _exit. Returning from here would let it carry on with the rest of the
    // suite as a second process, and a plain exit would flush the output buffers copied from the
    // parent again.
    if (child == 0) {
        // With a limit of 0 a write that would extend a file raises SIGXFSZ, which ends a process
        // by default. With the signal ignored the write fails with an error instead, so the child
        // lives on to report which call could not do without files.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::signal(SIGXFSZ, SIG_IGN);
        unsigned int* h = nullptr;
        // The exit code is a set of bits, 1 for the opening and 2 for the reading of the archive,
        // so 3 means that both failed.
        int code = QZ_OpenBlock(q3d.c_str(), h) == 0 && h != nullptr ? 0 : 1;
        quillet_info info{};
        if (quillet_info_read(path("c.q3d").c_str(), nullptr, &info) != QUILLET_OK || info.points <= 0) code |= 2;
        ::_exit(code);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // A child killed by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: QZ_OpenBlock failed, 2: quillet_info_read failed";
    EXPECT_EQ(leftovers(), 0u);

    // Starts as a value that is not null, so that the null checked below must have been written by
    // the failing call.
    unsigned int* none = reinterpret_cast<unsigned int*>(0x1);
    EXPECT_EQ(QZ_OpenBlock(platform::toWide(path("missing.q3d")).c_str(), none), QZ_ERR_NO_INPUT);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QZ_BlockToLas(none, platform::toWide(path("x.las")).c_str()), 1);
    EXPECT_FALSE(fs::exists(path("x.las")));
    // Closing null counts as success, whereas a handle that is no longer open gives
    // QZ_ERR_UNKNOWN.
    EXPECT_EQ(QZ_CloseBlock(nullptr), 0);
    // An address that exists but was not handed out by QZ_OpenBlock. The conversion must answer it
    // with status 1, just as it does null.
    unsigned int* bogus = reinterpret_cast<unsigned int*>(&handles);
    EXPECT_EQ(QZ_BlockToLas(bogus, platform::toWide(path("x.las")).c_str()), 1);
    EXPECT_EQ(QZ_SaveBlock(nullptr, L"x", 0), 1);
    // Set to a value other than null for the same reason as none above: the null afterwards must
    // come from QZ_LasToBlock.
    unsigned int* made = bogus;
    EXPECT_EQ(QZ_LasToBlock(L"x.las", made), 1);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace quillet::test
