// LAZ files read through the LAS reader: every sample decodes to the records
// of its uncompressed twin, and damage shows as a failure, never as fewer
// points read cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/bytes.h"
#include "io/las_reader.h"
#include "io/laz/arithmetic_coder.h"
#include "io/point_cloud.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using io::LASreader;

// Used as the unique_ptr deleter, so the FILE is closed on each way out of readAll, the early
// return after a refused open included.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// What one pass over a file gave. If opened stays false, the other fields keep these defaults.
// bytes holds whole records only, so bytes.size() / record_length is the number of points
// delivered, to be held against announced, the number the reader stated on opening.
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
    // Declared before the reader, so on the early return the reader is destroyed first, while the
    // FILE it was given is still open.
    File file(std::fopen(path.c_str(), "rb"));
    LASreader reader;
    r.opened = reader.open(file.get());
    if (!r.opened) return r;
    r.compressed = reader.compressed();
    r.record_length = reader.record_length();
    r.announced = reader.npoints;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(block) * r.record_length);
    for (;;) {
        // A block shorter than asked for ends the loop. When the count is a multiple of the block,
        // one more call returning 0 does it: 2000 records in blocks of 1000 come as 1000, 1000, 0.
        // Only the first `got` records of the buffer are new, so only those are appended.
        const int got = reader.read_raw_records(buffer.data(), block);
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + got * r.record_length);
        if (got < block) break;
    }
    // A short block looks the same at the end of the data and at a damaged place; failed() is what
    // tells the two apart.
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
    // Blocks of 777 do not line up with the chunks: 50000 = 64 * 777 + 272, so the 65th block of
    // autzen_trim.laz spans its first two chunks. The twin is read in blocks of 1000, so the
    // result must not depend on the block size either.
    const Records laz = readAll(samplePath(GetParam().laz), 777);
    const Records las = readAll(samplePath(GetParam().las));
    ASSERT_TRUE(laz.opened) << outlets.err();
    ASSERT_TRUE(las.opened);
    EXPECT_TRUE(laz.compressed);
    EXPECT_FALSE(laz.failed) << outlets.err();
    EXPECT_EQ(laz.record_length, las.record_length);
    EXPECT_EQ(laz.announced, las.announced);
    // Must stop the test on a mismatch, since the loop below indexes both vectors up to the size
    // of the LAS one.
    ASSERT_EQ(laz.bytes.size(), las.bytes.size());
    for (std::size_t i = 0; i < las.bytes.size(); ++i) {
        if (laz.bytes[i] != las.bytes[i]) {
            // FAIL returns from the test, so only the first difference is reported. With records
            // of 20 bytes, index 47 is named as record 2, byte 7.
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
                             // Test names may hold only letters, digits and underscores, so
                             // simple.laz becomes simple_laz. The name comes from the LAZ side
                             // because two rows share simple.las and the names have to be unique.
                             std::string n = info.param.laz;
                             for (auto& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// A sample's bytes changed by `damage`, written to a temporary file.
struct Damage {
    const char* name;
    const char* sample;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // False where open() itself must refuse the file, as with an unusable chunk table; true where
    // the damage shows only once records are decoded.
    bool opens;
    // Searched for as a substring, so a row may give just the start of the line and leave the rest
    // open.
    std::string error;  // the error line printed
};

class LazDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(LazDamage, FailsWithTheChunkNamedAndNeverAsAShorterCloud) {
    QZ_REQUIRE_SAMPLES();
    const Damage& c = GetParam();
    std::vector<std::uint8_t> bytes = readBytes(samplePath(c.sample));
    c.damage(bytes);
    TempDir dir;
    const std::string path = dir.file("damaged.laz");
    writeBytes(path, bytes);

    Outlets outlets;
    const Records r = readAll(path);
    EXPECT_EQ(r.opened, c.opens);
    if (r.opened) {
        // A file that opened must both report the failure and deliver fewer records than
        // announced; a short result without failed() would pass for a smaller cloud.
        EXPECT_TRUE(r.failed);
        EXPECT_LT(r.bytes.size(), static_cast<std::size_t>(r.announced) * r.record_length);
    }
    // Checked before the loader reads the same file, so the message found here was printed during
    // readAll.
    EXPECT_NE(outlets.err().find(c.error), std::string::npos) << outlets.err();

    DoubleArray1Doffset x, y, z;
    double b[6];
    // The loader must answer 16 whether the file was refused on opening or failed midway, and must
    // not hand over the points decoded before the damage.
    EXPECT_EQ(io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path), 16);
    EXPECT_EQ(x.getSize(), 0);
}

// XOR with a nonzero mask changes each byte it touches, whatever the byte was, so the damage
// cannot turn out to be a no-op. A range reaching past the end is cut off there.
void flip(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t n, std::uint8_t mask) {
    for (std::size_t i = at; i < at + n && i < bytes.size(); ++i) bytes[i] ^= mask;
}

// The fixed positions follow the LAZ layout. In simple.laz the chunk table is the last 14 bytes, a
// version and a count of 4 bytes each first, so byte 7 is the count's top byte. A layered chunk
// starts with a raw record of 30 bytes, then its count: 1000 ^ 1 = 1001. The layer sizes start at
// 34, and byte 3 of the first is its top byte. Item versions sit behind the 227-byte header, the
// 54-byte VLR header, 34 fixed bytes, and the item's type and size of 2 bytes each.
const Damage kDamages[] = {
    // autzen_trim.laz: three chunks of 50000, 50000 and 10000 points.
    {"BytesInsideTheSecondChunk", "autzen_trim.laz", [](auto& b) { flip(b, b.size() * 6 / 10, 64, 0x5A); },
     true, "ERROR: LAZ chunk 2 of 3 is damaged: its stream runs past its end\n"},
    {"OneBitInsideTheSecondChunk", "autzen_trim.laz", [](auto& b) { flip(b, b.size() * 6 / 10, 1, 1); }, true,
     "ERROR: LAZ chunk 2 of 3 is damaged"},
    {"CutShort", "autzen_trim.laz", [](auto& b) { b.resize(b.size() / 2); }, false,
     "ERROR: the LAZ chunk table lies outside the file (the file may be cut short)\n"},
    {"ChunkTableCountTooLarge", "simple.laz", [](auto& b) { b[b.size() - 14 + 7] = 0x7F; }, false,
     "ERROR: the LAZ chunk table lists"},
    // 1_4_w_evlr.laz: one layered chunk of 1000 points from byte 2407.
    {"LayeredChunkCount", "1_4_w_evlr.laz", [](auto& b) { b[2407 + 30] ^= 1; }, true,
     "ERROR: LAZ chunk 1 of 1 is damaged: it holds 1001 points where 1000 were expected\n"},
    {"LayeredBytes", "1_4_w_evlr.laz", [](auto& b) { flip(b, 5000, 40, 0x33); }, true,
     "ERROR: LAZ chunk 1 of 1 is damaged"},
    {"LayerSizesPastTheChunk", "1_4_w_evlr.laz", [](auto& b) { b[2407 + 34 + 3] = 0x40; }, true,
     "ERROR: LAZ chunk 1 of 1 is damaged: its layers run past its end\n"},
    {"NotChunkedStream", "simple_compressor_1_2r0.laz", [](auto& b) { b.resize(b.size() - 2000); }, true,
     "ERROR: the LAZ point data is damaged: its stream runs past its end\n"},
    {"UnsupportedItemVersion", "simple.laz", [](auto& b) { b[227 + 54 + 34 + 4] = 9; }, false,
     "ERROR: LAZ item 6 of 20 bytes, version 9, is not supported\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LazDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LazLoad, GivesTheCloudOfTheTwin) {
    QZ_REQUIRE_SAMPLES();
    Outlets outlets;
    DoubleArray1Doffset lx, ly, lz, sx, sy, sz;
    double lb[6], sb[6];
    ASSERT_EQ(io::readLasPointCloud(lx, ly, lz, lb[0], lb[1], lb[2], lb[3], lb[4], lb[5],
                                    samplePath("autzen_trim.laz")),
              0);
    ASSERT_EQ(io::readLasPointCloud(sx, sy, sz, sb[0], sb[1], sb[2], sb[3], sb[4], sb[5],
                                    samplePath("autzen_trim.las")),
              0);
    // Exact comparison is right here: both files hold the same integers, so the same loader must
    // arrive at identical doubles and floats.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(lb[i], sb[i]);
    // 50000 + 50000 + 10000, the points of all three chunks.
    ASSERT_EQ(lx.getSize(), 110000);
    ASSERT_EQ(lx.getSize(), sx.getSize());
    // Elements are relative to the offset, so equal elements below mean equal coordinates only
    // where the offsets agree too.
    EXPECT_EQ(lx.getOffset(), sx.getOffset());
    EXPECT_EQ(ly.getOffset(), sy.getOffset());
    for (long i = 0; i < lx.getSize(); ++i) {
        ASSERT_EQ(lx.data()[i], sx.data()[i]) << i;
        ASSERT_EQ(ly.data()[i], sy.data()[i]) << i;
        ASSERT_EQ(lz.data()[i], sz.data()[i]) << i;
    }
}

// A COPC file is a LAZ 1.4 file of format 6 to 8 with variable chunks, a
// "copc" info record first among the VLRs and its hierarchy as an extended
// VLR. Made here from the layered sample (one chunk of 1000 points): the info
// record put first, the chunk written `copies` times (a layered chunk stands
// alone) under a variable chunk table coded with our coder, the hierarchy
// appended. It reads as the LAZ file it is: the twin's records, `copies` times.
std::vector<std::uint8_t> copcFrom(const std::vector<std::uint8_t>& laz, std::uint32_t copies) {
    using format::load;
    using format::store;
    // Fields of the LAS 1.4 header: its size at 94, the start of the point data at 96, the VLR
    // count at 100, the first extended VLR at 235 and the 64-bit point count at 247.
    const std::uint32_t header = load<std::uint16_t>(laz.data() + 94);
    const std::uint32_t data = load<std::uint32_t>(laz.data() + 96);
    const std::uint32_t vlrs = load<std::uint32_t>(laz.data() + 100);
    // LAZ point data opens with 8 bytes giving the position of the chunk table. The bytes between
    // them and the table are the chunks, here a single one; with several in the source, `chunk`
    // would hold them all as if they were one.
    const auto table = static_cast<std::size_t>(load<std::int64_t>(laz.data() + data));
    const auto evlr = static_cast<std::size_t>(load<std::uint64_t>(laz.data() + 235));
    const std::uint32_t points = static_cast<std::uint32_t>(load<std::uint64_t>(laz.data() + 247));
    const std::vector<std::uint8_t> chunk(laz.begin() + data + 8, laz.begin() + static_cast<long>(table));

    std::vector<std::uint8_t> out(laz.begin(), laz.begin() + header);
    // A VLR header of 54 bytes and a payload of 160. The zeros also pad the user ID "copc" to its
    // 16 bytes. The payload's hierarchy fields are filled in last, when the position is known.
    std::vector<std::uint8_t> info(54 + 160, 0);
    std::memcpy(info.data() + 2, "copc", 4);
    store<std::uint16_t>(info.data() + 18, 1);
    store<std::uint16_t>(info.data() + 20, 160);
    out.insert(out.end(), info.begin(), info.end());
    std::size_t at = header;
    for (std::uint32_t v = 0; v < vlrs; ++v) {
        const std::size_t length = 54 + load<std::uint16_t>(laz.data() + at + 20);
        // Taken before the insertion, because the copy lies 214 bytes further on in `out` than in
        // `laz` and the chunk size has to be patched in the copy.
        const std::size_t copy_at = out.size();
        out.insert(out.end(), laz.begin() + static_cast<long>(at),
                   laz.begin() + static_cast<long>(at + length));
        if (load<std::uint16_t>(laz.data() + at + 18) == 22204)
            store<std::uint32_t>(out.data() + copy_at + 54 + 12, 0xFFFFFFFFu);  // variable chunks
        at += length;
    }
    // Room for the table's position, which is stored once the chunks are in place and out.size()
    // is where the table will begin.
    const std::size_t points_at = out.size();
    out.resize(points_at + 8);
    for (std::uint32_t c = 0; c < copies; ++c) out.insert(out.end(), chunk.begin(), chunk.end());
    store<std::int64_t>(out.data() + points_at, static_cast<std::int64_t>(out.size()));
    // The table starts with a version of 0 and the number of chunks, uncompressed; the coded
    // entries follow in the same vector.
    std::vector<unsigned char> coded(8, 0);
    store<std::uint32_t>(coded.data() + 4, copies);
    {
        io::laz::ArithmeticEncoder enc(coded);
        io::laz::IntegerCoder ic(32, 2);
        for (std::uint32_t c = 0; c < copies; ++c) {
            // Context 0 codes point counts and context 1 byte sizes, each predicted from the entry
            // before and from 0 for the first. For three copies the counts 1000, 1000, 1000 are
            // coded against 0, 1000, 1000. The reader has to repeat the same predictions in the
            // same order.
            ic.compress(enc, c ? static_cast<std::int32_t>(points) : 0, static_cast<std::int32_t>(points), 0);
            ic.compress(enc, c ? static_cast<std::int32_t>(chunk.size()) : 0,
                        static_cast<std::int32_t>(chunk.size()), 1);
        }
        // Finishes the coded stream, so it must come before `coded` is appended to the file.
        enc.done();
    }
    out.insert(out.end(), coded.begin(), coded.end());
    // The hierarchy: one page of one entry per chunk (key, offset, bytes, points).
    const std::size_t evlr_at = out.size();
    // An extended VLR has a header of 60 bytes, with a 64-bit payload length at 20.
    std::vector<std::uint8_t> hierarchy(60 + 32 * copies, 0);
    std::memcpy(hierarchy.data() + 2, "copc", 4);
    store<std::uint16_t>(hierarchy.data() + 18, 1000);
    store<std::uint64_t>(hierarchy.data() + 20, 32u * copies);
    for (std::uint32_t c = 0; c < copies; ++c) {
        unsigned char* e = hierarchy.data() + 60 + 32 * c;
        // Level and x of the key; y and z stay 0. Three copies get the root 0-0-0-0 and its
        // children 1-0-0-0 and 1-1-0-0, so the keys are distinct and x stays within the 0 to 1
        // that level 1 allows.
        store<std::int32_t>(e, c == 0 ? 0 : 1);
        store<std::int32_t>(e + 4, static_cast<std::int32_t>(c > 0 ? c - 1 : 0));
        store<std::uint64_t>(e + 16, points_at + 8 + c * chunk.size());
        store<std::int32_t>(e + 24, static_cast<std::int32_t>(chunk.size()));
        store<std::int32_t>(e + 28, static_cast<std::int32_t>(points));
    }
    out.insert(out.end(), hierarchy.begin(), hierarchy.end());
    out.insert(out.end(), laz.begin() + static_cast<long>(evlr), laz.end());

    // Taken after the last insertion, since growing the vector can move its bytes and would leave
    // an earlier pointer dangling.
    unsigned char* h = out.data();
    store<std::uint32_t>(h + 96, static_cast<std::uint32_t>(points_at));
    store<std::uint32_t>(h + 100, vlrs + 1);
    // The hierarchy was put in front of the sample's own extended VLRs, so the first one now
    // starts there and the count goes up by one.
    store<std::uint64_t>(h + 235, evlr_at);
    store<std::uint32_t>(h + 243, load<std::uint32_t>(h + 243) + 1);
    store<std::uint64_t>(h + 247, std::uint64_t{points} * copies);
    // The info record: the hierarchy's root page.
    store<std::uint64_t>(h + header + 54 + 40, evlr_at + 60);
    store<std::uint64_t>(h + header + 54 + 48, 32u * copies);
    return out;
}

TEST(LazCopc, ReadsAsTheLazFileItIs) {
    QZ_REQUIRE_SAMPLES();
    Outlets outlets;
    const std::vector<std::uint8_t> laz = readBytes(samplePath("1_4_w_evlr.laz"));
    const Records twin = readAll(samplePath("1_4_w_evlr.las"));
    ASSERT_TRUE(twin.opened);
    ASSERT_EQ(twin.announced, 1000);
    TempDir dir;
    for (const std::uint32_t copies : {1u, 3u}) {
        SCOPED_TRACE(copies);
        const std::vector<std::uint8_t> copc = copcFrom(laz, copies);
        // The LAS 1.4 header is 375 bytes and the user ID starts 2 bytes into the VLR behind it,
        // hence 377.
        ASSERT_EQ(std::string(copc.begin() + 377, copc.begin() + 381), "copc");
        writeBytes(dir.file("tile.copc.laz"), copc);
        // With three copies, blocks of 700 cross the chunk borders at 1000 and 2000, and the last
        // block holds 200 records.
        const Records r = readAll(dir.file("tile.copc.laz"), 700);
        ASSERT_TRUE(r.opened) << outlets.err();
        EXPECT_TRUE(r.compressed);
        EXPECT_FALSE(r.failed) << outlets.err();
        EXPECT_EQ(r.record_length, twin.record_length);
        EXPECT_EQ(r.announced, 1000 * static_cast<int>(copies));
        std::vector<unsigned char> expected;
        for (std::uint32_t c = 0; c < copies; ++c)
            expected.insert(expected.end(), twin.bytes.begin(), twin.bytes.end());
        EXPECT_TRUE(r.bytes == expected);

        // The loader takes it too, every point.
        DoubleArray1Doffset x, y, z;
        double b[6];
        EXPECT_EQ(
            io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], dir.file("tile.copc.laz")), 0)
            << outlets.err();
        EXPECT_EQ(x.getSize(), 1000 * static_cast<int>(copies));
    }
}

}  // namespace
}  // namespace quillet::test
