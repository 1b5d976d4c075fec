// A decompression to a file writes the points as its blocks are decoded. Its
// files are byte for byte those of the whole-cloud writers for the same cloud,
// with the same stated bound; one that cannot fit its file system is refused
// before it is begun and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "api/unpacking.h"
#include "io/point_stream.h"
#include "support/cloud_check.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// The messages that start with prefix.
std::vector<std::string> messagesStarting(const Outlets& outlets, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& m : outlets.messages())
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
}

// The compression of a synthetic cloud into archive; QZ_OK on success.
int compressCloud(const std::string& archive, std::size_t points, double x0, double y0, double extent,
                  unsigned seed, double resolution) {
    const Cloud cloud = syntheticCloud(points, x0, y0, extent, seed);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const Bounds b = boundsOf(cloud);
    return QZ_CompressFromMemory(&x, &y, &z, archive, resolution, b.min_x, b.min_y, b.min_z, b.max_x, b.max_y,
                                 b.max_z);
}

struct StreamCase {
    const char* name;
    int outputType;
    double resolution;
    double x0;  // far from the origin for float rounding and a LAS offset
    std::size_t points = 6000;
    double extent = 2000.0;  // times the resolution: about three blocks along each axis
};

class StreamedOutputs : public ::testing::TestWithParam<StreamCase> {
protected:
    TempDir work;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_P(StreamedOutputs, AreTheBytesOfTheWholeCloudWriters) {
    const StreamCase& c = GetParam();
    // Some tiles empty.
    const double extent = c.extent * c.resolution;
    const std::string archive = work.file("cloud.q3d");
    ASSERT_EQ(compressCloud(archive, c.points, c.x0, 6.0e6, extent, 11, c.resolution), QZ_OK);

    Outlets streamed;
    const std::string output = work.file("streamed.out");
    ASSERT_EQ(QZ_Decompress(archive, output, "", 0, c.outputType), QZ_OK);
    const auto streamedBound = messagesStarting(streamed, "Error bound of the output");
    const auto streamedCount = messagesStarting(streamed, "Outputfile type");
    const std::string streamedMessages = streamed.allMessages();

    DoubleArray1Doffset dx, dy, dz;
    int count = 0;
    ASSERT_EQ(QZ_DecompressToMemory(archive, &count, &dx, &dy, &dz), QZ_OK);
    ASSERT_GT(count, 1000);
    Outlets whole;
    ASSERT_TRUE(api::writeCloud(work.file("whole.out"), c.outputType, dx, dy, dz, count, c.resolution));
    EXPECT_EQ(readBytes(output), readBytes(work.file("whole.out")));
    ASSERT_EQ(streamedBound.size(), 1u);
    EXPECT_EQ(streamedBound, messagesStarting(whole, "Error bound of the output"));
    EXPECT_EQ(streamedCount.size(), 1u);
    EXPECT_NE(streamedMessages.find(std::to_string(count) + " points extracted from compressed data\r\n"),
              std::string::npos);
    // The size checked against the file system: exact for LAS and XYZ binary,
    // a lower bound for XYZ ASCII and LAZ.
    const std::uint64_t size = readBytes(output).size();
    if (c.outputType == 3 || c.outputType == 4)
        EXPECT_LE(io::outputBytes(c.outputType, count), size);
    else
        EXPECT_EQ(io::outputBytes(c.outputType, count), size);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the working directory is removed";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StreamedOutputs,
                         ::testing::Values(StreamCase{"LasCoarse", 1, 1.0, 1000.0},
                                           StreamCase{"LasFineFarOut", 1, 0.004, 4.0e6},
                                           StreamCase{"XyzBinary", 2, 0.5, 3.0e5},
                                           StreamCase{"XyzAsciiCoarse", 3, 1.0, 1000.0},
                                           StreamCase{"XyzAsciiFine", 3, 0.02, 5.0e5},
                                           // Blocks of far more points than the others: their
                                           // records are encoded in pieces on the pool.
                                           StreamCase{"LasFewLargeBlocks", 1, 1.0, 1000.0, 400000, 700.0},
                                           StreamCase{"Laz", 4, 0.5, 3.0e5},
                                           StreamCase{"LazFine", 4, 0.004, 4.0e6},
                                           // About a million points: chunks coded in batches on
                                           // the pool.
                                           StreamCase{"LazManyChunks", 4, 1.0, 1000.0, 1000000, 3000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamedOutputs, ACancelWhileWritingStopsTheRunAndLeavesNothingBehind) {
    const std::string archive = work.file("cloud.q3d");
    ASSERT_EQ(compressCloud(archive, 6000, 1000.0, 2000.0, 2000.0, 3, 1.0), QZ_OK);
    const std::string output = work.file("out.las");
    writeText(output, "earlier");
    Outlets outlets;
    // The first block written (progress past 30) asks for the stop.
    static int blocksWritten = 0;
    blocksWritten = 0;
    QZ_SetProgressFunc([](int percent, int) {
        if (percent > 30 && percent < 95 && blocksWritten++ == 0) (void)QZ_RequestCancel(1);
        return 0;
    });
    const int status = QZ_Decompress(archive, output, "", 0, 1);
    (void)QZ_RequestCancel(0);
    EXPECT_EQ(status, QZ_ERR_UNKNOWN);
    EXPECT_EQ(blocksWritten, 1) << "more than one block, and the stop comes before the second";
    EXPECT_EQ(outlets.messages().back(), "Cancelled\r\n");
    // The stream left short by the stop says nothing of its own.
    EXPECT_EQ(outlets.err(), "");
    EXPECT_EQ(outlets.out().find("failed to write"), std::string::npos) << outlets.out();
    EXPECT_EQ(readText(output), "earlier");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cloud.q3d", "out.las"}));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(StreamedOutputs, APipeGetsTheBytesOfAFile) {
    const std::string archive = work.file("cloud.q3d");
    ASSERT_EQ(compressCloud(archive, 6000, 1000.0, 2000.0, 2000.0, 3, 0.5), QZ_OK);
    const std::string fifo = work.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const int type : {1, 4}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(QZ_Decompress(archive, work.file("file.out"), "", 0, type), QZ_OK);
        std::vector<std::uint8_t> got;
        std::thread reader([&] { got = readBytes(fifo); });
        Outlets outlets;
        EXPECT_EQ(QZ_Decompress(archive, fifo, "", 0, type), QZ_OK);
        reader.join();
        EXPECT_EQ(got, readBytes(work.file("file.out")));
        EXPECT_EQ(messagesStarting(outlets, "Error bound of the output").size(), 1u);
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A file system of 1 MiB, mounted for the test (skipped where it cannot be).
class SmallFileSystem : public ::testing::Test {
protected:
    TempDir work;
    TempDir tmp;
    TempDir small;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    bool mounted = false;

    void SetUp() override {
        mounted = ::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted) GTEST_SKIP() << "no small file system can be mounted here";
    }
    void TearDown() override {
        if (mounted) (void)::umount(small.path().c_str());
    }
};

TEST_F(SmallFileSystem, AnOutputThatCannotFitIsRefusedAtOnce) {
    const std::string archive = work.file("cloud.q3d");
    ASSERT_EQ(compressCloud(archive, 60000, 1000.0, 2000.0, 400.0, 5, 0.5), QZ_OK);
    const std::string output = (small.path() / "out.las").string();
    writeBytes(output, std::vector<std::uint8_t>(1000, 'e'));  // an earlier file stays as it was
    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(archive, output, "", 0, 1), QZ_ERR_UNKNOWN);
    const auto refusal = messagesStarting(outlets, "The output needs ");
    ASSERT_EQ(refusal.size(), 1u) << outlets.allMessages();
    EXPECT_NE(refusal[0].find(" bytes but its file system has only "), std::string::npos);
    EXPECT_NE(refusal[0].find(output), std::string::npos);
    EXPECT_EQ(readBytes(output), std::vector<std::uint8_t>(1000, 'e'));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(small.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.las"});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // The same cloud as XYZ binary is refused too; a LAS file of it fits a
    // larger folder.
    EXPECT_EQ(QZ_Decompress(archive, (small.path() / "out.xyz").string(), "", 0, 2), QZ_ERR_UNKNOWN);
    EXPECT_FALSE(fs::exists(small.path() / "out.xyz"));
    EXPECT_EQ(QZ_Decompress(archive, work.file("out.las"), "", 0, 1), QZ_OK);
}

}  // namespace
}  // namespace quillet::test
