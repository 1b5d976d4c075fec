// Failures are failures: damaged archives, refused inputs, clouds without
// extent, the output policy and the cancel request, each with what it leaves
// on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "archive/zip_builder.h"
#include "archive/zipper.h"
#include "core/cancel.h"
#include "support/cloud_check.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Gives each test a folder for its archives and outputs and a second one that TMPDIR points to, so
// whatever a run leaves in its temporary folder can be listed. The member order matters: tmpdir
// reads tmp while it is being built, so tmp has to be declared first.
class Failures : public ::testing::Test {
protected:
    TempDir work;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

    // The cancel request and the output policy outlive a single call, so both are reset here. That
    // holds even when a failed ASSERT leaves the test body early, and the next test starts from
    // the defaults.
    ~Failures() override {
        core::requestCancel(false);
        (void)QZ_SetOutputPolicy(QZ_OUTPUT_DEFAULT);
    }

    std::string path(const std::string& name) const { return work.file(name); }

    // Walks the temporary folder recursively, so a file in a subfolder counts too. An empty list
    // means the run removed its working files.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
            names.push_back(entry.path().string());
        return names;
    }

    // A compressed cloud of two blocks in two tiles.
    std::string twoBlockArchive() {
        Cloud cloud;
        // Tile 0 has x from 0.25 to 117.25 and tile 1 from 750.25 to 867.25, with 40 points in
        // each. The wide gap puts them in separate blocks, and the tests rely on the 40 and on the
        // total of 80.
        for (int t = 0; t < 2; ++t)
            for (int n = 0; n < 40; ++n)
                cloud.push_back({750.0 * t + 3.0 * n + 0.25, 0.5 + 0.05 * n, 0.25 + 0.1 * n});
        DoubleArray1Doffset x, y, z;
        toArrays(cloud, x, y, z);
        const Bounds b = boundsOf(cloud);
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a string.
        EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("good.q3d"), 1.0, b.min_x, b.min_y, b.min_z, b.max_x,
                                        b.max_y, b.max_z),
                  QZ_OK);
        return path("good.q3d");
    }

    // The entries of an archive, in its order.
    std::vector<ZipEntrySpec> members(const std::string& archive) {
        // Extracts the whole archive into a scratch folder, then walks the directory to pair each
        // name with its bytes. Only name and data are filled in; the other fields of ZipEntrySpec
        // keep their defaults, so a test can override one of them, such as crc.
        archive::QcUnzipper unzipper;
        EXPECT_TRUE(unzipper.OpenArchive(archive));
        const std::string folder = path("members/");
        EXPECT_TRUE(unzipper.ExtractAll(folder));
        std::vector<ZipEntrySpec> out;
        EXPECT_TRUE(unzipper.GoToFirstEntry());
        // The cursor already stands on the first entry, so the body runs before the first advance.
        do {
            archive::EntryInfo info;
            EXPECT_TRUE(unzipper.ReadEntryInfo(info));
            ZipEntrySpec e;
            e.name = info.name;
            e.data = readText(folder + info.name);
            out.push_back(e);
        } while (unzipper.GoToNextEntry());
        // The scratch folder goes away so that the work folder holds no extracted copies when a
        // test looks through it.
        fs::remove_all(folder);
        return out;
    }
};

// Packs each value as four bytes, lowest first, whatever the byte order of the machine. For
// example -1000000000 is 0xC4653600 and becomes 00 36 65 C4. The cast to unsigned makes the shift
// well defined for negative values.
std::string items(const std::vector<std::int32_t>& values) {
    std::string s;
    for (std::int32_t v : values)
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * b)));
    return s;
}

// One way to spoil an archive. The damage function edits the entry list before it is zipped again;
// entry 0 is the grid descriptor, and entries 1 and 2 are the blocks.
struct BlockDamage {
    const char* name;
    int expected;  // QZ_Decompress and QZ_DecompressToMemory
    void (*damage)(std::vector<ZipEntrySpec>& entries);
    int policy = QZ_OUTPUT_DEFAULT;
};

