// Point attributes kept on request, checked against a LAS parse of this file
// (not the library's reader): what a sub-cell of several input points takes,
// the point format and version of the output, damaged entries, and that
// archives and outputs without attributes stay as they were.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../archive/zip_builder.h"
#include "api/exports.h"
#include "api/quillet.h"
#include "archive/zipper.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// ---- an independent reading of LAS files -------------------------------

template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

struct Las {
    int major = 0, minor = 0, headerSize = 0, format = 0, recordLength = 0;
    std::uint32_t offset = 0, vlrs = 0, legacyCount = 0;
    std::uint64_t count = 0;  // the 64-bit count of LAS 1.4, else the legacy one
    double scale[3] = {}, shift[3] = {};
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> extraBytesRecord;  // payload of ("LASF_Spec", 4)
    bool hasExtraBytesRecord = false;
    std::vector<std::pair<std::string, int>> vlrIds;  // (user, record) of every VLR
};

Las parse(const std::vector<std::uint8_t>& b) {
    Las l;
    EXPECT_GE(b.size(), 227u);
    if (b.size() < 227) return l;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "LASF");
    l.major = b[24];
    l.minor = b[25];
    l.headerSize = get<std::uint16_t>(b, 94);
    l.offset = get<std::uint32_t>(b, 96);
    l.vlrs = get<std::uint32_t>(b, 100);
    l.format = b[104];
    l.recordLength = get<std::uint16_t>(b, 105);
    l.legacyCount = get<std::uint32_t>(b, 107);
    l.count = l.legacyCount;
    if (l.minor >= 4 && l.headerSize >= 375) l.count = get<std::uint64_t>(b, 247);
    for (int a = 0; a < 3; ++a) {
        l.scale[a] = get<double>(b, 131 + 8 * a);
        l.shift[a] = get<double>(b, 155 + 8 * a);
    }
    std::size_t at = l.headerSize;
    for (std::uint32_t v = 0; v < l.vlrs && at + 54 <= l.offset; ++v) {
        const std::string user(reinterpret_cast<const char*>(b.data() + at + 2), 9);
        const auto id = get<std::uint16_t>(b, at + 18);
        const auto length = get<std::uint16_t>(b, at + 20);
        l.vlrIds.emplace_back(std::string(reinterpret_cast<const char*>(b.data() + at + 2)), id);
        if (user == "LASF_Spec" && id == 4) {
            l.hasExtraBytesRecord = true;
            l.extraBytesRecord.assign(b.begin() + at + 54, b.begin() + at + 54 + length);
        }
        at += 54 + length;
    }
    for (std::uint64_t i = 0; i < l.count; ++i) {
        const std::size_t from = l.offset + i * l.recordLength;
        if (from + l.recordLength > b.size()) break;
        l.records.emplace_back(b.begin() + from, b.begin() + from + l.recordLength);
    }
    return l;
}

// The fields of one record, by this file's own table of the formats.
struct Fields {
    double x, y, z;
    int cls, flags, returns, user, source, angle, intensity;
    double time;
    int rgb[3];
    int nir;
};

Fields fields(const Las& l, const std::vector<std::uint8_t>& r) {
    Fields f{};
    f.x = get<std::int32_t>(r, 0) * l.scale[0] + l.shift[0];
    f.y = get<std::int32_t>(r, 4) * l.scale[1] + l.shift[1];
    f.z = get<std::int32_t>(r, 8) * l.scale[2] + l.shift[2];
    f.intensity = get<std::uint16_t>(r, 12);
    f.returns = r[14];
    if (l.format <= 5) {
        f.cls = r[15] & 31;
        f.flags = r[15] >> 5;
        f.angle = static_cast<std::int8_t>(r[16]);
        f.user = r[17];
        f.source = get<std::uint16_t>(r, 18);
        const bool timed = l.format == 1 || l.format == 3;
        f.time = timed ? get<double>(r, 20) : 0.0;
        const std::size_t colour = l.format == 2 ? 20 : 28;
        if (l.format == 2 || l.format == 3)
            for (int c = 0; c < 3; ++c) f.rgb[c] = get<std::uint16_t>(r, colour + 2 * c);
    } else {
        f.flags = r[15];
        f.cls = r[16];
        f.user = r[17];
        f.angle = get<std::int16_t>(r, 18);
        f.source = get<std::uint16_t>(r, 20);
        f.time = get<double>(r, 22);
        if (l.format >= 7)
            for (int c = 0; c < 3; ++c) f.rgb[c] = get<std::uint16_t>(r, 30 + 2 * c);
        if (l.format == 8) f.nir = get<std::uint16_t>(r, 36);
    }
    return f;
}

