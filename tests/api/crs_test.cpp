// What a LAS file carries besides its points comes back: the coordinate-system
// records and header fields kept by the C interface, written into the LAS
// output (LAS 1.4 when the system is WKT), the entry's layout, the name and
// EPSG code read from it, and reproducible archives. Files are checked with a
// LAS parse written here, not with the library's reader.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/quillet.h"
#include "archive/zip_builder.h"
#include "format/las_extras.h"
#include "io/las_records.h"
#include "io/output_writers.h"
#include "io/point_stream.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// ---- an independent reading of the parts of a LAS file that matter here ----

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Reads little-endian: bytes 0x77 0x01 give 0x0177, which is 375. Access goes through at(), so
    // a file shorter than its header claims throws and fails the test instead of reading past the
    // end.
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Each half is widened before the shift; a 16-bit value promoted to int would overflow for a high
// half of 0x8000 or more.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}
// Reads a fixed-width field and cuts it at the first NUL. A field filled to its full width has no
// NUL, so find() gives npos and substr() keeps it whole. Unlike u16, the pointer here is not
// range-checked: the caller must know that at + width lies inside the buffer.
std::string text(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
    std::string t(reinterpret_cast<const char*>(b.data() + at), width);
    return t.substr(0, t.find('\0'));
}

// Holds a VLR and an EVLR alike, without saying which it was, so that records can be compared
// across the two lists when a round trip moves them from one to the other.
struct Record {
    std::string user;
    int id = 0;
    std::string description;
    std::vector<std::uint8_t> payload;
    // Lets EXPECT_EQ compare whole vectors of records, which also makes their order part of the
    // comparison.
    bool operator==(const Record& o) const {
        return user == o.user && id == o.id && description == o.description && payload == o.payload;
    }
};

struct LasFile {
    int major = 0, minor = 0;
    int globalEncoding = 0;
    std::string systemId, software;
    int day = 0, year = 0;
    int headerSize = 0;
    std::uint32_t offset = 0;
    int format = 0, recordLength = 0;
    // Both counts are 64-bit here, though the legacy field has 32 bits in the file, so products
    // such as 20 * legacyCount in the size checks cannot wrap.
    std::uint64_t legacyCount = 0, count64 = 0;
    std::uint64_t evlrStart = 0;
    std::uint32_t evlrCount = 0;
    std::vector<Record> vlrs, evlrs;
    std::size_t size = 0;
};

// Reads the header at the fixed offsets of the LAS layout, then walks the VLRs from the end of the
// header and the EVLRs from evlrStart. The counts and lengths come from the file itself, so a
// writer that gets one wrong shows up as a throw or as a mismatch in the tests.
LasFile parse(const std::vector<std::uint8_t>& b) {
    LasFile f;
    f.size = b.size();
    f.globalEncoding = u16(b, 6);
    f.major = b.at(24);
    f.minor = b.at(25);
    f.systemId = text(b, 26, 32);
    f.software = text(b, 58, 32);
    f.day = u16(b, 90);
    f.year = u16(b, 92);
    f.headerSize = u16(b, 94);
    f.offset = u32(b, 96);
    const std::uint32_t vlrs = u32(b, 100);
    // Keeps the low six bits as the format number: 0x86 would read as format 6.
    f.format = b.at(104) & 0x3F;
    f.recordLength = u16(b, 105);
    f.legacyCount = u32(b, 107);
    // Only the longer LAS 1.4 header has these fields. In a 227-byte header the same offsets
    // already lie in the records or points, so for older files the values stay zero and the EVLR
    // loop below does not run.
    if (f.minor >= 4) {
        f.evlrStart = u64(b, 235);
        f.evlrCount = u32(b, 243);
        f.count64 = u64(b, 247);
    }
    std::size_t at = static_cast<std::size_t>(f.headerSize);
    for (std::uint32_t k = 0; k < vlrs; ++k) {
        // A VLR has a 54-byte header with a 2-byte payload length at 20 and its description at 22.
        // The payload follows directly, so the next record starts 54 + length bytes on.
        const std::size_t length = u16(b, at + 20);
        f.vlrs.push_back({text(b, at + 2, 16), u16(b, at + 18), text(b, at + 22, 32),
                          std::vector<std::uint8_t>(b.begin() + static_cast<long>(at + 54),
                                                    b.begin() + static_cast<long>(at + 54 + length))});
        at += 54 + length;
    }
    at = static_cast<std::size_t>(f.evlrStart);
    for (std::uint32_t k = 0; k < f.evlrCount; ++k) {
        // In an EVLR the length takes 8 bytes instead of 2. That moves the description from 22 to
        // 28 and makes the header 60 bytes long.
        const std::size_t length = static_cast<std::size_t>(u64(b, at + 20));
        f.evlrs.push_back({text(b, at + 2, 16), u16(b, at + 18), text(b, at + 28, 32),
                           std::vector<std::uint8_t>(b.begin() + static_cast<long>(at + 60),
                                                     b.begin() + static_cast<long>(at + 60 + length))});
        at += 60 + length;
    }
    return f;
}

