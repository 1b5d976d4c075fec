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

#include <cmath>

#include "api/exports.h"
#include "support/cloud_check.h"
#include "support/las_builder.h"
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

// The input LAS of a synthetic case as QZ_SaveLas wrote it before the LAS
// output rounded to the nearest step: centimetres truncated toward
// zero, bounds of the arrays' values. The archives, the XYZ binary outputs and
// the memory exports of these cases are thereby pinned to the same inputs.
void writeTruncatedInput(const Cloud& cloud, const std::string& path) {
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const long n = x.getSize();
    LasBuilder las;
    las.generatingSoftware("Quillet Systems, Corvane - Point");
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    const DoubleArray1Doffset* axes[3] = {&x, &y, &z};
    for (long i = 0; i < n; ++i) {
        std::int32_t v[3];
        for (int a = 0; a < 3; ++a) {
            const double c = axes[a]->getVal(i);
            v[a] = static_cast<std::int32_t>(c / 0.01);
            if (i == 0 || c < lo[a]) lo[a] = c;
            if (i == 0 || c > hi[a]) hi[a] = c;
        }
        las.add(v[0], v[1], v[2]);
    }
    las.bounds(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    las.write(path);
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
        writeTruncatedInput(cloudFor(c), las);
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
                             // name, r, entries, archive, LAS, XYZ, ASCII, memory. The LAS
                             // and ASCII digests changed deliberately with the rounding writers (LAS
                             // rounds to the nearest step, ASCII is fixed notation); the
                             // archive, XYZ and memory digests are those from before.
                             Pinned{"small", 1.0, 2, 0x6be620063ff6d247ull, 0x19765d7ea93e2f33ull,
                                    0x0b587a1f1f12fcd4ull, 0xb67bcb0bf442d54bull, 0xa5894cc2f678b896ull},
                             Pinned{"small", 0.1, 5, 0xb982332d4ebd7c0dull, 0x14a793909015383eull,
                                    0xad2f0f352453e973ull, 0x78e5c44602fbc286ull, 0x74fb7b3d5f70bb7eull},
                             Pinned{"wide", 0.5, 10, 0xbf4e6fcc26ddc833ull, 0xc7f46787a055a50aull,
                                    0xa6d1398e753cf33bull, 0xed9c5312d495cd5eull, 0x1dbe611365b8bd43ull},
                             Pinned{"sample_autzen_trim", 0.5, 9, 0x4f42fa48f7233978ull,
                                    0xa617bef2d677ab8dull, 0x97bb10c0d65dd520ull, 0x6f241a5dc0893da8ull,
                                    0xd8965946f8baa7e3ull},
                             Pinned{"sample_sample_c", 1.0, 2, 0xe9f624f77f8e1f7dull, 0xc056b56704758334ull,
                                    0x27bc6e985252be61ull, 0xbb393abf8b31332cull, 0xcd00c3ac7e346708ull}),
                         [](const auto& info) {
                             return std::string(info.param.name) + "_r" +
                                    std::to_string(static_cast<int>(info.param.resolution * 100));
                         });

}  // namespace
}  // namespace quillet::test