// ---- running the library --------------------------------------------------

struct Sink {
    std::string text;
};
void onMessage(void* user, const char* text) { static_cast<Sink*>(user)->text += text; }

// keepCrs: the coordinate system and header fields are kept too (the C
// interface's default).
quillet_options optionsFor(Sink& sink, double resolution, unsigned keep, bool keepCrs = true) {
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = resolution;
    o.message = onMessage;
    o.user = &sink;
    o.keep = keep;
    o.keep_crs = keepCrs ? 1 : 0;
    return o;
}

// Compresses and decompresses input; the LAS output's bytes (empty on failure).
std::vector<std::uint8_t> roundTrip(const TempDir& dir, const std::string& input, double r, unsigned keep,
                                    std::string* archive = nullptr, bool keepCrs = true) {
    Sink sink;
    const quillet_options o = optionsFor(sink, r, keep, keepCrs);
    const std::string q3d = dir.file("cloud.q3d"), out = dir.file("cloud.las");
    EXPECT_EQ(quillet_compress_file(input.c_str(), q3d.c_str(), &o), QUILLET_OK) << sink.text;
    EXPECT_EQ(quillet_decompress_file(q3d.c_str(), out.c_str(), &o), QUILLET_OK) << sink.text;
    if (archive != nullptr) *archive = q3d;
    return fs::exists(out) ? readBytes(out) : std::vector<std::uint8_t>{};
}

// ---- sub-cells of several points ------------------------------------------

// One input point: its offset from its sub-cell's centre and its values.
struct In {
    double dx, dy, dz;
    int cls;
    int intensity;
};
// The points of one sub-cell of edge 1 around (2c + 1, 2, 2) for case c: the
// grid starts half a cell below the whole-number minima (1, 1, 1), so the
// sub-cells' centres lie on whole numbers.
struct CellCase {
    std::vector<In> points;
};

const std::vector<CellCase>& cellCases() {
    static const std::vector<CellCase> cases = {
        {{{0, -1, -1, 2, 7}}},  // alone at (1, 1, 1)
        {{{0.375, 0, 0, 2, 10}, {-0.125, 0, 0, 2, 11}, {0.25, 0, 0, 5, 12}}},
        {{{0.25, 0, 0, 5, 10}, {-0.25, 0, 0, 2, 11}}},  // a tie of classes and of distances
        {{{0.375, 0, 0, 9, 1},
          {0.25, 0, 0, 9, 2},
          {-0.25, 0, 0, 1, 2},
          {0.125, 0, 0, 1, 2},
          {-0.125, 0, 0, 3, 2}}},
        {{{0, 0, 0, 6, 65535},
          {0.125, 0, 0, 6, 65535},
          {0, 0.25, 0, 6, 65535},
          {0, 0, 0.375, 2, 65535},
          {0.25, 0.25, 0, 2, 65535}}},
        {{{0.25, 0.25, 0, 0, 0}, {0, 0, -0.375, 7, 3}}},
    };
    return cases;
}