// The coordinate-system records of a file: GeoTIFF keys and parameters and
// the WKT records of LASF_Projection, and the liblas copy of the WKT.
bool isCrs(const Record& r) {
    // The user name and the id must both match: the same id under another user is not counted.
    if (r.user == "LASF_Projection")
        return r.id == 34735 || r.id == 34736 || r.id == 34737 || r.id == 2111 || r.id == 2112;
    return r.user == "liblas" && r.id == 2112;
}
// Keeps the order of the input, which the comparison with the output's records depends on.
std::vector<Record> crsRecords(const std::vector<Record>& all) {
    std::vector<Record> kept;
    for (const Record& r : all)
        if (isCrs(r)) kept.push_back(r);
    return kept;
}

// Builds one record as raw bytes. The buffer starts as zeros, which pads both text fields with
// NULs. The caller must keep user within 16 bytes and description within 32, since a longer text
// would run over the fields behind it.
std::vector<std::uint8_t> vlrBytes(const std::string& user, int id, const std::string& description,
                                   const std::string& payload, bool extended) {
    std::vector<std::uint8_t> b(extended ? 60 : 54, 0);
    std::memcpy(b.data() + 2, user.data(), user.size());
    b[18] = static_cast<std::uint8_t>(id);
    b[19] = static_cast<std::uint8_t>(id >> 8);
    // Writes the payload length little-endian, low byte first, in 8 bytes for an EVLR and 2 for a
    // VLR. A VLR payload must therefore stay below 65536 bytes.
    for (int k = 0; k < (extended ? 8 : 2); ++k)
        b[20 + k] = static_cast<std::uint8_t>(payload.size() >> (8 * k));
    std::memcpy(b.data() + (extended ? 28 : 22), description.data(), description.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// ---- the C interface's calls ----

quillet_options optionsWith(double r, int keepCrs, int reproducible, int output = QUILLET_OUTPUT_LAS) {
    // The options are initialised before any are set, so the fields not named here hold the
    // library's own starting values.
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = r;
    o.keep_crs = keepCrs;
    o.reproducible = reproducible;
    o.output_type = output;
    return o;
}

// Lists the entries in the order of the archive's directory, which callers use through front() and
// back(). An archive that does not open gives an empty list. Times are appended to dosTimes, so a
// caller that reuses the vector has to clear it first.
std::vector<std::string> entryNames(const std::string& archive,
                                    std::vector<std::uint32_t>* dosTimes = nullptr) {
    std::vector<std::string> names;
    unzFile z = unzOpen(archive.c_str());
    if (z == nullptr) return names;
    for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
        unz_file_info info{};
        char name[512] = {};
        // One byte less than the buffer is offered, so the zeroed last byte still ends a name that
        // fills the rest.
        unzGetCurrentFileInfo(z, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        names.emplace_back(name);
        if (dosTimes != nullptr) dosTimes->push_back(static_cast<std::uint32_t>(info.dosDate));
    }
    unzClose(z);
    return names;
}

// A DOS date and time of a UTC calendar time.
std::uint32_t dosTimeOf(std::time_t seconds) {
    std::tm t{};
    gmtime_r(&seconds, &t);
    // DOS years count from 1980 and tm_year from 1900, hence the 80; tm_mon starts at 0 and DOS
    // months at 1. For 1600000000, which is 2020-09-13 12:26:40 UTC, this gives 40 << 9 | 9 << 5 |
    // 13 = 0x512D.
    const std::uint32_t date =
        static_cast<std::uint32_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    // Seconds are stored in steps of two, so an odd second is rounded down. 12:26:40 gives 12 <<
    // 11 | 26 << 5 | 20 = 0x6354, and the whole value for that moment is 0x512D6354.
    const std::uint32_t time = static_cast<std::uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    return date << 16 | time;
}

// Passes the same options to both calls. A failed ASSERT returns from this helper only: the test
// is marked as failed, but its body goes on to the reads that follow.
void roundTrip(const std::string& input, const std::string& archive, const std::string& output,
               const quillet_options& o) {
    ASSERT_EQ(quillet_compress_file(input.c_str(), archive.c_str(), &o), QUILLET_OK);
    ASSERT_EQ(quillet_decompress_file(archive.c_str(), output.c_str(), &o), QUILLET_OK);
}

// ---- tests ----

struct SampleCase {
    const char* name;
    int outputMinor;  // 2, or 4 for a WKT coordinate system
};

class CrsSample : public ::testing::TestWithParam<SampleCase> {};

// Compares the input's coordinate-system records, VLRs first and then EVLRs, with all the records
// of the output in the same order. The output list is not filtered, so an unrelated record that
// slipped through would fail the test as much as a lost one.
TEST_P(CrsSample, ComesBackInTheLasOutput) {
    QZ_REQUIRE_SAMPLES();
    TempDir dir;
    const std::string input = samplePath(GetParam().name);
    roundTrip(input, dir.file("a.q3d"), dir.file("a.las"), optionsWith(0.5, 1, 1));
    const LasFile in = parse(readBytes(input));
    const LasFile out = parse(readBytes(dir.file("a.las")));
    std::vector<Record> expected = crsRecords(in.vlrs);
    for (const Record& r : crsRecords(in.evlrs)) expected.push_back(r);
    // Without this, a sample that has no coordinate system would pass by comparing two empty
    // lists.
    ASSERT_FALSE(expected.empty());
    std::vector<Record> got = out.vlrs;
    got.insert(got.end(), out.evlrs.begin(), out.evlrs.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(out.major, 1);
    EXPECT_EQ(out.minor, GetParam().outputMinor);
    EXPECT_EQ(out.headerSize, out.minor == 4 ? 375 : 227);
    // Of the global encoding only bits 0 and 4 are expected back: an input of 0x13 would have to
    // give 0x11.
    EXPECT_EQ(out.globalEncoding, in.globalEncoding & 0x11);
    EXPECT_EQ(out.systemId, in.systemId);
    EXPECT_EQ(out.software, in.software);
    EXPECT_EQ(out.day, in.day);
    EXPECT_EQ(out.year, in.year);
    // The options ask for no point attributes, so the points are of the plain format 0, with the
    // 20-byte records counted in the size check below.
    EXPECT_EQ(out.format, 0);
    // The points follow the records, and the file ends with the last of them.
    std::size_t vlrEnd = static_cast<std::size_t>(out.headerSize);
    for (const Record& r : out.vlrs) vlrEnd += 54 + r.payload.size();
    EXPECT_EQ(out.offset, vlrEnd);
    // Leaves no room for anything behind the points. An EVLR would add at least its 60-byte
    // header, so the records of these samples must all have come back as VLRs, wherever they stood
    // in the input.
    EXPECT_EQ(out.size, out.offset + 20 * out.legacyCount);
    if (out.minor == 4) {
        EXPECT_EQ(out.count64, out.legacyCount);
    }
    EXPECT_GT(out.legacyCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Samples, CrsSample,
                         ::testing::Values(SampleCase{"autzen_geo_proj.las", 2},
                                           SampleCase{"1_4_w_evlr.las", 4},
                                           SampleCase{"permutation_1.0_1.las", 2}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "1_4_w_evlr.las" becomes "1_4_w_evlr_las". The
                             // cast is needed because isalnum is undefined for a negative char.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// A LAS 1.4 file of format 6 with one VLR that is no coordinate system and
// one EVLR after the points, with the global encoding given.
std::string lasWithEvlr(const TempDir& dir, const std::string& name, std::uint8_t encoding, int id,
                        const std::string& payload) {
    const std::vector<std::uint8_t> other = vlrBytes("someone", 7, "not a coordinate system", "abc", false);
    const std::vector<std::uint8_t> evlr = vlrBytes("LASF_Projection", id, "kept", payload, true);
    LasBuilder b;
    // The padding between header and points is 57 bytes, the 54-byte VLR header plus "abc". It is
    // the room that the copy below fills.
    b.version(1, 4).headerSize(375).format(6).recordLength(30).padding(static_cast<int>(other.size()));
    for (int i = 0; i < 40; ++i) b.add(1000 * i, 700 * i, 30 * i);
    std::vector<std::uint8_t> bytes = b.bytes();
    // Overwrites the padding and inserts nothing, so the points stay where the builder's header
    // says they are.
    std::copy(other.begin(), other.end(), bytes.begin() + 375);
    bytes[100] = 1;  // one VLR
    bytes[6] = encoding;
    // Has to be taken before the EVLR is appended: at this moment the size is the end of the
    // points and thus the offset at which the EVLR will start.
    const std::uint64_t start = bytes.size();
    for (int k = 0; k < 8; ++k) bytes[235 + k] = static_cast<std::uint8_t>(start >> (8 * k));
    // Sets the low byte of the 4-byte EVLR count.
    bytes[243] = 1;
    bytes.insert(bytes.end(), evlr.begin(), evlr.end());
    const std::string path = dir.file(name);
    writeBytes(path, bytes);
    return path;
}

// GeoTIFF keys kept from an EVLR come back as a VLR of a LAS 1.2 output;
// the record that is no coordinate system stays behind.
TEST(CrsRecords, GeoTiffKeysOfAnEvlrComeBackAsAVlr) {
    TempDir dir;
    // The length is given because the literal contains NUL bytes; without it the string would end
    // at the first of them.
    const std::string keys("\x01\x00\x01\x00\x00\x00\x01\x00\x00\x0c\x00\x00\x01\x00\xb2\x0b", 16);
    const std::string input = lasWithEvlr(dir, "in.las", 0x01, 34735, keys);
    roundTrip(input, dir.file("a.q3d"), dir.file("a.las"), optionsWith(1.0, 1, 1));
    const LasFile out = parse(readBytes(dir.file("a.las")));
    // The version follows the coordinate system and not the input: the input is LAS 1.4, but its
    // system is not a WKT, so the output is LAS 1.2. That version has no EVLRs, which is why the
    // record must turn into a VLR.
    EXPECT_EQ(out.minor, 2);
    EXPECT_EQ(out.globalEncoding, 0x01);
    ASSERT_EQ(out.vlrs.size(), 1u);
    EXPECT_EQ(out.vlrs[0], (Record{"LASF_Projection", 34735, "kept",
                                   std::vector<std::uint8_t>(keys.begin(), keys.end())}));
    EXPECT_EQ(out.size, out.offset + 20 * out.legacyCount);
}

// A WKT in an EVLR comes back as an EVLR after the points of a LAS 1.4
// output, from both LAS writers.
TEST(CrsRecords, AnEvlrComesBackAfterThePoints) {
    TempDir dir;
    const std::string wkt =
        "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\"],AUTHORITY[\"EPSG\",\"32633\"]]";
    // The payload carries a closing NUL of its own. It accounts for the + 1 in the size checks
    // below, while text() drops it before the comparison with wkt.
    const std::string input = lasWithEvlr(dir, "in.las", 0x10, 2112, wkt + '\0');

    roundTrip(input, dir.file("a.q3d"), dir.file("a.las"), optionsWith(1.0, 1, 1));
    const LasFile out = parse(readBytes(dir.file("a.las")));
    EXPECT_EQ(out.minor, 4);
    EXPECT_EQ(out.globalEncoding, 0x10);
    // The record of "someone" was the input's only VLR, and it is not carried over.
    EXPECT_TRUE(out.vlrs.empty());
    ASSERT_EQ(out.evlrs.size(), 1u);
    EXPECT_EQ(out.evlrs[0].user, "LASF_Projection");
    EXPECT_EQ(text(out.evlrs[0].payload, 0, out.evlrs[0].payload.size()), wkt);
    EXPECT_EQ(out.evlrStart, out.offset + 20 * out.count64);
    EXPECT_EQ(out.size, out.evlrStart + 60 + wkt.size() + 1);

    // With the point attributes kept too, the records are of the input's
    // format and the EVLR follows them, from both LAS writers (the C
    // interface streams; a memory round trip writes the whole cloud).
    quillet_options kept = optionsWith(1.0, 1, 1);
    // Set before the round trip, so both the compression and the decompression run with the
    // attributes kept.
    kept.keep = QUILLET_KEEP_ALL;
    roundTrip(input, dir.file("k.q3d"), dir.file("k.las"), kept);
    const LasFile withAttributes = parse(readBytes(dir.file("k.las")));
    EXPECT_EQ(withAttributes.minor, 4);
    EXPECT_EQ(withAttributes.format, 6);
    EXPECT_EQ(withAttributes.count64, out.count64);
    EXPECT_EQ(withAttributes.evlrs, out.evlrs);
    // Format 6 records take 30 bytes instead of 20, so the EVLR starts later although the number
    // of points is the same.
    EXPECT_EQ(withAttributes.evlrStart, withAttributes.offset + 30 * withAttributes.count64);
    EXPECT_EQ(withAttributes.size, withAttributes.evlrStart + 60 + wkt.size() + 1);

    // The whole-cloud writer and the streaming one give the same bytes.
    const auto extras = io::readLasHeaderExtras(input);
    ASSERT_TRUE(extras);
    DoubleArray1Doffset x, y, z;
    for (DoubleArray1Doffset* a : {&x, &y, &z}) {
        a->setOffset(0.0);
        a->initialize(3);
    }
    // Gives the points (0, 0, 0), (10, 5, 1) and (20, 10, 2).
    for (int i = 0; i < 3; ++i) {
        x.setVal(i, 10.0 * i);
        y.setVal(i, 5.0 * i);
        z.setVal(i, 1.0 * i);
    }
    ASSERT_EQ(io::writeLasPointCloud(x, y, z, 3, dir.file("whole.las"), 1.0, nullptr, nullptr, &*extras), 0);
    // The stream is opened before it has seen any point, so the head must state the count and the
    // bounds itself. The high values are those of the last point, i = 2. They have to agree with
    // the arrays, or the header would differ from the one the whole-cloud writer makes.
    io::StreamHead head;
    head.count = 3;
    head.high[0] = 20.0f;
    head.high[1] = 10.0f;
    head.high[2] = 2.0f;
    head.resolution = 1.0;
    head.extras = &*extras;
    io::PointStream stream;
    ASSERT_TRUE(stream.open(dir.file("stream.las"), head));
    ASSERT_TRUE(stream.write(x.data(), y.data(), z.data(), 3));
    // The file is read back only after a successful close, when the stream has finished writing
    // it.
    ASSERT_TRUE(stream.close());
    EXPECT_EQ(readBytes(dir.file("whole.las")), readBytes(dir.file("stream.las")));
    // The size worked out in advance must match the file that was written, with the EVLR included.
    EXPECT_EQ(io::outputBytes(1, 3, &*extras), readBytes(dir.file("stream.las")).size());
    // Equal bytes alone would also result if both writers dropped the EVLR, so its content is
    // checked against the earlier output.
    EXPECT_EQ(parse(readBytes(dir.file("whole.las"))).evlrs, out.evlrs);
}

// A coordinate-system entry that cannot be read fails a LAS output (which
// would lose the system) and leaves the earlier output; an XYZ output, which
// never carries it, is still written.
TEST(CrsRecords, ADamagedEntryFailsALasOutput) {
    TempDir dir;
    const std::string keys("\x01\x00\x01\x00\x00\x00\x01\x00\x00\x0c\x00\x00\x01\x00\xb2\x0b", 16);
    const std::string input = lasWithEvlr(dir, "in.las", 0x01, 34735, keys);
    const quillet_options o = optionsWith(1.0, 1, 0);
    ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("a.q3d").c_str(), &o), QUILLET_OK);
    // The same entries, the crs one cut short (its zip checksum is right).
    ZipBuilder zip;
    unzFile z = unzOpen(dir.file("a.q3d").c_str());
    ASSERT_NE(z, nullptr);
    bool cut = false;
    for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
        unz_file_info info{};
        char name[512] = {};
        unzGetCurrentFileInfo(z, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        std::string data(info.uncompressed_size, '\0');
        ASSERT_EQ(unzOpenCurrentFile(z), UNZ_OK);
        // Reads the entry in one call into a string of its full size; a short read or an error
        // code fails the comparison.
        ASSERT_EQ(unzReadCurrentFile(z, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<int>(data.size()));
        unzCloseCurrentFile(z);
        if (std::string(name).find(".x.crs") != std::string::npos) {
            data.resize(data.size() / 2);
            // Proves that the archive had such an entry. If none matched, the rebuilt archive
            // would be undamaged and the failures expected below would have no cause.
            cut = true;
        }
        zip.file(name, data);
    }
    unzClose(z);
    ASSERT_TRUE(cut);
    writeBytes(dir.file("damaged.q3d"), zip.bytes());
    // Stands in for an earlier output. The bytes are compared after the failed run to show that
    // the run neither replaced nor truncated it.
    writeBytes(dir.file("out.las"), std::vector<std::uint8_t>{'o', 'l', 'd'});
    EXPECT_EQ(quillet_decompress_file(dir.file("damaged.q3d").c_str(), dir.file("out.las").c_str(), &o),
              QUILLET_ERR_UNKNOWN);
    EXPECT_EQ(readBytes(dir.file("out.las")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    // The QZ_ export fails on the same archive when writing LAS, while the next call, which asks
    // for XYZ, succeeds.
    EXPECT_EQ(QZ_Decompress(dir.file("damaged.q3d"), dir.file("out.las"), "", 0, 1), QZ_ERR_UNKNOWN);
    EXPECT_EQ(QZ_Decompress(dir.file("damaged.q3d"), dir.file("out.xyz"), "", 0, 2), QZ_OK);
}

// Runs each XYZ type with and without keep_crs and expects equal files, so a stored coordinate
// system must not change an XYZ output in any byte. The archives are then told apart by their
// entry names.
TEST(CrsRecords, XyzOutputsAndTheExportsAreAsBefore) {
    QZ_REQUIRE_SAMPLES();
    TempDir dir;
    const std::string input = samplePath("autzen_geo_proj.las");
    for (const int type : {QUILLET_OUTPUT_XYZ_BINARY, QUILLET_OUTPUT_XYZ_ASCII}) {
        const std::string t = std::to_string(type);
        roundTrip(input, dir.file("kept" + t + ".q3d"), dir.file("kept" + t + ".xyz"),
                  optionsWith(0.5, 1, 1, type));
        roundTrip(input, dir.file("none" + t + ".q3d"), dir.file("none" + t + ".xyz"),
                  optionsWith(0.5, 0, 1, type));
        EXPECT_EQ(readBytes(dir.file("kept" + t + ".xyz")), readBytes(dir.file("none" + t + ".xyz"))) << type;
    }
    // The QZ_ export keeps its archives: the grid's files only.
    ASSERT_EQ(QZ_Compress(input, dir.file("qz.q3d"), 0.5, "", "", 0, 1), QZ_OK);
    // Accepts one file base of 2001 and four digits, followed by .gd or by three numbers and .dat:
    // 20010042.gd and 20010042_0_1_2.dat match, 20010042.x.crs does not.
    for (const std::string& name : entryNames(dir.file("qz.q3d")))
        EXPECT_TRUE(std::regex_match(name, std::regex("2001[0-9]{4}(\\.gd|_[0-9]+_[0-9]+_[0-9]+\\.dat)")))
            << name;
    // Without keep_crs the C interface stores none either.
    for (const std::string& name : entryNames(dir.file("none2.q3d")))
        EXPECT_EQ(name.find(".x."), std::string::npos);
    // This archive was written by the loop above for the output type numbered 2. The
    // coordinate-system entry is expected behind the grid's files, as the last one.
    const auto kept = entryNames(dir.file("kept2.q3d"));
    EXPECT_TRUE(std::regex_match(kept.back(), std::regex("2001[0-9]{4}\\.x\\.crs"))) << kept.back();
}

// The same input and options give the same bytes; the entries are dated
// SOURCE_DATE_EPOCH when it is set, else the input's last-write time.
TEST(Reproducible, SameInputSameArchive) {
    TempDir dir;
    LasBuilder b;
    // The coordinates follow from i alone, without a random source, so the input is the same in
    // each run.
    for (int i = 0; i < 500; ++i) b.add(37 * i % 1000, 53 * i % 900, 11 * i % 300);
    const std::string input = dir.file("in.las");
    b.write(input);
    // Falls on an even second, though dosTimeOf rounds the expected value in the same steps
    // anyway.
    const std::time_t mtime = 1600000000;
    const utimbuf times{mtime, mtime};
    // Must come after the file is written, since writing sets the last-write time anew.
    ASSERT_EQ(::utime(input.c_str(), &times), 0);
    const quillet_options o = optionsWith(0.5, 1, 1);
    {
        // Overrides the variable for this block, so that a value set where the tests run cannot
        // date the archives in place of the input's time.
        ScopedEnv unset("SOURCE_DATE_EPOCH", "");
        ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("a.q3d").c_str(), &o), QUILLET_OK);
        ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("b.q3d").c_str(), &o), QUILLET_OK);
    }
    EXPECT_EQ(readBytes(dir.file("a.q3d")), readBytes(dir.file("b.q3d")));
    std::vector<std::uint32_t> dates;
    const auto names = entryNames(dir.file("a.q3d"), &dates);
    ASSERT_FALSE(names.empty());
    // The grid descriptor is expected as the first entry of the archive.
    EXPECT_TRUE(std::regex_match(names.front(), std::regex("2001[0-9]{4}\\.gd"))) << names.front();
    for (std::uint32_t d : dates) EXPECT_EQ(d, dosTimeOf(mtime));
    {
        ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
        ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("c.q3d").c_str(), &o), QUILLET_OK);
        ASSERT_EQ(::utime(input.c_str(), nullptr), 0);  // the input's time no longer counts
        ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("d.q3d").c_str(), &o), QUILLET_OK);
    }
    EXPECT_EQ(readBytes(dir.file("c.q3d")), readBytes(dir.file("d.q3d")));
    // entryNames appends, so the dates of the first archive would otherwise still be here and fail
    // the comparison with the new one.
    dates.clear();
    EXPECT_EQ(entryNames(dir.file("c.q3d"), &dates), names);  // the same file base
    for (std::uint32_t d : dates) EXPECT_EQ(d, dosTimeOf(1700000000));
    // Other options give another archive.
    const quillet_options finer = optionsWith(0.25, 1, 1);
    ASSERT_EQ(quillet_compress_file(input.c_str(), dir.file("e.q3d").c_str(), &finer), QUILLET_OK);
    EXPECT_NE(readBytes(dir.file("e.q3d")), readBytes(dir.file("c.q3d")));
}

