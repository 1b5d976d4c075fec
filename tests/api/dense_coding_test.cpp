// The dense block coding through the library: an archive in it decompresses
// to exactly the points, in exactly the order, of the default coding, through
// every reader (the C interface, the QZ_ exports, info and verify); readers of
// the default coding alone refuse it by its version; a damaged dense block
// fails the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/quillet.h"
#include "archive/archive_fixtures.h"
#include "archive/zip_builder.h"
#include "archive/zipper.h"
#include "format/grid_descriptor.h"
#include "format/names.h"
#include "support/cloud_check.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

struct Points {
    std::vector<double> x, y, z;
    quillet_status status = QUILLET_ERR_UNKNOWN;
};

Points decompressed(const std::string& archive) {
    Points p;
    quillet_cloud* cloud = nullptr;
    p.status = quillet_decompress(archive.c_str(), nullptr, &cloud);
    if (p.status != QUILLET_OK) return p;
    const auto n = static_cast<std::size_t>(quillet_cloud_count(cloud));
    p.x.resize(n);
    p.y.resize(n);
    p.z.resize(n);
    if (n > 0) {
        EXPECT_EQ(quillet_cloud_copy(cloud, p.x.data(), p.y.data(), p.z.data(), static_cast<int64_t>(n)),
                  QUILLET_OK);
    }
    quillet_cloud_free(cloud);
    return p;
}

quillet_options optionsFor(double resolution, int coding) {
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = resolution;
    o.coding = coding;
    return o;
}

std::string descriptorVersion(const std::string& archive) {
    quillet_info info{};
    EXPECT_EQ(quillet_info_read(archive.c_str(), nullptr, &info), QUILLET_OK);
    return info.version;
}

// Generated clouds, each of a shape the octree meets in practice or at its edges.
struct Generated {
    const char* name;
    double resolution;
    Cloud (*make)();
};

Cloud flatCloud() {  // a gently sloping ground, one point per 0.7 units
    Cloud c;
    for (int i = 0; i < 300; ++i)
        for (int j = 0; j < 300; ++j) c.push_back({0.7 * i + 1000.0, 0.7 * j + 2000.0, 50.0 + 0.01 * i});
    return c;
}

Cloud denseCloud() {  // every sub-cell of a small cube, several points in each
    Cloud c;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 24.0);
    for (int n = 0; n < 80000; ++n) c.push_back({u(rng), u(rng), u(rng)});
    return c;
}

Cloud sparseCloud() {  // few points over tiles of their own
    Cloud c;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 3000.0), h(0.0, 400.0);
    for (int n = 0; n < 2000; ++n) c.push_back({u(rng), u(rng), h(rng)});
    return c;
}

Cloud onePoint() { return Cloud{{10.25, 20.5, 3.75}}; }

Cloud twoPoints() { return Cloud{{10.25, 20.5, 3.75}, {11.5, 21.0, 9.0}}; }

Cloud fullBlock() {  // one point at the centre of every sub-cell of a 30 x 30 x 30 box
    Cloud c;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j)
            for (int k = 0; k < 30; ++k) c.push_back({i + 0.5, j + 0.5, k + 0.5});
    return c;
}

Cloud tallCloud() {  // blocks stacked in one tile, points on a helix
    Cloud c;
    for (int n = 0; n < 20000; ++n) {
        const double t = 0.01 * n;
        c.push_back({100.0 + 40.0 * std::cos(t), 100.0 + 40.0 * std::sin(t), 3.0 * t});
    }
    return c;
}

const Generated kGenerated[] = {
    {"Flat", 1.0, flatCloud},      {"FlatFine", 0.1, flatCloud}, {"Dense", 1.0, denseCloud},
    {"Sparse", 1.0, sparseCloud},  {"OnePoint", 1.0, onePoint},  {"TwoPoints", 0.5, twoPoints},
    {"FullBlock", 1.0, fullBlock}, {"Tall", 0.25, tallCloud},
};

class DenseCoding : public ::testing::Test {
protected:
    TempDir work;
    std::string path(const std::string& name) const { return work.file(name); }