// The damage hits entry 1 in each row, so the block in entry 2 stays readable. The shortened row
// keeps about half of the data, rounded down to whole 4-byte items: 44 bytes give 44 / 8 * 4 = 20,
// so the data ends between two items and not inside one.
const BlockDamage kBlockDamages[] = {
    {"WrongChecksum", QZ_ERR_UNKNOWN, [](std::vector<ZipEntrySpec>& e) { e[1].crc = 0x12345678u; }},
    {"EndsBeforeTheLastCell", QZ_ERR_UNKNOWN,
     [](std::vector<ZipEntrySpec>& e) { e[1].data.resize(e[1].data.size() / 8 * 4); }},
    {"RunsPastTheLastCell", QZ_ERR_UNKNOWN,
     [](std::vector<ZipEntrySpec>& e) { e[1].data = items({-1000000000}); }},
    {"NotInTheArchive", QZ_ERR_UNKNOWN, [](std::vector<ZipEntrySpec>& e) { e.erase(e.begin() + 1); }},
    // Only a caller that accepts it gets the points of the other blocks.
    {"NotInTheArchiveAccepted", QZ_OK, [](std::vector<ZipEntrySpec>& e) { e.erase(e.begin() + 1); },
     QZ_OUTPUT_DEFAULT | QZ_OUTPUT_ACCEPT_MISSING_BLOCKS},
};

class DamagedBlock : public Failures, public ::testing::WithParamInterface<BlockDamage> {};