// ---- the entry and the coordinate system's name ----

TEST(CrsEntry, RoundTripsAndRefusesWhatItCannotRead) {
    // Fills the entry with values at the edges of their fields, encodes and decodes it, and then
    // cuts or alters the bytes to see them refused.
    format::LasHeaderExtras e;
    e.sourceName = "tile 7.las";
    e.versionMinor = 4;
    e.pointFormat = 6;
    e.globalEncoding = 0x11;
    e.systemIdentifier = "scanner";
    // Fills all 32 characters of the header field, which leaves no closing NUL.
    e.generatingSoftware = std::string(32, 'g');
    e.creationDay = 200;
    e.creationYear = 2021;
    // Larger than 4294967295, so a count squeezed into 32 bits on the way would come back wrong.
    e.pointCount = 5000000000ull;
    e.scale[2] = 0.001;
    e.low[0] = -5.25;
    e.high[2] = 812.5;
    e.records.push_back({false, 0, "LASF_Projection", 34735, "keys", {1, 0, 1, 0}});
    // 70000 bytes are more than the 65535 that a 16-bit VLR length can state, so this record only
    // fits as an extended one.
    e.records.push_back({true, 7, "LASF_Projection", 2112, "wkt", std::vector<unsigned char>(70000, 'w')});
    const std::vector<unsigned char> bytes = format::encodeCrsEntry(e);
    const auto back = format::decodeCrsEntry(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    // Encoding the decoded value again covers the fields that are not compared by name below, such
    // as the scale and the bounds.
    EXPECT_EQ(format::encodeCrsEntry(*back), bytes);
    EXPECT_EQ(back->sourceName, e.sourceName);
    EXPECT_EQ(back->pointCount, e.pointCount);
    ASSERT_EQ(back->records.size(), 2u);
    EXPECT_TRUE(back->records[1].extended);
    EXPECT_EQ(back->records[1].payload.size(), 70000u);
    // The cuts run from no bytes at all to a single missing last byte; each must give no result
    // rather than a partly filled one.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{100}, bytes.size() - 1})
        EXPECT_FALSE(format::decodeCrsEntry(bytes.data(), cut)) << cut;
    std::vector<unsigned char> later = bytes;
    later[4] = 2;  // another layout version
    EXPECT_FALSE(format::decodeCrsEntry(later.data(), later.size()));
}

// Builds a GeoTIFF key directory: four header words, the last being the number of keys, then four
// words for each key. The list must therefore have a multiple of four values. {3072, 0, 1, 2994}
// counts as one key and gives 16 bytes, the last two being 0xB2 0x0B.
std::vector<unsigned char> geoKeys(const std::vector<std::uint16_t>& keys) {
    std::vector<std::uint16_t> words = {1, 1, 0, static_cast<std::uint16_t>(keys.size() / 4)};
    words.insert(words.end(), keys.begin(), keys.end());
    std::vector<unsigned char> b;
    for (std::uint16_t w : words) {
        b.push_back(static_cast<unsigned char>(w));
        b.push_back(static_cast<unsigned char>(w >> 8));
    }
    return b;
}

// Adds no closing NUL, so the texts in the cases below end where their payload ends.
std::vector<unsigned char> bytesOf(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

struct NameCase {
    const char* label;
    std::vector<format::LasRecord> records;
    std::uint16_t encoding;
    const char* kind;
    const char* name;
    int epsg;
};

TEST(CrsSummary, NamesTheSystemAndItsCode) {
    // Four codes appear here, but only 2903 belongs directly to the projected system. 4269 is that
    // of its geographic base, 9002 of the unit and 5703 of the vertical system.
    const std::string compound =
        "COMPD_CS[\"NAD83 / A + NAVD88\",PROJCS[\"NAD83 / A\",GEOGCS[\"NAD83\",AUTHORITY[\"EPSG\",\"4269\"]],"
        "UNIT[\"foot\",0.3048,AUTHORITY[\"EPSG\",\"9002\"]],AUTHORITY[\"EPSG\",\"2903\"]],VERT_CS[\"NAVD88\","
        "AUTHORITY[\"EPSG\",\"5703\"]]]";
    // The only code here is the unit's, so the expected EPSG code is 0 and not 9002.
    const std::string unitOnly =
        "PROJCS[\"Local\",GEOGCS[\"G\"],UNIT[\"foot\",0.3048,AUTHORITY[\"EPSG\",\"9002\"]]]";
    // WKT 2 writes ID with an unquoted number where WKT 1 has AUTHORITY with a quoted one. The
    // base's 4326 comes first and must not be taken for the system's 32633.
    const std::string wkt2 =
        "PROJCRS[\"WGS 84 / UTM zone 33N\",BASEGEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]],"
        "ID[\"EPSG\",32633]]";
    // In ProjectedKey, key 3073 takes 12 characters from offset 0 of record 34737; "Oregon (ft)|"
    // is that long, and the closing bar is dropped from the name. In UserDefinedWithWkt, 32767 is
    // GeoTIFF's mark for a user-defined system, so the code comes from the WKT beside it, while
    // the kind stays GeoTIFF and the name empty.
    const NameCase cases[] = {
        {"ProjectedKey",
         {{false, 0, "LASF_Projection", 34735, "",
           geoKeys({1024, 0, 1, 1, 3072, 0, 1, 2994, 3073, 34737, 12, 0})},
          {false, 0, "LASF_Projection", 34737, "", bytesOf("Oregon (ft)|GCS|")}},
         0,
         "GeoTIFF",
         "Oregon (ft)",
         2994},
        {"GeographicKey",
         {{false, 0, "LASF_Projection", 34735, "", geoKeys({2048, 0, 1, 4326})}},
         0,
         "GeoTIFF",
         "",
         4326},
        {"UserDefinedWithWkt",
         {{false, 0, "LASF_Projection", 34735, "", geoKeys({3072, 0, 1, 32767})},
          {false, 0, "LASF_Projection", 2112, "", bytesOf(compound)}},
         0,
         "GeoTIFF",
         "",
         2903},
        {"CompoundWkt",
         {{false, 0, "LASF_Projection", 2112, "", bytesOf(compound)}},
         0x10,
         "WKT",
         "NAD83 / A + NAVD88",
         2903},
        {"UnitCodeIsNoSystemCode",
         {{true, 0, "LASF_Projection", 2112, "", bytesOf(unitOnly)}},
         0x10,
         "WKT",
         "Local",
         0},
        {"Wkt2",
         {{false, 0, "LASF_Projection", 2112, "", bytesOf(wkt2)}},
         0x10,
         "WKT",
         "WGS 84 / UTM zone 33N",
         32633},
        {"None", {}, 0, "", "", 0},
    };
    for (const NameCase& c : cases) {
        // Starts afresh for each case, so no records or encoding carry over from the one before.
        format::LasHeaderExtras e;
        e.records = c.records;
        e.globalEncoding = c.encoding;
        const format::CrsSummary s = format::describeCrs(e);
        EXPECT_EQ(s.kind, c.kind) << c.label;
        EXPECT_EQ(s.name, c.name) << c.label;
        EXPECT_EQ(s.epsg, c.epsg) << c.label;
    }
}

// PROJ's own reading of the WKT that comes back names the same system and
// code as the library does.
TEST(CrsSummary, AgreesWithProjOnTheWrittenWkt) {
    QZ_REQUIRE_SAMPLES();
    if (runCommand("command -v projinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "projinfo is not installed";
    TempDir dir;
    roundTrip(samplePath("1_4_w_evlr.las"), dir.file("a.q3d"), dir.file("a.las"), optionsWith(0.5, 1, 1));
    const LasFile out = parse(readBytes(dir.file("a.las")));
    ASSERT_FALSE(out.vlrs.empty());
    // Cuts the payload at its NUL, if it has one, since the text goes into a command line next.
    const std::string wkt = text(out.vlrs[0].payload, 0, out.vlrs[0].payload.size());
    std::string projjson;
    // The WKT is full of quotes and brackets and must be quoted for the shell. Error output is
    // discarded, so that projjson holds nothing but the JSON parsed below.
    ASSERT_EQ(runCommand("projinfo -q -o PROJJSON " + shellQuote(wkt) + " 2>/dev/null", &projjson), 0)
        << projjson;
    // Reads the written file and not the sample, so that the library and PROJ judge the same WKT.
    const auto extras = io::readLasHeaderExtras(dir.file("a.las"));
    ASSERT_TRUE(extras);
    const format::CrsSummary s = format::describeCrs(*extras);
    EXPECT_EQ(s.kind, "WKT");
    // A system with a datum shift comes as a bound one: its source is the system.
    const nlohmann::json json = nlohmann::json::parse(projjson);
    const nlohmann::json& crs = json.value("type", "") == "BoundCRS" ? json["source_crs"] : json;
    EXPECT_EQ(crs.value("name", ""), s.name);
    // Has to stop the test here: crs is const, and operator[] on a const JSON object requires the
    // key to exist.
    ASSERT_TRUE(crs.contains("id")) << projjson;
    EXPECT_EQ(crs["id"].value("authority", ""), "EPSG");
    EXPECT_EQ(crs["id"].value("code", 0), s.epsg);
}

}  // namespace
}  // namespace quillet::test