    // Compresses the cloud in both codings; false when either fails.
    void compressBoth(const Cloud& cloud, double resolution) {
        std::vector<double> x, y, z;
        for (const auto& p : cloud) {
            x.push_back(p.x);
            y.push_back(p.y);
            z.push_back(p.z);
        }
        for (int coding : {QUILLET_CODING_DEFAULT, QUILLET_CODING_DENSE}) {
            const quillet_options o = optionsFor(resolution, coding);
            ASSERT_EQ(quillet_compress_arrays(x.data(), y.data(), z.data(), static_cast<int64_t>(x.size()),
                                              archive(coding).c_str(), &o),
                      QUILLET_OK);
        }
    }
    std::string archive(int coding) const { return path(coding == QUILLET_CODING_DENSE ? "d.q3d" : "r.q3d"); }

    // Both archives decompress to the same points in the same order, through
    // the C interface and QZ_DecompressToMemory.
    void expectSamePoints() {
        const Points a = decompressed(archive(QUILLET_CODING_DEFAULT));
        const Points b = decompressed(archive(QUILLET_CODING_DENSE));
        ASSERT_EQ(a.status, QUILLET_OK);
        ASSERT_EQ(b.status, QUILLET_OK);
        ASSERT_EQ(a.x.size(), b.x.size());
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z);
        int count = -1;
        DoubleArray1Doffset x, y, z;
        ASSERT_EQ(QZ_DecompressToMemory(archive(QUILLET_CODING_DENSE), &count, &x, &y, &z), QZ_OK);
        ASSERT_EQ(static_cast<std::size_t>(count), a.x.size());
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(x.getVal(i), a.x[static_cast<std::size_t>(i)]) << i;
            ASSERT_EQ(y.getVal(i), a.y[static_cast<std::size_t>(i)]) << i;
            ASSERT_EQ(z.getVal(i), a.z[static_cast<std::size_t>(i)]) << i;
        }
        EXPECT_EQ(descriptorVersion(archive(QUILLET_CODING_DENSE)), format::kDenseVersionText);
        EXPECT_EQ(descriptorVersion(archive(QUILLET_CODING_DEFAULT)), format::kVersionText);
    }
};

class GeneratedClouds : public DenseCoding, public ::testing::WithParamInterface<Generated> {};

TEST_P(GeneratedClouds, DecodeToTheDefaultCodingsPoints) {
    compressBoth(GetParam().make(), GetParam().resolution);
    expectSamePoints();
}

INSTANTIATE_TEST_SUITE_P(Clouds, GeneratedClouds, ::testing::ValuesIn(kGenerated),
                         [](const auto& info) { return std::string(info.param.name); });

struct Sample {
    const char* file;
    double resolution;
    bool verify;  // also checked against the original (the slower part)
};

const Sample kSamples[] = {
    {"autzen_trim.las", 1.0, false}, {"sample_c.las", 1.0, true}, {"sample_c.las", 0.1, true},
    {"simple.las", 0.5, true},       {"hextest.las", 1.0, true},  {"vegetation_1_3.las", 0.5, false},
    {"no_points.las", 1.0, false},
};

class Samples : public DenseCoding, public ::testing::WithParamInterface<Sample> {};

