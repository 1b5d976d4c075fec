// Pins the bytes the library writes: the content of every archive entry (the
// descriptor with its random file base masked) and the LAS, XYZ binary and
// XYZ ASCII outputs of a few clouds, as 64-bit digests. A change of any of
// them is a change of the file formats and must be deliberate. Only the
// exports are used, and the archive is read with minizip directly.
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/exports.h"
#include "support/cloud_check.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) { return fnv1a(bytes.data(), bytes.size()); }

// Entry name with the file base replaced by "BASE", and its content's digest
// (the descriptor's trailing name masked the same way).
std::map<std::string, std::uint64_t> entryDigests(const std::string& archive) {
    std::map<std::string, std::uint64_t> out;
    unzFile zip = unzOpen(archive.c_str());
    if (zip == nullptr) return out;
    std::string base;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info info;
        if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::vector<std::uint8_t> content(info.uncompressed_size);
        if (unzOpenCurrentFile(zip) != UNZ_OK) break;
        const int got = unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(zip);
        if (got != static_cast<int>(content.size())) break;
        std::string n = name;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gd") == 0) base = n.substr(0, n.size() - 3);
        entries.emplace_back(n, std::move(content));
    }
    unzClose(zip);
    for (auto& [name, content] : entries) {
        std::string masked = name;
        if (!base.empty() && masked.compare(0, base.size(), base) == 0)
            masked = "BASE" + masked.substr(base.size());
        if (masked == "BASE.gd" && content.size() >= base.size())
            content.resize(content.size() - base.size());
        out[masked] = fnv1a(content);
    }
    return out;
}

// All entry digests folded into one, in name order.
std::uint64_t archiveDigest(const std::string& archive, std::size_t* entries) {
    const auto digests = entryDigests(archive);
    *entries = digests.size();
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& [name, d] : digests) {
        h = fnv1a(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), h);
        std::uint8_t bytes[8];
        std::memcpy(bytes, &d, 8);
        h = fnv1a(bytes, 8, h);
    }
    return h;
}

struct Pinned {
    const char* name;
    double resolution;
    std::size_t entries;
    std::uint64_t archive, las, xyz, ascii, memory;
};

// One deterministic cloud per case, projected coordinates far from the origin;
// cases named "sample_NAME" compress the real sample NAME.las instead.
Cloud cloudFor(const Pinned& c) {
    if (std::string(c.name) == "wide") return syntheticCloud(30000, 512000.0, 5403000.0, 900.0, 11);
    return syntheticCloud(20000, 635000.0, 850000.0, 120.0, 7);
}

class OutputDigest : public ::testing::TestWithParam<Pinned> {};

TEST_P(OutputDigest, OutputsKeepTheirBytes) {
    const Pinned& c = GetParam();
    TempDir work;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    std::string las = work.file("in.las");
    if (std::string(c.name).starts_with("sample_")) {
        QZ_REQUIRE_SAMPLES();
        las = samplePath(std::string(c.name).substr(7) + ".las");
    } else {
        const Cloud cloud = cloudFor(c);
        DoubleArray1Doffset x, y, z;
        toArrays(cloud, x, y, z);
        ASSERT_EQ(QZ_SaveLas(las, 1, static_cast<int>(cloud.size()), x, y, z), 0);
    }
    const std::string q3d = work.file("in.q3d");
    ASSERT_EQ(QZ_Compress(las, q3d, c.resolution, "", "", 0, 1), 0);

    std::size_t entries = 0;
    const std::uint64_t archive = archiveDigest(q3d, &entries);
    const char* types[3] = {"out.las", "out.xyz", "out.txt"};
    std::uint64_t outputs[3];
    for (int t = 0; t < 3; ++t) {
        const std::string out = work.file(types[t]);
        ASSERT_EQ(QZ_Decompress(q3d, out, "", 0, t + 1), 0);
        outputs[t] = fnv1a(readBytes(out));
    }
    int count = 0;
    DoubleArray1Doffset mx, my, mz;
    ASSERT_EQ(QZ_DecompressToMemory(q3d, &count, &mx, &my, &mz), 0);
    std::uint64_t memory = 1469598103934665603ull;
    for (const DoubleArray1Doffset* a : {&mx, &my, &mz}) {
        memory = fnv1a(reinterpret_cast<const std::uint8_t*>(a->data()), sizeof(float) * count, memory);
        const double o = a->getOffset();
        memory = fnv1a(reinterpret_cast<const std::uint8_t*>(&o), sizeof o, memory);
    }

    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(archive, c.archive);
    EXPECT_EQ(outputs[0], c.las);
    EXPECT_EQ(outputs[1], c.xyz);
    EXPECT_EQ(outputs[2], c.ascii);
    EXPECT_EQ(memory, c.memory);
}

INSTANTIATE_TEST_SUITE_P(Clouds, OutputDigest,
                         ::testing::Values(
                             // name, r, entries, archive, LAS, XYZ, ASCII, memory
                             Pinned{"small", 1.0, 2, 0x6be620063ff6d247ull, 0xa3f5ea331a796c90ull,
                                    0x0b587a1f1f12fcd4ull, 0xaac5d5bfe2db442dull, 0xa5894cc2f678b896ull},
                             Pinned{"small", 0.1, 5, 0xb982332d4ebd7c0dull, 0x5ceb716f773d84c2ull,
                                    0xad2f0f352453e973ull, 0x2e1ef113b5c65a0dull, 0x74fb7b3d5f70bb7eull},
                             Pinned{"wide", 0.5, 10, 0xbf4e6fcc26ddc833ull, 0xb935d70af079bce1ull,
                                    0xa6d1398e753cf33bull, 0xf568bac4f359188dull, 0x1dbe611365b8bd43ull},
                             Pinned{"sample_autzen_trim", 0.5, 9, 0x4f42fa48f7233978ull,
                                    0xbdae60d49072d486ull, 0x97bb10c0d65dd520ull, 0xaae00dc8510eebe4ull,
                                    0xd8965946f8baa7e3ull},
                             Pinned{"sample_sample_c", 1.0, 2, 0xe9f624f77f8e1f7dull, 0xc056b56704758334ull,
                                    0x27bc6e985252be61ull, 0x8d94dbc773c3b904ull, 0xcd00c3ac7e346708ull}),
                         [](const auto& info) {
                             return std::string(info.param.name) + "_r" +
                                    std::to_string(static_cast<int>(info.param.resolution * 100));
                         });

}  // namespace
}  // namespace quillet::test
