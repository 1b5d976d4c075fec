// LAZ files read through the LAS reader: every sample decodes to the records
// of its uncompressed twin, and damage shows as a failure, never as fewer
// points read cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/las_reader.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using io::LASreader;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Records {
    bool opened = false;
    bool compressed = false;
    bool failed = false;
    int record_length = 0;
    int announced = 0;
    std::vector<unsigned char> bytes;
};

// All records of a file, read in blocks of `block` records.
Records readAll(const std::string& path, int block = 1000) {
    Records r;
    File file(std::fopen(path.c_str(), "rb"));
    LASreader reader;
    r.opened = reader.open(file.get());
    if (!r.opened) return r;
    r.compressed = reader.compressed();
    r.record_length = reader.record_length();
    r.announced = reader.npoints;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(block) * r.record_length);
    for (;;) {
        const int got = reader.read_raw_records(buffer.data(), block);
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + got * r.record_length);
        if (got < block) break;
    }
    r.failed = reader.failed();
    reader.close();
    return r;
}

struct Twin {
    const char* laz;
    const char* las;
};

class LazSamples : public ::testing::TestWithParam<Twin> {};

TEST_P(LazSamples, DecodeToTheRecordsOfTheirTwin) {
    QZ_REQUIRE_SAMPLES();
    Outlets outlets;
    const Records laz = readAll(samplePath(GetParam().laz), 777);
    const Records las = readAll(samplePath(GetParam().las));
    ASSERT_TRUE(laz.opened) << outlets.err();
    ASSERT_TRUE(las.opened);
    EXPECT_TRUE(laz.compressed);
    EXPECT_FALSE(laz.failed) << outlets.err();
    EXPECT_EQ(laz.record_length, las.record_length);
    EXPECT_EQ(laz.announced, las.announced);
    ASSERT_EQ(laz.bytes.size(), las.bytes.size());
    for (std::size_t i = 0; i < las.bytes.size(); ++i) {
        if (laz.bytes[i] != las.bytes[i]) {
            FAIL() << "record " << i / las.record_length << " differs at byte " << i % las.record_length;
        }
    }
    EXPECT_EQ(outlets.err().find("ERROR"), std::string::npos) << outlets.err();
}

INSTANTIATE_TEST_SUITE_P(Samples, LazSamples,
                         ::testing::Values(Twin{"simple.laz", "simple.las"},
                                           Twin{"simple_compressor_1_2r0.laz", "simple.las"},
                                           Twin{"autzen_trim.laz", "autzen_trim.las"},
                                           Twin{"1_4_w_evlr.laz", "1_4_w_evlr.las"},
                                           Twin{"extra.laz", "extrabytes.las"}),
                         [](const auto& info) {
                             std::string n = info.param.laz;
                             for (auto& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace quillet::test