// Runs each damage through both the file and the memory export, which must agree on the status.
// The message naming the block is expected even when the missing block is accepted.
TEST_P(DamagedBlock, FailsUnlessAMissingBlockIsAccepted) {
    const BlockDamage& c = GetParam();
    // QZ_SetOutputPolicy returns the policy it replaces, so the destructor can put that one back
    // on every way out of the test, including a failed ASSERT.
    struct Policy {
        explicit Policy(int flags) : before(QZ_SetOutputPolicy(flags)) {}
        ~Policy() { QZ_SetOutputPolicy(before); }
        int before;
    } policy(c.policy);
    std::vector<ZipEntrySpec> entries = members(twoBlockArchive());
    ASSERT_EQ(entries.size(), 3u);
    // The damage functions index the entries by position, so the descriptor has to come first;
    // otherwise they would spoil it instead of a block.
    ASSERT_EQ(entries[0].name.substr(entries[0].name.size() - 3), ".gd");
    // The name is copied before the damage, because erasing entry 1 moves the other block into its
    // place.
    const std::string block = entries[1].name;
    c.damage(entries);
    ZipBuilder zip;
    for (const ZipEntrySpec& e : entries) zip.add(e);
    writeBytes(path("damaged.q3d"), zip.bytes());
    // Text already at the output path shows whether a failing run touched it.
    writeText(path("out.xyz"), "earlier output");

    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(path("damaged.q3d"), path("out.xyz"), "", 0, 2), c.expected);
    EXPECT_NE(outlets.allMessages().find("Block file " + block + " is missing or damaged\r\n"),
              std::string::npos);
    if (c.expected != QZ_OK) {
        EXPECT_EQ(readText(path("out.xyz")), "earlier output");
    } else {
        // The XYZ file is a 4-byte count followed by three 8-byte doubles per point, so 40 points
        // take 4 + 24 * 40 = 964 bytes.
        EXPECT_EQ(readBytes(path("out.xyz")).size(), 4u + 24u * 40u);  // the other block's points
    }
    // The start value of -1 can come from no result, so a 0 after a failure proves that the export
    // set the count.
    int count = -1;
    DoubleArray1Doffset x, y, z;
    EXPECT_EQ(QZ_DecompressToMemory(path("damaged.q3d"), &count, &x, &y, &z), c.expected);
    EXPECT_EQ(count, c.expected == QZ_OK ? 40 : 0);
    EXPECT_TRUE(leftovers().empty());
    // A default-constructed iterator is the end, so this requires at least one file in the folder;
    // without it the loop below could pass by checking nothing.
    EXPECT_EQ(fs::directory_iterator(work.path()) == fs::directory_iterator(), false);
    for (const auto& entry : fs::directory_iterator(work.path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedBlock, ::testing::ValuesIn(kBlockDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A block file of the cloud that its grid descriptor does not name holds
// points no decompression would read: the grid is damaged, and the run
// fails. Another entry is only skipped.
TEST_F(Failures, ABlockFileTheGridDoesNotNameFailsTheRun) {
    const std::vector<ZipEntrySpec> entries = members(twoBlockArchive());
    ASSERT_EQ(entries.size(), 3u);
    // Dropping the three characters of ".gd" leaves the prefix that the descriptor shares with its
    // block files.
    const std::string base = entries[0].name.substr(0, entries[0].name.size() - 3);
    struct Case {
        const char* name;
        std::string extra;
        int expected;
    };
    // The first name has the cloud's prefix and the block form, the second has the form but
    // another prefix, and the third has the prefix without the form. Only the first counts as a
    // block the grid should have named.
    const Case cases[] = {
        {"a block file more", base + "_7_7_1.dat", QZ_ERR_Q3D_HEADER},
        {"another cloud's block file", "20019999_1_1_1.dat", QZ_OK},
        {"a note", base + "_notes.dat", QZ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipBuilder zip;
        for (const ZipEntrySpec& e : entries) zip.add(e);
        // The extra entry carries the bytes of a real block, so the name alone decides the
        // outcome.
        ZipEntrySpec extra = entries[1];
        extra.name = c.extra;
        zip.add(extra);
        writeBytes(path("extra.q3d"), zip.bytes());
        writeText(path("out.xyz"), "earlier output");
        Outlets outlets;
        EXPECT_EQ(QZ_Decompress(path("extra.q3d"), path("out.xyz"), "", 0, 2), c.expected);
        int count = -1;
        DoubleArray1Doffset x, y, z;
        EXPECT_EQ(QZ_DecompressToMemory(path("extra.q3d"), &count, &x, &y, &z), c.expected);
        if (c.expected != QZ_OK) {
            EXPECT_EQ(readText(path("out.xyz")), "earlier output");
            EXPECT_NE(outlets.allMessages().find(
                          "The grid descriptor does not name 1 of the archive's block files (" + c.extra +
                          "): it is damaged"),
                      std::string::npos)
                << outlets.allMessages();
        } else {
            // Both blocks are read in full, 2 * 40 points, and the extra entry adds none although
            // it holds a copy of a block's data.
            EXPECT_EQ(count, 80);
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Failures, AnArchiveWhoseCentralDirectoryIsDamagedFails) {
    std::vector<std::uint8_t> zip = readBytes(twoBlockArchive());
    // The second header of the central directory loses its signature.
    std::size_t seen = 0;
    for (std::size_t i = 0; i + 4 < zip.size(); ++i) {
        // The signature of a central directory header is the bytes P, K, 1, 2. The counter comes
        // last in the condition, so it only advances on a match and the second header is the one
        // changed.
        if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2 && ++seen == 2) {
            zip[i + 2] = 9;
            break;
        }
    }
    // Without two headers found, the archive would be unchanged and the checks below would test
    // nothing.
    ASSERT_EQ(seen, 2u);
    writeBytes(path("bad.q3d"), zip);
    Outlets outlets;
    int count = -1;
    DoubleArray1Doffset x, y, z;
    const int status = QZ_DecompressToMemory(path("bad.q3d"), &count, &x, &y, &z);
    // The exact code is left open here; the test only demands a failure with a count of 0 and no
    // output file.
    EXPECT_NE(status, QZ_OK);
    EXPECT_EQ(count, 0);
    EXPECT_NE(QZ_Decompress(path("bad.q3d"), path("out.las"), "", 0, 1), QZ_OK);
    EXPECT_FALSE(fs::exists(path("out.las")));
    EXPECT_TRUE(leftovers().empty());
}

// Clouds without extent along an axis keep every point.
struct FlatCloud {
    const char* name;
    Cloud cloud;
};

// Builds n points at constant z. A step of 0 keeps that axis flat: line(100, 10.0, 0.5, 7.0, 0.0,
// 4.0) runs x from 10 to 59.5 while y stays 7 and z stays 4.
Cloud line(int n, double x0, double dx, double y0, double dy, double z) {
    Cloud c;
    for (int i = 0; i < n; ++i) c.push_back({x0 + dx * i, y0 + dy * i, z});
    return c;
}

// The single points have equal lower and upper bounds on all three axes, the lines on two of them.
const FlatCloud kFlatClouds[] = {
    {"PointOnIntegers", {{1, 2, 3}}},
    {"PointAtOrigin", {{0, 0, 0}}},
    {"LineAlongX", line(100, 10.0, 0.5, 7.0, 0.0, 4.0)},
    {"LineAlongY", line(100, 500.0, 0.0, 3.0, 0.5, 12.0)},
};

class FlatClouds : public Failures, public ::testing::WithParamInterface<std::tuple<FlatCloud, double>> {};

// Compresses and decompresses the cloud, then compares in both directions: no input point may lack
// a neighbour in the output, and no output point may lack a source. The number of points may
// differ, as long as it is not zero.
TEST_P(FlatClouds, KeepThePromise) {
    const auto& [c, r] = GetParam();
    DoubleArray1Doffset x, y, z;
    toArrays(c.cloud, x, y, z);
    const Bounds b = boundsOf(c.cloud);
    ASSERT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("flat.q3d"), r, b.min_x, b.min_y, b.min_z, b.max_x,
                                    b.max_y, b.max_z),
              QZ_OK);
    int count = 0;
    DoubleArray1Doffset ox, oy, oz;
    ASSERT_EQ(QZ_DecompressToMemory(path("flat.q3d"), &count, &ox, &oy, &oz), QZ_OK);
    ASSERT_GT(count, 0);
    const PromiseReport report = checkPromise(c.cloud, fromArrays(ox, oy, oz, count), r, 1e-3);
    EXPECT_EQ(report.inputWithoutNeighbour, 0u) << report.describe();
    EXPECT_EQ(report.outputWithoutSource, 0u) << report.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatClouds, ::testing::Combine(::testing::ValuesIn(kFlatClouds), ::testing::Values(0.1, 1.0, 2.5)),
    [](const auto& info) {
        // Test names cannot contain a dot, so the resolution is written in tenths: 0.1, 1.0 and
        // 2.5 become r1, r10 and r25.
        const double r = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_r" + std::to_string(static_cast<int>(r * 10));
    });

// Inputs that cannot give a cloud are refused, naming what is wrong.
struct BadInput {
    // The bytes function builds the whole input file, and inputType tells the export how to read
    // it: 1 for LAS, 2 for XYZ.
    const char* name;
    int inputType;
    int expected;
    const char* said;  // on standard error (LAS) or standard output (XYZ)
    std::vector<std::uint8_t> (*bytes)();
};

// Two points after a 4-byte count of 2, 52 bytes in all. The NaN is the y of the second point,
// which the message calls point 1 because it counts from 0.
std::vector<std::uint8_t> xyzWithNaN() {
    std::vector<std::uint8_t> v = {2, 0, 0, 0};
    const double values[] = {1.0, 2.0, 3.0, 4.0, std::numeric_limits<double>::quiet_NaN(), 6.0};
    for (double d : values) {
        std::uint8_t b[8];
        std::memcpy(b, &d, 8);
        v.insert(v.end(), b, b + 8);
    }
    return v;
}

// Returns a fresh builder with valid points, so each row spoils a single header field and the
// refusal can only come from that one.
LasBuilder tenPoints() {
    LasBuilder b;
    for (int i = 0; i < 10; ++i) b.add(100 * i, 50 * i, 10 * i);
    return b;
}

const BadInput kBadInputs[] = {
    {"NaNScale", 1, QZ_ERR_OPEN_LAS, "x_scale_factor",
     [] { return tenPoints().scale(std::numeric_limits<double>::quiet_NaN(), 0.01, 0.01).bytes(); }},
    {"InfiniteScale", 1, QZ_ERR_OPEN_LAS, "z_scale_factor",
     [] { return tenPoints().scale(0.01, 0.01, std::numeric_limits<double>::infinity()).bytes(); }},
    // A zero scale would put every point at its offset; the reader's warning
    // and its 0.01 do not make the coordinates right.
    {"ZeroScale", 1, QZ_ERR_OPEN_LAS, "y_scale_factor",
     [] { return tenPoints().scale(0.01, 0.0, 0.01).bytes(); }},
    {"PointsBeyondTheEnd", 1, QZ_ERR_OPEN_LAS, "offset_to_point_data",
     [] { return tenPoints().offsetToPointData(100000).bytes(); }},
    {"XyzNaN", 2, QZ_ERR_UNKNOWN, "point 1 has a coordinate that is not a finite number", xyzWithNaN},
};

class BadInputs : public Failures, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, AreRefusedAndNamed) {
    const BadInput& c = GetParam();
    // The file name has no extension, so only the input type passed below says what the file is.
    writeBytes(path("in"), c.bytes());
    writeText(path("out.q3d"), "earlier");
    Outlets outlets;
    EXPECT_EQ(QZ_Compress(path("in"), path("out.q3d"), 1.0, "", "", 0, c.inputType), c.expected);
    // LAS complaints go to standard error and XYZ ones to standard output, so both are searched
    // together.
    EXPECT_NE((outlets.err() + outlets.out()).find(c.said), std::string::npos)
        << outlets.err() << outlets.out();
    EXPECT_EQ(readText(path("out.q3d")), "earlier");
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Failures, AMemoryCloudWithACoordinateThatIsNoNumberIsRefused) {
    writeText(path("out.q3d"), "earlier");
    for (const int axis : {0, 1, 2}) {
        SCOPED_TRACE(axis);
        DoubleArray1Doffset a[3];
        toArrays(line(10, 0, 1, 0, 1, 0), a[0], a[1], a[2]);
        // Index 7 is the number the message must report. Infinity is tried on y and NaN on x and
        // z, so both kinds are refused, although the bounds passed in are finite.
        a[axis].setVal(7, axis == 1 ? std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::quiet_NaN());
        Outlets outlets;
        EXPECT_EQ(QZ_CompressFromMemory(&a[0], &a[1], &a[2], path("out.q3d"), 1.0, 0, 0, 0, 10, 10, 10),
                  QZ_ERR_UNKNOWN);
        EXPECT_EQ(outlets.messages().back(), "Point 7 has a coordinate that is not a finite number\r\n");
        EXPECT_EQ(readText(path("out.q3d")), "earlier");
        EXPECT_TRUE(leftovers().empty());
    }
}

// The archive is made first, under the default policy. Neither policy set afterwards allows
// replacing, so both directions must leave the earlier files as they were and report the system's
// reason.
TEST_F(Failures, WithoutReplaceAnExistingOutputIsRefusedAtTheMove) {
    const std::string archive = twoBlockArchive();
    writeText(path("out.las"), "earlier");
    writeText(path("out.q3d"), "earlier");
    (void)QZ_SetOutputPolicy(QZ_OUTPUT_KEEP_ARCHIVE);
    DoubleArray1Doffset x, y, z;
    toArrays(line(10, 0, 1, 0, 1, 0), x, y, z);
    {
        Outlets outlets;
        EXPECT_EQ(QZ_Decompress(archive, path("out.las"), "", 0, 1), QZ_ERR_UNKNOWN);
        EXPECT_EQ(outlets.messages().back(), "Failed to write " + path("out.las") + ": File exists\r\n");
        EXPECT_EQ(readText(path("out.las")), "earlier");
    }
    {
        // Without keeping, the finished archive goes too.
        (void)QZ_SetOutputPolicy(0);
        Outlets outlets;
        EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("out.q3d"), 1.0, 0, 0, 0, 9, 9, 0),
                  QZ_ERR_CREATE_Q3D);
        EXPECT_EQ(outlets.messages().back(), "Failed to write " + path("out.q3d") + ": File exists\r\n");
        EXPECT_EQ(readText(path("out.q3d")), "earlier");
        EXPECT_TRUE(leftovers().empty());
    }
    // A new output is still written.
    EXPECT_EQ(QZ_Decompress(archive, path("new.las"), "", 0, 1), QZ_OK);
    EXPECT_TRUE(fs::is_regular_file(path("new.las")));
}