// The expectations, computed here: the most frequent class (the lowest of a
// tie), the mean rounded half up, the nearest point (the first of a tie).
struct Expected {
    int cls, intensity, rgb[3], representative;
};
Expected expectedOf(const CellCase& c, int firstId) {
    std::map<int, int> counts;
    double sum = 0, sums[3] = {0, 0, 0};
    int best = -1;
    double bestDistance = 0;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        const In& p = c.points[i];
        ++counts[p.cls];
        sum += p.intensity;
        const int id = firstId + static_cast<int>(i);
        sums[0] += 2 * id;
        sums[1] += id + 1000;
        sums[2] += p.intensity / 2;
        const double d = p.dx * p.dx + p.dy * p.dy + p.dz * p.dz;
        if (best < 0 || d < bestDistance) {
            best = id;
            bestDistance = d;
        }
    }
    Expected e{};
    int most = 0;
    for (const auto& [cls, n] : counts) {
        if (n > most) {
            most = n;
            e.cls = cls;
        }
    }
    const double n = static_cast<double>(c.points.size());
    e.intensity = static_cast<int>(std::floor(sum / n + 0.5));
    for (int k = 0; k < 3; ++k) e.rgb[k] = static_cast<int>(std::floor(sums[k] / n + 0.5));
    e.representative = best;
    return e;
}

// The cases as a format 3 file (scale 1/8, so every offset is exact); point
// id k has user data k, source 100 + k, time 1.5 k, returns byte k + 9, and
// colour (2k, k + 1000, intensity / 2). The representative of case 1 is
// flagged synthetic.
void writeCases(const std::string& path) {
    LasBuilder las;
    las.format(3).scale(0.125, 0.125, 0.125);
    int id = 0;
    for (std::size_t c = 0; c < cellCases().size(); ++c) {
        for (const In& p : cellCases()[c].points) {
            LasRecord r;
            r.X = static_cast<std::int32_t>(std::lround((2.0 * c + 1 + p.dx) * 8));
            r.Y = static_cast<std::int32_t>(std::lround((2 + p.dy) * 8));
            r.Z = static_cast<std::int32_t>(std::lround((2 + p.dz) * 8));
            r.intensity = static_cast<std::uint16_t>(p.intensity);
            r.classification = static_cast<std::uint8_t>(p.cls | (c == 1 && id == 2 ? 0x20 : 0));
            r.flags = static_cast<std::uint8_t>(id + 9);
            r.user_data = static_cast<std::uint8_t>(id);
            r.source_id = static_cast<std::uint16_t>(100 + id);
            r.scan_angle = static_cast<std::int8_t>(-id);
            r.gps_time = 1.5 * id;
            r.rgb[0] = static_cast<std::uint16_t>(2 * id);
            r.rgb[1] = static_cast<std::uint16_t>(id + 1000);
            r.rgb[2] = static_cast<std::uint16_t>(p.intensity / 2);
            las.add(r);
            ++id;
        }
    }
    las.write(path);
}

TEST(KeptAttributes, SubCellsTakeTheModeTheMeanAndTheNearestPoint) {
    TempDir dir;
    const std::string input = dir.file("cases.las");
    writeCases(input);
    const Las out = parse(roundTrip(dir, input, 1.0, QUILLET_KEEP_ALL));
    ASSERT_EQ(out.format, 3);
    EXPECT_EQ(out.major * 10 + out.minor, 12);
    EXPECT_EQ(out.recordLength, 34);
    ASSERT_EQ(out.records.size(), cellCases().size());
    std::set<std::size_t> seen;
    for (const auto& record : out.records) {
        const Fields f = fields(out, record);
        const auto c = static_cast<std::size_t>(std::lround((f.x - 1) / 2));
        ASSERT_LT(c, cellCases().size());
        seen.insert(c);
        int firstId = 0;
        for (std::size_t k = 0; k < c; ++k) firstId += static_cast<int>(cellCases()[k].points.size());
        const Expected e = expectedOf(cellCases()[c], firstId);
        SCOPED_TRACE("case " + std::to_string(c));
        EXPECT_EQ(f.cls, e.cls);
        EXPECT_EQ(f.intensity, e.intensity);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(f.rgb[k], e.rgb[k]) << "channel " << k;
        EXPECT_EQ(f.user, e.representative);
        EXPECT_EQ(f.source, 100 + e.representative);
        EXPECT_EQ(f.angle, -e.representative);
        EXPECT_EQ(f.time, 1.5 * e.representative);
        EXPECT_EQ(f.returns, e.representative + 9);
        EXPECT_EQ(f.flags, c == 1 && e.representative == 2 ? 1 : 0) << "classification flags";
    }
    EXPECT_EQ(seen.size(), cellCases().size()) << "one output point per sub-cell";
}

