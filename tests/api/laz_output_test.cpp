// The LAZ output of the C interface is the LAS output compressed: for every
// sample file and at two resolutions, an archive that keeps all attributes
// decompresses to a LAZ file whose records (decoded by our reader and by
// laz-perf) and head are those of the LAS output; attributes of a format the
// LAZ writer does not code are left out, with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/quillet.h"
#include "io/las_reader.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

struct Sink {
    std::string text;
};
void onMessage(void* user, const char* text) { static_cast<Sink*>(user)->text += text; }

quillet_options optionsFor(Sink& sink, double resolution, int output) {
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = resolution;
    o.keep = QUILLET_KEEP_ALL;
    o.output_type = output;
    o.message = onMessage;
    o.user = &sink;
    return o;
}

// The LAS output's records (from its own header, read here) and the bytes
// after them.
struct LasParts {
    int format = 0;
    std::size_t length = 0;
    std::vector<std::uint8_t> records;
    std::size_t tail = 0;
};
LasParts partsOf(const std::vector<std::uint8_t>& las) {
    LasParts p;
    p.format = las[104];
    p.length = get<std::uint16_t>(las, 105);
    const auto offset = get<std::uint32_t>(las, 96);
    std::uint64_t count = get<std::uint32_t>(las, 107);
    if (las[25] >= 4) count = get<std::uint64_t>(las, 247);
    const std::size_t end = offset + count * p.length;
    p.records.assign(las.begin() + offset, las.begin() + static_cast<std::ptrdiff_t>(end));
    p.tail = las.size() - end;
    return p;
}

// Whether a point of LAS 1.4 records is of another scanner channel (bits 4
// and 5 of byte 15) than the first.
bool switchesChannel(const LasParts& p) {
    for (std::size_t at = 15 + p.length; at < p.records.size(); at += p.length) {
        if (((p.records[at] ^ p.records[15]) & 0x30) != 0) return true;
    }
    return false;
}

TEST(LazOutput, EverySampleGivesTheRecordsAndHeadOfItsLasOutput) {
    QZ_REQUIRE_SAMPLES();
    std::vector<std::string> samples;
    for (const auto& e : fs::directory_iterator(sampleDir())) {
        const std::string ext = e.path().extension().string();
        if (ext == ".las" || ext == ".laz") samples.push_back(e.path().filename().string());
    }
    std::sort(samples.begin(), samples.end());
    ASSERT_FALSE(samples.empty());
    bool lazPerf = true;
    int coded = 0;
    for (const std::string& name : samples) {
        for (const double r : {1.0, 0.1}) {
            SCOPED_TRACE(name + " at " + std::to_string(r));
            TempDir dir;
            Outlets outlets;  // the readers' warnings on the samples
            Sink sink;
            const std::string q3d = dir.file("a.q3d"), las = dir.file("a.las"), laz = dir.file("a.laz");
            const quillet_options toLas = optionsFor(sink, r, QUILLET_OUTPUT_LAS);
            const quillet_options toLaz = optionsFor(sink, r, QUILLET_OUTPUT_LAZ);
            ASSERT_EQ(quillet_compress_file(samplePath(name).c_str(), q3d.c_str(), &toLas), QUILLET_OK)
                << sink.text;
            ASSERT_EQ(quillet_decompress_file(q3d.c_str(), las.c_str(), &toLas), QUILLET_OK) << sink.text;
            sink.text.clear();
            ASSERT_EQ(quillet_decompress_file(q3d.c_str(), laz.c_str(), &toLaz), QUILLET_OK) << sink.text;
            const std::vector<std::uint8_t> lasBytes = readBytes(las), lazBytes = readBytes(laz);
            const LasParts parts = partsOf(lasBytes);
            int lazFormat = -1;
            const std::vector<std::uint8_t> decoded = readerRecords(laz, lazFormat);
            if (parts.format > 3 && (parts.format != 6 || parts.length != 30) && switchesChannel(parts)) {
                // Points without their attributes, said once.
                EXPECT_NE(sink.text.find("The point attributes (point format " +
                                         std::to_string(parts.format) + ") are not written to a LAZ output"),
                          std::string::npos)
                    << sink.text;
                EXPECT_EQ(lazFormat, 0);
                ASSERT_EQ(decoded.size() / 20, parts.records.size() / parts.length);
                for (std::size_t i = 0; i < decoded.size() / 20; ++i)
                    ASSERT_EQ(
                        std::memcmp(decoded.data() + 20 * i, parts.records.data() + parts.length * i, 12), 0)
                        << "the coordinates of point " << i;
                continue;
            }
            ++coded;
            EXPECT_EQ(sink.text.find("not written"), std::string::npos) << sink.text;
            EXPECT_EQ(lazFormat, parts.format);
            EXPECT_TRUE(decoded == parts.records);
            expectLazHeadOf(lasBytes, lazBytes, parts.tail);
            std::vector<std::uint8_t> theirs;
            if (lazPerf && (lazPerf = lazPerfRecords(laz, theirs))) {
                EXPECT_TRUE(theirs == parts.records);
            }
        }
    }
    EXPECT_GT(coded, 0);
    if (!lazPerf) GTEST_SKIP() << "node or laz-perf is not installed: our reader alone was checked";
}

}  // namespace
}  // namespace quillet::test