TEST_P(Samples, DecodeToTheDefaultCodingsPoints) {
    QZ_REQUIRE_SAMPLES();
    const std::string input = samplePath(GetParam().file);
    for (int coding : {QUILLET_CODING_DEFAULT, QUILLET_CODING_DENSE}) {
        const quillet_options o = optionsFor(GetParam().resolution, coding);
        ASSERT_EQ(quillet_compress_file(input.c_str(), archive(coding).c_str(), &o), QUILLET_OK);
    }
    expectSamePoints();
    if (!GetParam().verify) return;
    quillet_check check{};
    ASSERT_EQ(quillet_verify(input.c_str(), archive(QUILLET_CODING_DENSE).c_str(), nullptr, &check),
              QUILLET_OK);
    EXPECT_EQ(check.passed, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, Samples, ::testing::ValuesIn(kSamples), [](const auto& info) {
    std::string name = std::string(info.param.file) + "_" + std::to_string(info.param.resolution);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST_F(DenseCoding, IsSmallerThanTheDefaultOnRealData) {
    QZ_REQUIRE_SAMPLES();
    const std::string input = samplePath("autzen_trim.las");
    for (int coding : {QUILLET_CODING_DEFAULT, QUILLET_CODING_DENSE}) {
        const quillet_options o = optionsFor(1.0, coding);
        ASSERT_EQ(quillet_compress_file(input.c_str(), archive(coding).c_str(), &o), QUILLET_OK);
    }
    EXPECT_LT(fs::file_size(archive(QUILLET_CODING_DENSE)),
              fs::file_size(archive(QUILLET_CODING_DEFAULT)) * 3 / 4);
}

Cloud groundCloud() {  // a wavy ground of 250,000 points, 0.8 apart
    Cloud c;
    for (int i = 0; i < 500; ++i)
        for (int j = 0; j < 500; ++j)
            c.push_back({0.8 * i + 3000.0, 0.8 * j + 4000.0,
                         80.0 + 6.0 * std::sin(0.02 * i) + 4.0 * std::cos(0.03 * j) + 0.1 * ((i * 7 + j * 3) % 5)});
    return c;
}

// A block of many sub-cells is written in segments (mode 2) and decodes to the
// default coding's points.
TEST_F(DenseCoding, LargeBlocksDecodeInSegmentsToTheDefaultCodingsPoints) {
    compressBoth(groundCloud(), 0.5);
    expectSamePoints();
    // Written to a file, through the pass that measures the cloud first.
    ASSERT_EQ(QZ_Decompress(archive(QUILLET_CODING_DEFAULT), path("r.xyz"), "", 0, 2), QZ_OK);
    ASSERT_EQ(QZ_Decompress(archive(QUILLET_CODING_DENSE), path("d.xyz"), "", 0, 2), QZ_OK);
    EXPECT_TRUE(readBytes(path("r.xyz")) == readBytes(path("d.xyz")));
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archive(QUILLET_CODING_DENSE)));
    ASSERT_TRUE(unzipper.ExtractAll(path("g/")));
    unzipper.CloseArchive();
    int split = 0;
    for (const auto& e : fs::directory_iterator(path("g")))
        if (e.path().extension() == ".dat" && readBytes(e.path().string()).at(0) == 2) ++split;
    EXPECT_GE(split, 1);
}

// Blocks of fewer sub-cells take the primed contexts (mode 5, or its short
// form, mode 7) where they code smaller, and decode to the default coding's points.
TEST_F(DenseCoding, SmallBlocksDecodeWithThePrimedContextsToTheDefaultCodingsPoints) {
    Cloud ground = groundCloud();
    ground.resize(30000);
    compressBoth(ground, 0.5);
    expectSamePoints();
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archive(QUILLET_CODING_DENSE)));
    ASSERT_TRUE(unzipper.ExtractAll(path("g/")));
    unzipper.CloseArchive();
    int primed = 0;
    for (const auto& e : fs::directory_iterator(path("g")))
        if (e.path().extension() == ".dat" && (readBytes(e.path().string()).at(0) == 5 ||
                                               readBytes(e.path().string()).at(0) == 7))
            ++primed;
    EXPECT_GE(primed, 1);
}

// The dense coding's blocks, which deflating cannot shrink, are stored as
// they are; the default coding's archive keeps every entry deflated.
TEST_F(DenseCoding, IncompressibleBlocksAreStored) {
    compressBoth(groundCloud(), 0.5);
    std::size_t stored = 0;
    for (const archive::EntryInfo& e : listEntries(archive(QUILLET_CODING_DENSE))) {
        if (e.compressionMethod == 0) {
            ++stored;
            EXPECT_EQ(e.compressedSize, e.uncompressedSize) << e.name;
        } else {
            EXPECT_LT(e.compressedSize, e.uncompressedSize + 5) << e.name;
        }
    }
    EXPECT_GT(stored, 0u);
    for (const archive::EntryInfo& e : listEntries(archive(QUILLET_CODING_DEFAULT)))
        EXPECT_EQ(e.compressionMethod, 8u) << e.name;
    expectSamePoints();
    // Other zip readers take the stored entries too.
    const std::string quoted = shellQuote(archive(QUILLET_CODING_DENSE));
    std::string output;
    if (runCommand("command -v unzip >/dev/null") == 0) {
        EXPECT_EQ(runCommand("unzip -tq " + quoted, &output), 0) << output;
    }
    if (runCommand("command -v python3 >/dev/null") == 0) {
        EXPECT_EQ(runCommand("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip())' " +
                                 quoted,
                             &output),
                  0)
            << output;
    }
}