TEST(KeptAttributes, OnlyTheKindsAskedForAreKept) {
    TempDir dir;
    const std::string input = dir.file("cases.las");
    writeCases(input);
    std::string archive;
    const Las out = parse(roundTrip(dir, input, 1.0, QUILLET_KEEP_CLASS | QUILLET_KEEP_TIME, &archive));
    ASSERT_EQ(out.format, 3);
    ASSERT_FALSE(out.records.empty());
    bool anyClass = false;
    for (const auto& record : out.records) {
        const Fields f = fields(out, record);
        anyClass |= f.cls != 0;
        EXPECT_EQ(f.intensity, 0);
        EXPECT_EQ(f.user, 0);
        EXPECT_EQ(f.rgb[1], 0);
    }
    EXPECT_TRUE(anyClass);
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archive));
    std::vector<std::string> extras;
    for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
        archive::EntryInfo info;
        ASSERT_TRUE(unzipper.ReadEntryInfo(info));
        if (info.name.find(".x.") != std::string::npos)
            extras.push_back(info.name.substr(info.name.find(".x.")));
    }
    EXPECT_EQ(extras, (std::vector<std::string>{".x.class", ".x.time", ".x.crs"}));
}

// ---- the point format of the output ---------------------------------------

// A LAS 1.4 file of point format 6 written byte by byte: classes beyond 31,
// a 16-bit scan angle, the 64-bit count.
std::vector<std::uint8_t> format6File(int points) {
    const int length = 30;
    std::vector<std::uint8_t> b(375 + static_cast<std::size_t>(points) * length, 0);
    std::memcpy(b.data(), "LASF", 4);
    b[24] = 1;
    b[25] = 4;
    const auto put = [&](std::size_t at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
    put(94, std::uint16_t{375});
    put(96, std::uint32_t{375});
    b[104] = 6;
    put(105, static_cast<std::uint16_t>(length));
    put(107, static_cast<std::uint32_t>(points));
    for (int a = 0; a < 3; ++a) put(131 + 8 * a, 0.125);
    put(179, 4.0 * points + 1);  // max x, min x, max y, min y, max z, min z
    put(187, 0.0);
    put(195, 2.0);
    put(203, 0.0);
    put(211, 2.0);
    put(219, 0.0);
    put(247, static_cast<std::uint64_t>(points));
    for (int i = 0; i < points; ++i) {
        const std::size_t r = 375 + static_cast<std::size_t>(i) * length;
        put(r + 0, static_cast<std::int32_t>((4 * i + 0.5) * 8));
        put(r + 4, std::int32_t{4});
        put(r + 8, std::int32_t{4});
        put(r + 12, static_cast<std::uint16_t>(1000 + i));
        b[r + 14] = static_cast<std::uint8_t>(0x11 + i % 3);
        b[r + 15] = static_cast<std::uint8_t>(0x20 | (i % 4));
        b[r + 16] = static_cast<std::uint8_t>(40 + i);
        b[r + 17] = static_cast<std::uint8_t>(i);
        put(r + 18, static_cast<std::int16_t>(-3000 + i));
        put(r + 20, static_cast<std::uint16_t>(7 + i));
        put(r + 22, 1e6 + i * 0.25);
    }
    return b;
}

TEST(KeptAttributes, Format6ComesBackAsLas14Format6) {
    TempDir dir;
    const std::string input = dir.file("six.las");
    writeBytes(input, format6File(12));
    const Las out = parse(roundTrip(dir, input, 0.5, QUILLET_KEEP_ALL));
    EXPECT_EQ(out.major * 10 + out.minor, 14);
    EXPECT_EQ(out.headerSize, 375);
    EXPECT_EQ(out.format, 6);
    EXPECT_EQ(out.recordLength, 30);
    EXPECT_EQ(out.legacyCount, 0u);
    ASSERT_EQ(out.records.size(), 12u);
    for (const auto& record : out.records) {
        const Fields f = fields(out, record);
        const int i = static_cast<int>(std::lround((f.x - 0.5) / 4));  // each point alone in its sub-cell
        SCOPED_TRACE("point " + std::to_string(i));
        EXPECT_EQ(f.cls, 40 + i);
        EXPECT_EQ(f.flags, 0x20 | (i % 4));
        EXPECT_EQ(f.returns, 0x11 + i % 3);
        EXPECT_EQ(f.intensity, 1000 + i);
        EXPECT_EQ(f.user, i);
        EXPECT_EQ(f.angle, -3000 + i);
        EXPECT_EQ(f.source, 7 + i);
        EXPECT_EQ(f.time, 1e6 + i * 0.25);
    }
}

// ---- damaged entries --------------------------------------------------------

// The entries of an archive, by name.
std::map<std::string, std::string> entriesOf(const std::string& archive) {
    std::map<std::string, std::string> entries;
    TempDir out;
    archive::QcUnzipper unzipper;
    EXPECT_TRUE(unzipper.OpenArchive(archive));
    EXPECT_TRUE(unzipper.ExtractAll(out.path().string() + "/"));
    for (const auto& e : fs::directory_iterator(out.path())) {
        const std::vector<std::uint8_t> b = readBytes(e.path().string());
        entries[e.path().filename().string()] = std::string(b.begin(), b.end());
    }
    return entries;
}

void resign(std::string& entry) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size() - 4)));
    std::memcpy(entry.data() + entry.size() - 4, &crc, 4);
}

