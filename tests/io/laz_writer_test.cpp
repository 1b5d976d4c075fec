// LAZ output: the coder's round trip through the decoder, and the LAZ writer
// giving the records of the LAS writer, chunk by chunk.
#include "io/laz/laz_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "format/bytes.h"
#include "format/las_format.h"
#include "io/las_reader.h"
#include "io/laz/arithmetic_coder.h"
#include "io/output_writers.h"
#include "support/cloud_check.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using io::laz::ArithmeticDecoder;
using io::laz::ArithmeticEncoder;
using io::laz::IntegerCoder;

struct CoderCase {
    const char* name;
    std::uint32_t bits;
    std::uint32_t contexts;
    std::int64_t lo, hi;  // values drawn from [lo, hi]
};

class CoderRoundTrip : public ::testing::TestWithParam<CoderCase> {};

// Integers, symbols, bits and raw bits interleaved as the item coders do,
// with values that reach every corrector class and make carries.
TEST_P(CoderRoundTrip, DecodesWhatWasEncoded) {
    const CoderCase& c = GetParam();
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::int64_t> value(c.lo, c.hi);
    std::uniform_int_distribution<std::uint32_t> symbol(0, 99);
    struct Step {
        std::int32_t prediction, real;
        std::uint32_t context, sym, bit, raw;
    };
    std::vector<Step> steps(20000);
    std::int32_t last = 0;
    for (auto& s : steps) {
        s.prediction = last;
        // Mostly near the prediction, sometimes anywhere.
        s.real = static_cast<std::int32_t>(
            symbol(rng) < 80 ? last + static_cast<std::int32_t>(symbol(rng)) - 50 : value(rng));
        if (c.bits < 32) s.real = static_cast<std::int32_t>(s.real & ((1u << c.bits) - 1));
        s.context = symbol(rng) % c.contexts;
        s.sym = symbol(rng) < 90 ? 3 : symbol(rng);
        s.bit = symbol(rng) < 95 ? 1 : 0;
        s.raw = static_cast<std::uint32_t>(rng());
        last = s.real;
    }
    std::vector<unsigned char> bytes;
    {
        ArithmeticEncoder enc(bytes);
        IntegerCoder ic(c.bits, c.contexts);
        io::laz::SymbolModel sm(100);
        io::laz::BitModel bm;
        for (const auto& s : steps) {
            ic.compress(enc, s.prediction, s.real, s.context);
            enc.encodeSymbol(sm, s.sym);
            enc.encodeBit(bm, s.bit);
            enc.writeBits(23, s.raw & 0x7FFFFF);
        }
        enc.done();
    }
    ArithmeticDecoder dec;
    dec.start(bytes.data(), bytes.size());
    IntegerCoder ic(c.bits, c.contexts);
    io::laz::SymbolModel sm(100);
    io::laz::BitModel bm;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        ASSERT_EQ(ic.decompress(dec, s.prediction, s.context), s.real) << i;
        ASSERT_EQ(dec.decodeSymbol(sm), s.sym) << i;
        ASSERT_EQ(dec.decodeBit(bm), s.bit) << i;
        ASSERT_EQ(dec.readBits(23), s.raw & 0x7FFFFF) << i;
    }
    EXPECT_EQ(dec.overrun(), 0u);
    EXPECT_EQ(dec.consumed(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Widths, CoderRoundTrip,
                         ::testing::Values(CoderCase{"Full32", 32, 2, INT32_MIN, INT32_MAX},
                                           CoderCase{"Sixteen", 16, 4, 0, 65535},
                                           CoderCase{"Eight", 8, 6, 0, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

// Symbol models of every kind of size the decoder's tables are made for
// (the smallest, the largest, just past a power of two), with symbols that
// keep the first and the last one busy, a few favourites and now and then
// any, so that values fall on the parts' edges and at the top of the interval.
TEST(SymbolModels, DecodeWhatWasEncodedAtEverySize) {
    for (const std::uint32_t symbols : {2u, 3u, 16u, 17u, 33u, 64u, 100u, 256u, 257u, 1000u, 2048u}) {
        std::mt19937 rng(symbols);
        std::uniform_int_distribution<std::uint32_t> pick(0, 99), any(0, symbols - 1);
        std::vector<std::uint32_t> sent(30000);
        for (auto& v : sent) {
            const std::uint32_t p = pick(rng);
            v = p < 30 ? symbols - 1 : p < 50 ? 0 : p < 80 ? (p % 4) % symbols : any(rng);
        }
        std::vector<unsigned char> bytes;
        {
            ArithmeticEncoder enc(bytes);
            io::laz::SymbolModel m(symbols);
            for (const std::uint32_t v : sent) enc.encodeSymbol(m, v);
            enc.done();
        }
        ArithmeticDecoder dec;
        dec.start(bytes.data(), bytes.size());
        io::laz::SymbolModel m(symbols);
        for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(dec.decodeSymbol(m), sent[i]) << symbols << " " << i;
        EXPECT_EQ(dec.overrun(), 0u) << symbols;
    }
}

// Damaged streams (random bytes, and bytes all set, whose value starts above
// the interval) decode symbols of their models only, reading the models'
// tables within bounds (as the sanitised build checks); a value above the
// interval gives the last symbol; what they asked for past their end is
// counted.
TEST(SymbolModels, DamagedStreamsStayInsideTheModels) {
    const std::uint32_t sizes[] = {2, 17, 256, 2048};
    std::mt19937 rng(5);
    for (int stream = 0; stream < 4; ++stream) {
        std::vector<unsigned char> bytes(400);
        for (auto& b : bytes) b = stream == 0 ? 0xFF : static_cast<unsigned char>(rng());
        ArithmeticDecoder dec;
        dec.start(bytes.data(), bytes.size());
        std::vector<io::laz::SymbolModel> models(std::begin(sizes), std::end(sizes));
        for (int i = 0; i < 20000; ++i) {
            const std::size_t k = static_cast<std::size_t>(i) % models.size();
            const std::uint32_t sym = dec.decodeSymbol(models[k]);
            ASSERT_LT(sym, sizes[k]) << stream << " " << i;
            if (stream == 0 && i < 4) {
                EXPECT_EQ(sym, sizes[k] - 1) << i;
            }
        }
        EXPECT_GT(dec.overrun(), 0u) << stream;
    }
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

struct Read {
    bool opened = false, compressed = false, failed = false;
    io::LASheader header{};
    std::vector<unsigned char> records;
};

Read readRecords(const std::string& path) {
    Read r;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    io::LASreader reader;
    r.opened = reader.open(file.get());
    if (!r.opened) return r;
    r.compressed = reader.compressed();
    r.header = reader.header;
    r.records.resize(static_cast<std::size_t>(reader.npoints) * reader.record_length());
    const int got = reader.read_raw_records(r.records.data(), reader.npoints);
    r.records.resize(static_cast<std::size_t>(got) * reader.record_length());
    r.failed = reader.failed();
    return r;
}

class LazWriter : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LazWriter, HoldsTheRecordsOfTheLasOutput) {
    TempDir dir;
    Outlets outlets;
    const Cloud cloud = syntheticCloud(GetParam(), 630000.0, 4840000.0, 300.0, 5);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const int n = static_cast<int>(cloud.size());
    ASSERT_EQ(io::writeLasPointCloud(x, y, z, n, dir.file("out.las")), 0);
    ASSERT_EQ(io::writeLazPointCloud(x, y, z, n, dir.file("out.laz")), 0);
    const Read las = readRecords(dir.file("out.las"));
    const Read laz = readRecords(dir.file("out.laz"));
    ASSERT_TRUE(laz.opened) << outlets.err();
    EXPECT_TRUE(laz.compressed);
    EXPECT_FALSE(laz.failed) << outlets.err();
    EXPECT_EQ(laz.header.number_of_point_records, static_cast<std::uint32_t>(n));
    EXPECT_EQ(laz.header.min_x, las.header.min_x);
    EXPECT_EQ(laz.header.max_z, las.header.max_z);
    EXPECT_EQ(laz.header.x_offset, las.header.x_offset);
    EXPECT_EQ(std::string(laz.header.generating_software), las.header.generating_software);
    EXPECT_TRUE(laz.records == las.records);
    EXPECT_LT(fs::file_size(dir.file("out.laz")), fs::file_size(dir.file("out.las")) / 2 + 400);
    EXPECT_EQ(outlets.err().find("ERROR"), std::string::npos) << outlets.err();
}

// No points, one point, one chunk exactly, and chunks with a short last one.
INSTANTIATE_TEST_SUITE_P(Counts, LazWriter, ::testing::Values(0, 1, 50000, 120001));

// An independent LAZ reader (laz-perf, from npm, installed by the set-up into
// .tools/) decodes our LAZ output to the very records of the LAS output, over
// several chunks and at a resolution whose step is finer than 0.01.
TEST(LazWriterIndependent, LazPerfReadsTheRecordsOfTheLasOutput) {
    const std::string modules = std::string(QZ_SOURCE_DIR) + "/.tools/npm/node_modules";
    if (runCommand("command -v node >/dev/null") != 0 || !fs::exists(modules + "/laz-perf"))
        GTEST_SKIP() << "node or laz-perf is not installed";
    TempDir dir;
    Outlets outlets;
    const Cloud cloud = syntheticCloud(120001, 630000.0, 4840000.0, 300.0, 9);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const int n = static_cast<int>(cloud.size());
    for (const double resolution : {0.5, 0.02}) {
        SCOPED_TRACE(resolution);
        ASSERT_EQ(io::writeLasPointCloud(x, y, z, n, dir.file("out.las"), resolution), 0);
        ASSERT_EQ(io::writeLazPointCloud(x, y, z, n, dir.file("out.laz"), resolution), 0);
        const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/io/independent/laz_records.js";
        ASSERT_EQ(runCommand("NODE_PATH=" + shellQuote(modules) + " node " + shellQuote(script) + " " +
                             shellQuote(dir.file("out.laz")) + " " + shellQuote(dir.file("records.bin"))),
                  0);
        const Read las = readRecords(dir.file("out.las"));
        ASSERT_EQ(las.records.size(), static_cast<std::size_t>(n) * 20);
        EXPECT_TRUE(readBytes(dir.file("records.bin")) ==
                    std::vector<std::uint8_t>(las.records.begin(), las.records.end()));
    }
}

// A synthetic cloud of n points written as LAS (out.las in dir) and the
// bytes of that file.
std::vector<unsigned char> lasOf(const TempDir& dir, std::size_t n, unsigned seed) {
    const Cloud cloud = syntheticCloud(n, 1000.0, 2000.0, 200.0, seed);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    EXPECT_EQ(io::writeLasPointCloud(x, y, z, static_cast<int>(n), dir.file("out.las")), 0);
    const std::vector<std::uint8_t> bytes = readBytes(dir.file("out.las"));
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Writes laz as name in dir and reads its records back.
Read written(const TempDir& dir, const std::vector<unsigned char>& laz, const std::string& name) {
    writeBytes(dir.file(name), std::vector<std::uint8_t>(laz.begin(), laz.end()));
    return readRecords(dir.file(name));
}

// GPS times that reach every code of the time coder: steady pulses, repeats,
// multiples and negative multiples of the last step, extreme ones, jumps too
// far for a 32-bit difference, and flights interleaved (another sequence).
struct TimeCase {
    const char* name;
    double (*time)(std::size_t i);
};

const TimeCase kTimeCases[] = {
    {"steady", [](std::size_t i) { return 300000.0 + 1e-5 * static_cast<double>(i); }},
    {"repeats_and_multiples",
     [](std::size_t i) {
         static const double steps[] = {0, 0, 1, 1, 2, 7, 40, 600, -1, -3, -50, 0, 1, 1, 1, 1e-3};
         double t = 400000.0;
         for (std::size_t k = 0; k < i; ++k) t += 1e-6 * steps[(k * 7) % 16];
         return t;
     }},
    {"jumps",
     [](std::size_t i) { return (i % 97 == 0 ? 1e9 : 1.0) * (5000.0 + static_cast<double>(i) * 1e-4); }},
    {"interleaved_flights",
     [](std::size_t i) {
         const double base = (i / 3) % 3 == 0 ? 1.5e8 : ((i / 3) % 3 == 1 ? 2.5e3 : 7.0e5);
         return base + 1e-5 * static_cast<double>(i);
     }},
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class LazWriterGpsTime : public ::testing::TestWithParam<TimeCase> {};

// Format 1 is written with the GPS time coder; our reader and, when it is at
// hand, laz-perf decode the records of the LAS file exactly, over chunks.
TEST_P(LazWriterGpsTime, Format1RecordsComeBackExactly) {
    const std::size_t n = 3000;
    LasBuilder b;
    b.format(1);
    for (std::size_t i = 0; i < n; ++i) {
        LasRecord r;
        r.X = static_cast<std::int32_t>(i * 37 % 1000);
        r.Y = static_cast<std::int32_t>(i / 3);
        r.Z = static_cast<std::int32_t>(i % 17) - 8;
        r.intensity = static_cast<std::uint16_t>(i % 5);
        r.flags = static_cast<std::uint8_t>(0x09 + (i % 2));
        r.gps_time = GetParam().time(i);
        b.add(r);
    }
    const std::vector<std::uint8_t> built = b.bytes();
    const std::vector<unsigned char> las(built.begin(), built.end());
    std::vector<unsigned char> laz;
    ASSERT_TRUE(io::laz::compressLas(las, laz, {1024, {}}));
    TempDir dir;
    Outlets outlets;
    const std::vector<unsigned char> expected(las.begin() + 227, las.end());
    ASSERT_EQ(expected.size(), n * 28);
    const Read ours = written(dir, laz, "out.laz");
    EXPECT_FALSE(ours.failed) << outlets.err();
    EXPECT_EQ(ours.header.point_data_format & 0x7F, 1);
    EXPECT_TRUE(ours.records == expected);
    EXPECT_LT(laz.size(), las.size() / 2);

    const std::string modules = std::string(QZ_SOURCE_DIR) + "/.tools/npm/node_modules";
    if (runCommand("command -v node >/dev/null") != 0 || !fs::exists(modules + "/laz-perf"))
        GTEST_SKIP() << "node or laz-perf is not installed";
    const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/io/independent/laz_records.js";
    ASSERT_EQ(runCommand("NODE_PATH=" + shellQuote(modules) + " node " + shellQuote(script) + " " +
                         shellQuote(dir.file("out.laz")) + " " + shellQuote(dir.file("records.bin"))),
              0);
    EXPECT_TRUE(readBytes(dir.file("records.bin")) ==
                std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Times, LazWriterGpsTime, ::testing::ValuesIn(kTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- formats 0 to 3, colour and extra bytes --------------------------------

struct RecordCase {
    const char* name;
    int format;
    int extra;        // extra bytes per record
    bool wideColour;  // 16-bit colour values, else 8-bit ones (below 256)
    std::size_t points;
    std::uint32_t chunk;  // points per chunk
    bool v14;             // a LAS 1.4 header with an EVLR after the points
};

const RecordCase kRecordCases[] = {
    {"f0", 0, 0, false, 3000, 1024, false},
    {"f0_extra", 0, 5, false, 3000, 1024, false},
    {"f1", 1, 0, false, 3000, 1024, false},
    {"f1_extra", 1, 1, false, 2000, 700, false},
    {"f2_8bit", 2, 0, false, 3000, 1024, false},
    {"f2_16bit", 2, 0, true, 3000, 1024, false},
    {"f2_16bit_extra", 2, 27, true, 2500, 999, false},
    {"f3_8bit", 3, 0, false, 3000, 1024, false},
    {"f3_16bit_extra", 3, 12, true, 5000, 2048, false},
    {"f3_v14_evlr", 3, 3, true, 3000, 1024, true},
    {"f3_one_point", 3, 4, true, 1, 50000, false},
    {"f2_one_chunk", 2, 2, false, 50000, 50000, false},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// A LAS file of the case: varied records (returns, classes, flags, angles,
// users and sources that change now and then, GPS times in pulses, colours
// that are grey at times, extra bytes that step, repeat and jump), two VLRs
// before the points and, for LAS 1.4, an EVLR after them.
std::vector<unsigned char> caseLas(const RecordCase& c, std::size_t& evlrBytes) {
    std::mt19937 rng(static_cast<unsigned>(c.points * 31 + c.format * 7 + c.extra));
    const int nominal = c.format == 0 ? 20 : c.format == 1 ? 28 : c.format == 2 ? 26 : 34;
    const int length = nominal + c.extra;
    // Two VLRs: a GeoKey-like one and an extra-bytes description of 192 bytes.
    std::vector<unsigned char> vlrs;
    const auto addVlr = [&](const char* user, std::uint16_t id, std::size_t payload) {
        std::vector<unsigned char> v(54 + payload, 0);
        std::memcpy(v.data() + 2, user, std::strlen(user));
        format::store<std::uint16_t>(v.data() + 18, id);
        format::store<std::uint16_t>(v.data() + 20, static_cast<std::uint16_t>(payload));
        std::memcpy(v.data() + 22, "a record", 8);
        for (std::size_t i = 0; i < payload; ++i) v[54 + i] = static_cast<unsigned char>(i * 13 + id);
        vlrs.insert(vlrs.end(), v.begin(), v.end());
    };
    addVlr("LASF_Projection", 34735, 40);
    addVlr("LASF_Spec", 4, 192);
    const int headerSize = c.v14 ? 375 : 227;
    LasBuilder b;
    b.version(1, c.v14 ? 4 : 2).headerSize(headerSize).format(c.format).recordLength(length);
    b.padding(static_cast<int>(vlrs.size()));
    if (c.v14) b.pointCount64(c.points);
    double t = 250000.0;
    std::uint16_t colour[3] = {100, 120, 140};
    for (std::size_t i = 0; i < c.points; ++i) {
        LasRecord r;
        r.X = static_cast<std::int32_t>(1000 + i * 3 + rng() % 50);
        r.Y = static_cast<std::int32_t>(2000 + (i / 40) * 7 + rng() % 9);
        r.Z = static_cast<std::int32_t>(300 + rng() % 200) - 100;
        r.intensity = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() % 65536 : 400 + rng() % 20);
        // Up to 7 returns, and now and then a return number of 0 or beyond
        // the count, as files have them; edge-of-line flags at times.
        const int returns = 1 + static_cast<int>(rng() % 7);
        const int number = rng() % 40 == 0 ? static_cast<int>(rng() % 8) : 1 + static_cast<int>(i % returns);
        r.flags = static_cast<std::uint8_t>(number | (returns << 3) | ((i / 500) % 2) << 6 |
                                            (rng() % 100 == 0 ? 0x80 : 0));
        r.classification = static_cast<std::uint8_t>(rng() % 10 == 0 ? rng() % 32 : 2);
        r.scan_angle = static_cast<std::int8_t>(static_cast<int>(i / 100 % 60) - 30);
        r.user_data = static_cast<std::uint8_t>(i % 250 == 0 ? rng() : 0);
        r.source_id = static_cast<std::uint16_t>(7 + i / 1000);
        if (i % returns == 0) t += rng() % 8 == 0 ? 3.5 : 1e-5 * (1 + rng() % 3);
        r.gps_time = t;
        if (rng() % 4 == 0) {
            const bool grey = rng() % 3 == 0;
            for (int k = 0; k < 3; ++k) {
                const std::uint16_t v =
                    static_cast<std::uint16_t>(c.wideColour ? rng() % 65536 : rng() % 256);
                colour[k] = grey && k > 0 ? colour[0] : v;
            }
        }
        std::copy(colour, colour + 3, r.rgb);
        b.add(r);
    }
    std::vector<std::uint8_t> built = b.bytes();
    std::vector<unsigned char> las(built.begin(), built.end());
    format::store<std::uint32_t>(las.data() + 100, 2);
    std::copy(vlrs.begin(), vlrs.end(), las.begin() + headerSize);
    // Extra bytes: a counter, a constant, bytes that are often the same and
    // sometimes anything.
    const std::size_t first = static_cast<std::size_t>(headerSize) + vlrs.size();
    for (std::size_t i = 0; i < c.points; ++i) {
        unsigned char* e = las.data() + first + i * static_cast<std::size_t>(length) + nominal;
        for (int k = 0; k < c.extra; ++k)
            e[k] = static_cast<unsigned char>(k == 0 ? i : k == 1 ? 0x5A : (rng() % 5 == 0 ? rng() : k));
    }
    evlrBytes = 0;
    if (c.v14) {
        std::vector<unsigned char> evlr(60 + 300, 0);
        std::memcpy(evlr.data() + 2, "LASF_Projection", 15);
        format::store<std::uint16_t>(evlr.data() + 18, 2112);
        format::store<std::uint64_t>(evlr.data() + 20, 300);
        for (std::size_t i = 0; i < 300; ++i) evlr[60 + i] = static_cast<unsigned char>('a' + i % 26);
        format::store<std::uint64_t>(las.data() + 235, las.size());
        format::store<std::uint32_t>(las.data() + 243, 1);
        las.insert(las.end(), evlr.begin(), evlr.end());
        evlrBytes = evlr.size();
    }
    return las;
}

class LazWriterRecords : public ::testing::TestWithParam<RecordCase> {};

// Every item combination the writer codes comes back exactly through our
// reader and laz-perf, with the header and records of the LAS file.
TEST_P(LazWriterRecords, DecodeToTheRecordsAndHeadOfTheLasFile) {
    const RecordCase& c = GetParam();
    std::size_t evlrBytes = 0;
    const std::vector<unsigned char> las = caseLas(c, evlrBytes);
    format::LASheader h{};
    format::decodeHeader(las.data(), h);
    const std::vector<unsigned char> expected(
        las.begin() + h.offset_to_point_data,
        las.begin() + h.offset_to_point_data +
            static_cast<std::ptrdiff_t>(c.points * h.point_data_record_length));
    std::vector<unsigned char> laz;
    ASSERT_TRUE(io::laz::compressLas(las, laz, {c.chunk, {}}));
    expectLazHeadOf(las, laz, evlrBytes);
    TempDir dir;
    Outlets outlets;
    const Read ours = written(dir, laz, "out.laz");
    ASSERT_TRUE(ours.opened) << outlets.err();
    EXPECT_FALSE(ours.failed) << outlets.err();
    EXPECT_EQ(ours.header.point_data_format & 0x7F, c.format);
    EXPECT_EQ(ours.header.point_data_record_length, h.point_data_record_length);
    EXPECT_TRUE(ours.records == expected);
    if (c.points > 1000) {
        EXPECT_LT(laz.size(), las.size() * 3 / 4);
    }

    std::vector<std::uint8_t> theirs;
    if (!lazPerfRecords(dir.file("out.laz"), theirs)) GTEST_SKIP() << "node or laz-perf is not installed";
    EXPECT_TRUE(theirs == std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Formats, LazWriterRecords, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the writer does not code is refused, not half written.
TEST(LazWriterRecords, RefusesFormatsItDoesNotCode) {
    // Formats it has no items for, and records shorter than their format's.
    const int cases[][2] = {{4, 57}, {5, 63}, {9, 59}, {10, 67}, {3, 30}, {6, 29}, {8, 36}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        LasBuilder b;
        b.version(1, 4).headerSize(375).format(c[0]).recordLength(c[1]).pointCount64(1);
        b.add(1, 2, 3);
        const std::vector<std::uint8_t> built = b.bytes();
        std::vector<unsigned char> laz;
        EXPECT_FALSE(io::laz::compressLas(std::vector<unsigned char>(built.begin(), built.end()), laz));
    }
}

// Chunks of more points than the reader decodes at once come out whole.
TEST(LazWriterChunks, LargerThanOneDecodedPiece) {
    TempDir dir;
    Outlets outlets;
    const std::vector<unsigned char> las = lasOf(dir, 150000, 9);
    std::vector<unsigned char> laz;
    ASSERT_TRUE(io::laz::compressLas(las, laz, {100000, {}}));
    const Read a = readRecords(dir.file("out.las"));
    const Read b = written(dir, laz, "out.laz");
    EXPECT_TRUE(b.compressed);
    EXPECT_FALSE(b.failed) << outlets.err();
    EXPECT_EQ(b.records.size(), a.records.size());
    EXPECT_TRUE(a.records == b.records);

    // Damage past the first piece of the first chunk still fails the read.
    for (std::size_t i = laz.size() / 2; i < laz.size() / 2 + 64; ++i) laz[i] ^= 0x5A;
    const Read c = written(dir, laz, "damaged.laz");
    EXPECT_TRUE(c.failed);
    EXPECT_LT(c.records.size(), a.records.size());
    EXPECT_NE(outlets.err().find("ERROR: LAZ chunk 1 of 2 is damaged"), std::string::npos) << outlets.err();
}

// Chunks of varying size, as COPC files have them: the table gives each
// chunk's count.
TEST(LazWriterChunks, OfVariableSize) {
    TempDir dir;
    Outlets outlets;
    const std::vector<unsigned char> las = lasOf(dir, 20000, 3);
    std::vector<unsigned char> laz;
    EXPECT_FALSE(io::laz::compressLas(las, laz, {0, {100, 200}})) << "sizes that do not add up";
    ASSERT_TRUE(io::laz::compressLas(las, laz, {0, {1, 7000, 3, 12000, 996}}));
    const Read a = readRecords(dir.file("out.las"));
    const Read b = written(dir, laz, "out.laz");
    EXPECT_FALSE(b.failed) << outlets.err();
    EXPECT_TRUE(a.records == b.records);
}

// Many more chunks than the reader keeps in flight come out whole and in
// their order, whatever the number of workers (one runs them all on the
// reader's thread).
TEST(LazWriterChunks, ManyComeOutInOrderOnAnyNumberOfWorkers) {
    TempDir dir;
    Outlets outlets;
    const std::vector<unsigned char> las = lasOf(dir, 29100, 5);
    std::vector<unsigned char> laz;
    ASSERT_TRUE(io::laz::compressLas(las, laz, {97, {}}));
    const Read a = readRecords(dir.file("out.las"));
    writeBytes(dir.file("out.laz"), std::vector<std::uint8_t>(laz.begin(), laz.end()));
    for (const unsigned workers : {1u, 2u, 3u, 8u, 0u}) {
        const core::WorkerLimit limit(workers);
        const Read b = readRecords(dir.file("out.laz"));
        EXPECT_FALSE(b.failed) << workers << " workers: " << outlets.err();
        EXPECT_EQ(b.records.size(), a.records.size()) << workers << " workers";
        EXPECT_TRUE(a.records == b.records) << workers << " workers";
    }
}

TEST(LazWriterFailure, AnUncreatableFileIsReported) {
    TempDir dir;
    Outlets outlets;
    const Cloud cloud = syntheticCloud(10, 0.0, 0.0, 10.0, 1);
    DoubleArray1Doffset x, y, z;
    toArrays(cloud, x, y, z);
    const std::string path = dir.file("missing/out.laz");
    EXPECT_EQ(io::writeLazPointCloud(x, y, z, 10, path), 1);
    EXPECT_EQ(outlets.out(), path + " failed to open\n");
}

}  // namespace
}  // namespace quillet::test