TEST_F(DenseCoding, UnknownCodingIsRefused) {
    const double p[3] = {1.0, 2.0, 3.0};
    const quillet_options o = optionsFor(1.0, 2);
    EXPECT_EQ(quillet_compress_arrays(p, p + 1, p + 2, 1, path("x.q3d").c_str(), &o),
              QUILLET_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(fs::exists(path("x.q3d")));
}

// A reader that knows only the default coding meets the dense version first
// and refuses the descriptor with the version failure.
TEST_F(DenseCoding, DefaultReadersRefuseItsDescriptor) {
    compressBoth(flatCloud(), 1.0);
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archive(QUILLET_CODING_DENSE)));
    ASSERT_TRUE(unzipper.ExtractAll(path("x/")));
    unzipper.CloseArchive();
    std::string gd;
    for (const auto& e : fs::directory_iterator(path("x")))
        if (e.path().extension() == ".gd") gd = e.path().string();
    ASSERT_FALSE(gd.empty());
    const std::vector<std::uint8_t> bytes = readBytes(gd);
    format::GridDescriptor d;
    EXPECT_EQ(format::parseDescriptor(bytes.data(), bytes.size(), format::kVersionText, d).status(),
              core::Status::archiveVersion);
    EXPECT_EQ(std::string(d.version, 4), format::kDenseVersionText);
    EXPECT_TRUE(format::parseDescriptor(bytes.data(), bytes.size(), format::kAnyKnownVersion, d).ok());
    EXPECT_EQ(fs::path(gd).filename().string().substr(0, 4), format::kDenseVersionText);
}

// Damage that the archive's checksum does not see (the entry rewritten with a
// checksum of its own) is found by the dense decoder: the run fails with the
// damaged block's message and keeps the earlier output.
struct Damage {
    const char* name;
    void (*apply)(std::string& block);
};

const Damage kDamages[] = {
    {"FlippedByteInTheStream",
     [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x5A); }},
    {"FlippedCount", [](std::string& b) { b[1] = static_cast<char>(b[1] ^ 1); }},
    {"FlippedCheck", [](std::string& b) { b[6] = static_cast<char>(b[6] ^ 0x10); }},
    {"Truncated", [](std::string& b) { b.resize(b.size() - 3); }},
    {"BytesOver", [](std::string& b) { b += "xyz"; }},
    {"UnknownMode", [](std::string& b) { b[0] = 9; }},
    {"Empty", [](std::string& b) { b.clear(); }},
};

class DamagedDenseBlock : public DenseCoding, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDenseBlock, FailsTheRun) {
    compressBoth(flatCloud(), 1.0);
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archive(QUILLET_CODING_DENSE)));
    ASSERT_TRUE(unzipper.ExtractAll(path("m/")));
    std::vector<ZipEntrySpec> entries;
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    do {
        archive::EntryInfo info;
        ASSERT_TRUE(unzipper.ReadEntryInfo(info));
        ZipEntrySpec e;
        e.name = info.name;
        e.data = readText(path("m/" + info.name));
        entries.push_back(e);
    } while (unzipper.GoToNextEntry());
    unzipper.CloseArchive();
    ASSERT_GE(entries.size(), 2u);
    ASSERT_GT(entries[1].data.size(), 20u);
    const std::string block = entries[1].name;
    GetParam().apply(entries[1].data);
    ZipBuilder zip;
    for (const ZipEntrySpec& e : entries) zip.add(e);
    writeBytes(path("damaged.q3d"), zip.bytes());
    writeText(path("out.xyz"), "earlier output");

    Outlets outlets;
    EXPECT_EQ(QZ_Decompress(path("damaged.q3d"), path("out.xyz"), "", 0, 2), QZ_ERR_UNKNOWN);
    EXPECT_NE(outlets.allMessages().find("Block file " + block + " is missing or damaged\r\n"),
              std::string::npos);
    EXPECT_EQ(readText(path("out.xyz")), "earlier output");
    EXPECT_NE(decompressed(path("damaged.q3d")).status, QUILLET_OK);
    quillet_info info{};
    EXPECT_NE(quillet_info_read(path("damaged.q3d").c_str(), nullptr, &info), QUILLET_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDenseBlock, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::test