TEST(KeptAttributes, ADamagedEntryFailsTheDecompression) {
    TempDir dir;
    const std::string input = dir.file("cases.las");
    writeCases(input);
    std::string archive;
    (void)roundTrip(dir, input, 1.0, QUILLET_KEEP_ALL, &archive);
    const std::map<std::string, std::string> entries = entriesOf(archive);
    std::string intensity;
    for (const auto& [name, data] : entries)
        if (name.size() > 12 && name.substr(name.size() - 12) == ".x.intensity") intensity = name;
    ASSERT_FALSE(intensity.empty());

    struct Damage {
        const char* name;
        void (*apply)(std::string&);
        const char* says;
    };
    const Damage damages[] = {
        {"flipped byte", [](std::string& e) { e[e.size() / 2] = static_cast<char>(e[e.size() / 2] ^ 1); },
         "checksum"},
        {"cut short", [](std::string& e) { e.resize(e.size() - 9); }, "damaged"},
        {"later version",
         [](std::string& e) {
             e[4] = 2;
             resign(e);
         },
         "layout version 2"},
        {"other count",
         [](std::string& e) {
             e[12] = static_cast<char>(e[12] + 1);
             resign(e);
         },
         "points"},
        {"emptied", [](std::string& e) { e.clear(); }, "damaged"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        ZipBuilder zip;
        for (auto [name, data] : entries) {
            if (name == intensity) d.apply(data);
            zip.file(name, data);
        }
        const std::string damaged = dir.file("damaged.q3d"), out = dir.file("damaged.las");
        writeBytes(damaged, zip.bytes());
        Sink sink;
        const quillet_options o = optionsFor(sink, 1.0, 0);
        EXPECT_NE(quillet_decompress_file(damaged.c_str(), out.c_str(), &o), QUILLET_OK);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(sink.text.find("The attribute entr"), std::string::npos) << sink.text;
        EXPECT_NE(sink.text.find(d.says), std::string::npos) << sink.text;
        // The geometry alone is still there for the exports, which skip the entries.
        EXPECT_EQ(QZ_Decompress(damaged, out, "", 0, 1), QZ_OK);
        EXPECT_TRUE(fs::exists(out));
        fs::remove(out);
    }
}

// ---- the worker pool ------------------------------------------------------

// A format 3 lattice of points one metre apart (each its own sub-cell at
// r = 0.25), every kind varying from point to point; the GPS times rise and
// fall, so that their differences wrap.
struct Lattice {
    const char* name;
    int columns, rows, levels;
};
void writeLattice(const std::string& path, const Lattice& shape) {
    LasBuilder las;
    las.format(3).scale(0.01, 0.01, 0.01);
    int id = 0;
    for (int level = 0; level < shape.levels; ++level) {
        for (int row = 0; row < shape.rows; ++row) {
            for (int column = 0; column < shape.columns; ++column, ++id) {
                LasRecord r;
                r.X = column * 100;
                r.Y = row * 100;
                r.Z = level * 100 + (column * 37 + row * 11) % 50;
                r.intensity = static_cast<std::uint16_t>(id * 2654435761u >> 16);
                r.flags = static_cast<std::uint8_t>(id * 13 + 1);
                r.classification = static_cast<std::uint8_t>(id % 19);
                r.scan_angle = static_cast<std::int8_t>(id % 91 - 45);
                r.user_data = static_cast<std::uint8_t>(id * 7);
                r.source_id = static_cast<std::uint16_t>(id / 1000);
                r.gps_time = (id % 3 == 0 ? -1.0 : 1.0) * (id % 1009) * 4096.5 + id * 0.001;
                for (int c = 0; c < 3; ++c) r.rgb[c] = static_cast<std::uint16_t>(id * (c + 3) + c);
                las.add(r);
            }
        }
    }
    las.write(path);
}

// What follows the coordinates in every record, sorted.
std::vector<std::vector<std::uint8_t>> sortedAttributes(const Las& l) {
    std::vector<std::vector<std::uint8_t>> values;
    for (const auto& r : l.records) values.emplace_back(r.begin() + 12, r.end());
    std::sort(values.begin(), values.end());
    return values;
}

TEST(KeptAttributes, ThePoolWritesWhatOneThreadWrites) {
    // 300,000 points: over twelve blocks of 25,000, whose records are made
    // where the blocks are decoded, and in one block, whose records are made
    // on the pool as it is written.
    const Lattice shapes[] = {{"twelve blocks", 600, 500, 1}, {"one block", 60, 50, 100}};
    TempDir dir;
    const std::string archive = dir.file("lattice.q3d");
    for (const Lattice& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string input = dir.file("lattice.las");
        writeLattice(input, shape);
        Sink sink;
        quillet_options o = optionsFor(sink, 0.25, QUILLET_KEEP_ALL);
        ASSERT_EQ(quillet_compress_file(input.c_str(), archive.c_str(), &o), QUILLET_OK) << sink.text;
        for (const int type : {QUILLET_OUTPUT_LAS, QUILLET_OUTPUT_LAZ}) {
            SCOPED_TRACE(type);
            std::vector<std::uint8_t> outputs[2];
            for (const int threads : {1, 0}) {
                const std::string out = dir.file(threads == 1 ? "alone.out" : "pool.out");
                o.output_type = type;
                o.threads = threads;
                ASSERT_EQ(quillet_decompress_file(archive.c_str(), out.c_str(), &o), QUILLET_OK) << sink.text;
                outputs[threads == 1 ? 0 : 1] = readBytes(out);
            }
            ASSERT_FALSE(outputs[0].empty());
            EXPECT_TRUE(outputs[0] == outputs[1]);
            if (type == QUILLET_OUTPUT_LAS) {
                // Each point is its own sub-cell: every input record's values come back.
                const Las in = parse(readBytes(input)), out = parse(outputs[1]);
                ASSERT_EQ(out.records.size(), in.records.size());
                EXPECT_TRUE(sortedAttributes(out) == sortedAttributes(in));
            }
        }
    }

    // A flipped byte deep in the largest entry (the GPS times, checked in
    // pieces on the pool) fails the run as it does on one thread.
    std::map<std::string, std::string> entries = entriesOf(archive);
    std::string* times = nullptr;
    for (auto& [name, data] : entries)
        if (name.size() > 7 && name.substr(name.size() - 7) == ".x.time") times = &data;
    ASSERT_NE(times, nullptr);
    ASSERT_GT(times->size(), std::size_t{2} << 20);
    (*times)[times->size() * 3 / 4] = static_cast<char>((*times)[times->size() * 3 / 4] ^ 0x10);
    ZipBuilder zip;
    for (const auto& [name, data] : entries) zip.file(name, data);
    const std::string damaged = dir.file("damaged.q3d");
    writeBytes(damaged, zip.bytes());
    for (const int threads : {1, 0}) {
        SCOPED_TRACE(threads);
        Sink told;
        quillet_options d = optionsFor(told, 0.25, 0);
        d.threads = threads;
        const std::string out = dir.file("damaged.las");
        EXPECT_NE(quillet_decompress_file(damaged.c_str(), out.c_str(), &d), QUILLET_OK);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(told.text.find(".x.time is damaged: its checksum does not match"), std::string::npos)
            << told.text;
    }
}

// ---- what stays as it was --------------------------------------------------

TEST(KeptAttributes, WithoutKeepTheArchiveAndTheExportsStayAsTheyWere) {
    TempDir dir;
    const std::string input = dir.file("cases.las");
    writeCases(input);
    std::string kept;
    (void)roundTrip(dir, input, 1.0, QUILLET_KEEP_ALL, &kept, false);
    // The exports read an archive with attributes as the geometry alone,
    // without naming its extra entries among foreign ones.
    Outlets outlets;
    const std::string plainOut = dir.file("plain.las"), keptOut = dir.file("kept.las");
    const std::string plain = dir.file("plain.q3d");
    ASSERT_EQ(QZ_Compress(input, plain, 1.0, "", "", 0, 1), QZ_OK);
    ASSERT_EQ(QZ_Decompress(plain, plainOut, "", 0, 1), QZ_OK);
    ASSERT_EQ(QZ_Decompress(kept, keptOut, "", 0, 1), QZ_OK);
    EXPECT_EQ(readBytes(plainOut), readBytes(keptOut));
    EXPECT_EQ(outlets.allMessages().find("Skipped"), std::string::npos) << outlets.allMessages();
    const Las l = parse(readBytes(keptOut));
    EXPECT_EQ(l.format, 0);
    // Without keep the C API writes the geometry alone: the same entries.
    Sink sink;
    const quillet_options o = optionsFor(sink, 1.0, 0, false);
    const std::string bare = dir.file("bare.q3d");
    ASSERT_EQ(quillet_compress_file(input.c_str(), bare.c_str(), &o), QUILLET_OK);
    std::size_t extras = 0;
    for (const auto& [name, data] : entriesOf(bare)) extras += name.find(".x.") != std::string::npos;
    EXPECT_EQ(extras, 0u);
    EXPECT_EQ(entriesOf(bare).size(), entriesOf(plain).size());
}

// ---- real samples ----------------------------------------------------------

// At a resolution fine enough for one point a sub-cell, every point keeps its
// own values: each output record is matched to the input record nearest it.
struct SampleCase {
    const char* file;
    double resolution;
    int format;
    int version;  // 10 * major + minor
    int extraBytes;
};

TEST(KeptAttributes, SamplesKeepEveryPointsValues) {
    QZ_REQUIRE_SAMPLES();
    const SampleCase cases[] = {
        {"simple.las", 0.5, 3, 12, 0},
        {"extrabytes.las", 0.5, 3, 12, 27},
        {"1_4_w_evlr.las", 0.2, 6, 14, 0},
        {"autzen_geo_proj.las", 0.5, 1, 12, 0},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::vector<std::uint8_t> inBytes = readBytes(samplePath(c.file));
        const Las in = parse(inBytes);
        const std::vector<std::uint8_t> outBytes =
            roundTrip(dir, samplePath(c.file), c.resolution, QUILLET_KEEP_ALL);
        const Las out = parse(outBytes);
        EXPECT_EQ(out.format, c.format);
        // The coordinate system comes back beside the attributes: every
        // projection record of the input is a record of the output, and the
        // records end the file (none of these samples has a coordinate system
        // in an EVLR).
        for (const auto& id : in.vlrIds) {
            if (id.first == "LASF_Projection") {
                EXPECT_NE(std::find(out.vlrIds.begin(), out.vlrIds.end(), id), out.vlrIds.end()) << id.second;
            }
        }
        if (c.version == 14 && outBytes.size() >= 375) {
            EXPECT_EQ(get<std::uint32_t>(outBytes, 243), 0u);
        }
        EXPECT_EQ(out.offset + out.count * static_cast<std::uint64_t>(out.recordLength), outBytes.size());
        EXPECT_EQ(out.major * 10 + out.minor, c.version);
        EXPECT_EQ(out.recordLength, in.recordLength);
        ASSERT_FALSE(out.records.empty());
        if (c.extraBytes > 0) {
            EXPECT_TRUE(out.hasExtraBytesRecord);
            EXPECT_EQ(out.extraBytesRecord, in.extraBytesRecord);
        }
        // Input records by their sub-cell at the resolution.
        std::map<std::tuple<long, long, long>, std::vector<std::size_t>> byCell;
        const auto cellOf = [&](const Fields& f) {
            return std::make_tuple(std::lround(f.x / c.resolution), std::lround(f.y / c.resolution),
                                   std::lround(f.z / c.resolution));
        };
        for (std::size_t i = 0; i < in.records.size(); ++i)
            byCell[cellOf(fields(in, in.records[i]))].push_back(i);
        std::size_t matched = 0;
        for (const auto& record : out.records) {
            const Fields f = fields(out, record);
            // The nearest input record within the bound, searched among the neighbouring cells.
            const auto [cx, cy, cz] = cellOf(f);
            double best = 1e300;
            std::size_t at = 0;
            for (long dx = -1; dx <= 1; ++dx)
                for (long dy = -1; dy <= 1; ++dy)
                    for (long dz = -1; dz <= 1; ++dz) {
                        const auto it = byCell.find({cx + dx, cy + dy, cz + dz});
                        if (it == byCell.end()) continue;
                        for (std::size_t i : it->second) {
                            const Fields g = fields(in, in.records[i]);
                            const double d =
                                std::max({std::fabs(g.x - f.x), std::fabs(g.y - f.y), std::fabs(g.z - f.z)});
                            if (d < best) best = d, at = i;
                        }
                    }
            ASSERT_LE(best, c.resolution);
            const std::vector<std::uint8_t>& original = in.records[at];
            const std::size_t a = byCell[cellOf(fields(in, original))].size();
            if (a != 1) continue;  // several points share the cell: aggregated
            // Everything past the coordinates comes back as it was.
            EXPECT_TRUE(std::equal(record.begin() + 12, record.end(), original.begin() + 12))
                << "record " << matched;
            ++matched;
        }
        EXPECT_GT(matched, out.records.size() * 9 / 10);
    }
}

}  // namespace
}  // namespace quillet::test
