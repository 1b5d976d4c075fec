// LAZ through the exports: a .laz file compresses to what its .las twin
// compresses to, a damaged one fails with the LAS status and leaves no output
// behind, and output type 4 writes the LAS output's points as LAZ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/exports.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

class LazInput : public ::testing::Test {
protected:
    TempDir work;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    Outlets outlets;

    std::string path(const std::string& name) const { return work.file(name); }

    // The points that come back from compressing `input`, as XYZ text.
    std::string roundTrip(const std::string& input, const std::string& name) {
        EXPECT_EQ(QZ_Compress(input, path(name + ".q3d"), 0.5, "", "", 0, 1), 0) << input;
        EXPECT_EQ(QZ_Decompress(path(name + ".q3d"), path(name + ".txt"), "", 0, 3), 0) << input;
        return readText(path(name + ".txt"));
    }
};

TEST_F(LazInput, CompressesLikeItsTwin) {
    QZ_REQUIRE_SAMPLES();
    const std::pair<const char*, const char*> twins[] = {{"simple.laz", "simple.las"},
                                                         {"autzen_trim.laz", "autzen_trim.las"},
                                                         {"1_4_w_evlr.laz", "1_4_w_evlr.las"},
                                                         {"extra.laz", "extrabytes.las"}};
    for (const auto& [laz, las] : twins) {
        const std::string fromLaz = roundTrip(samplePath(laz), "laz");
        const std::string fromLas = roundTrip(samplePath(las), "las");
        EXPECT_FALSE(fromLas.empty()) << las;
        EXPECT_EQ(fromLaz, fromLas) << laz;
    }
}

TEST_F(LazInput, ADamagedChunkFailsAndWritesNothing) {
    QZ_REQUIRE_SAMPLES();
    std::vector<std::uint8_t> bytes = readBytes(samplePath("autzen_trim.laz"));
    for (std::size_t i = bytes.size() * 6 / 10; i < bytes.size() * 6 / 10 + 64; ++i) bytes[i] ^= 0x5A;
    writeBytes(path("damaged.laz"), bytes);
    EXPECT_EQ(QZ_Compress(path("damaged.laz"), path("out.q3d"), 0.5, "", "", 0, 1), 16);
    EXPECT_FALSE(fs::exists(path("out.q3d")));
    EXPECT_NE(outlets.err().find("ERROR: LAZ chunk 2 of 3 is damaged"), std::string::npos) << outlets.err();
}

TEST_F(LazInput, OutputType4IsTheLasOutputAsLaz) {
    QZ_REQUIRE_SAMPLES();
    ASSERT_EQ(QZ_Compress(samplePath("autzen_trim.las"), path("a.q3d"), 0.5, "", "", 0, 1), 0);
    ASSERT_EQ(QZ_Decompress(path("a.q3d"), path("a.las"), "", 0, 1), 0);
    ASSERT_EQ(QZ_Decompress(path("a.q3d"), path("a.laz"), "", 0, 4), 0);
    EXPECT_LT(fs::file_size(path("a.laz")), fs::file_size(path("a.las")) / 2);
    // Compressed again, both give the same points.
    EXPECT_EQ(roundTrip(path("a.laz"), "from-laz"), roundTrip(path("a.las"), "from-las"));
}

}  // namespace
}  // namespace quillet::test