// A device or a pipe as the output is written into, never replaced by a
// regular file (as root a rename would replace even /dev/null).
TEST_F(Failures, ADeviceOrPipeOutputStaysWhatItIs) {
    DoubleArray1Doffset x, y, z;
    toArrays(line(10, 0, 1, 0, 1, 0), x, y, z);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader, and a writer of our own so that the reader sees no end before
    // the run's writes; the archive fits in the pipe's buffer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int holder = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, fifo, 1.0, 0, 0, 0, 9, 9, 0), QZ_OK);
    ::close(holder);
    std::string received;
    char buffer[4096];
    // With the holder closed, no writer is left, so read returns 0 once the buffer is drained and
    // the loop ends.
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(received.compare(0, 2, "PK"), 0);  // the archive went through it
    EXPECT_TRUE(leftovers().empty());

    // A character device, where one can be made (root): written into, kept.
    const std::string device = path("null");
    // Device 1, 3 is the null device on Linux. Without the privilege to create it, mknod fails and
    // this part is skipped.
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, device, 1.0, 0, 0, 0, 9, 9, 0), QZ_OK);
        EXPECT_TRUE(fs::is_character_file(device));
        EXPECT_TRUE(leftovers().empty());
    }
}

// The request is made before any run and stays in force across calls, so all three exports must
// fail until it is withdrawn. The archive is built beforehand, since making it is itself a run
// that would be cancelled.
TEST_F(Failures, ACancelledRunCleansUpAndSaysSo) {
    const std::string archive = twoBlockArchive();
    writeText(path("out.las"), "earlier");
    DoubleArray1Doffset x, y, z;
    toArrays(line(10, 0, 1, 0, 1, 0), x, y, z);
    (void)QZ_RequestCancel(1);
    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(archive, path("out.las"), "", 0, 1), QZ_ERR_UNKNOWN);
    EXPECT_EQ(outlets.messages().back(), "Cancelled\r\n");
    int count = -1;
    EXPECT_EQ(QZ_DecompressToMemory(archive, &count, &x, &y, &z), QZ_ERR_UNKNOWN);
    EXPECT_EQ(QZ_CompressFromMemory(&x, &y, &z, path("out.las"), 1.0, 0, 0, 0, 9, 9, 0), QZ_ERR_UNKNOWN);
    EXPECT_EQ(outlets.messages().back(), "Cancelled\r\n");
    EXPECT_EQ(readText(path("out.las")), "earlier");
    EXPECT_TRUE(leftovers().empty());
    (void)QZ_RequestCancel(0);
    // The same call that was cancelled now succeeds, which shows that nothing of the request
    // lingers.
    EXPECT_EQ(QZ_Decompress(archive, path("out.las"), "", 0, 1), QZ_OK);
}

}  // namespace
}  // namespace quillet::test
