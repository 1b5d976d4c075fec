#include "io/output_writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "io/point_cloud.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Three arrays holding the given coordinates, each relative to its offset.
struct Arrays {
    DoubleArray1Doffset x, y, z;
    Arrays(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
           double ox = 0, double oy = 0, double oz = 0) {
        x.resize(static_cast<long>(xs.size()));
        y.resize(static_cast<long>(ys.size()));
        z.resize(static_cast<long>(zs.size()));
        x.setOffset(ox);
        y.setOffset(oy);
        z.setOffset(oz);
        for (std::size_t i = 0; i < xs.size(); ++i) x.setVal(static_cast<long>(i), xs[i]);
        for (std::size_t i = 0; i < ys.size(); ++i) y.setVal(static_cast<long>(i), ys[i]);
        for (std::size_t i = 0; i < zs.size(); ++i) z.setVal(static_cast<long>(i), zs[i]);
    }
    int count() const { return static_cast<int>(x.getSize()); }
};

// ---- LAS -------------------------------------------------------------------

TEST(WriteLasPointCloud, WritesTheLibrarysHeaderAndTruncatedCentimetres) {
    TempDir dir;
    // Coordinates as held in memory: element plus offset.
    Arrays a({0.29, -1.239, 5.0}, {100.25, 100.5, 101.0}, {-0.5, 0.0, 7.75}, 0.0, 100.0, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, a.count(), dir.file("o.las")), 0);
    EXPECT_EQ(outlets.err(), "");
    EXPECT_EQ(outlets.out(), "");
    const std::vector<std::uint8_t> bytes = readBytes(dir.file("o.las"));
    ASSERT_EQ(bytes.size(), 227u + 3 * 20);
    const ParsedLas p = parseLas(bytes);
    EXPECT_EQ(p.signature, "LASF");
    EXPECT_EQ(p.version_major, 1);
    EXPECT_EQ(p.version_minor, 2);
    EXPECT_EQ(p.generating_software, "Quillet Systems, Corvane - Point");
    EXPECT_EQ(p.system_identifier, std::string(32, '\0'));
    EXPECT_EQ(p.header_size, 227);
    EXPECT_EQ(p.offset_to_point_data, 227u);
    EXPECT_EQ(p.vlr_count, 0u);
    EXPECT_EQ(p.format, 0);
    EXPECT_EQ(p.record_length, 20);
    EXPECT_EQ(p.point_count, 3u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.by_return[i], 0u);
    for (int k = 4; k < 24; ++k) EXPECT_EQ(p.raw_header[k], 0) << k;   // ids and GUID
    for (int k = 90; k < 94; ++k) EXPECT_EQ(p.raw_header[k], 0) << k;  // creation date
    for (int ax = 0; ax < 3; ++ax) {
        EXPECT_EQ(p.scale[ax], 0.01);
        EXPECT_EQ(p.offset[ax], 0.0);
    }
    // The bounds of the coordinates in memory, not of the truncated values.
    EXPECT_EQ(p.min[0], static_cast<double>(static_cast<float>(-1.239)));
    EXPECT_EQ(p.max[0], 5.0);
    EXPECT_EQ(p.min[1], 100.25);
    EXPECT_EQ(p.max[1], 101.0);
    EXPECT_EQ(p.min[2], -0.5);
    EXPECT_EQ(p.max[2], 7.75);
    ASSERT_EQ(p.records.size(), 3u);
    const double x0 = static_cast<double>(static_cast<float>(0.29));
    EXPECT_EQ(p.records[0].X, static_cast<std::int32_t>(x0 / 0.01));
    EXPECT_EQ(p.records[1].X, -123);
    EXPECT_EQ(p.records[2].X, 500);
    EXPECT_EQ(p.records[0].Y, 10025);
    EXPECT_EQ(p.records[2].Z, 775);
    EXPECT_EQ(p.records[0].Z, -50);
    for (const LasRecord& r : p.records) {
        EXPECT_EQ(r.intensity, 0);
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(r.classification, 0);
        EXPECT_EQ(r.scan_angle, 0);
        EXPECT_EQ(r.user_data, 0);
        EXPECT_EQ(r.source_id, 0);
    }
}

TEST(WriteLasPointCloud, TruncatesTowardZeroInDoublePrecision) {
    TempDir dir;
    // 0.29 / 0.01 lies just below 29: the offset holds the value exactly.
    Arrays a({0.29}, {-1.239}, {0.0}, 0.29, -1.239, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 1, dir.file("t.las")), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("t.las")));
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].X, 28);
    EXPECT_EQ(p.records[0].Y, -123);
}

// An axis whose centimetres would not fit into int32 gets a whole-number
// offset; the other axes keep offset 0. The loader gets every point back.
TEST(WriteLasPointCloud, MovesTheOffsetOfAnAxisThatWouldWrap) {
    TempDir dir;
    const double base = 3.0e7 + 0.75;  // 3e9 centimetres do not fit into int32
    Arrays a({base, base + 1.5, base + 3.25}, {10.0, 8.0, 14.0}, {1.0, 2.0, 3.0}, base, 10.0, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 3, dir.file("big.las")), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("big.las")));
    EXPECT_EQ(p.offset[0], 3.0e7);
    EXPECT_EQ(p.offset[1], 0.0);
    EXPECT_EQ(p.offset[2], 0.0);
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(p.records[0].X, static_cast<std::int32_t>(0.75 / 0.01));
    EXPECT_EQ(p.records[2].X, 400);
    EXPECT_EQ(p.records[1].Y, 800);
    EXPECT_EQ(p.min[0], base);  // the bounds stay the coordinates'

    Arrays back({}, {}, {});
    double b[6];
    ASSERT_EQ(io::readLasPointCloud(back.x, back.y, back.z, b[0], b[1], b[2], b[3], b[4], b[5], dir.file("big.las")),
              0);
    ASSERT_EQ(back.x.getSize(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back.x.getVal(i), a.x.getVal(i), 0.01);
        EXPECT_NEAR(back.y.getVal(i), a.y.getVal(i), 0.01);
    }
}

TEST(WriteLasPointCloud, RoundTripsThroughTheLoaderWithinACentimetre) {
    TempDir dir;
    std::vector<double> xs, ys, zs;
    for (int i = 0; i < 1000; ++i) {
        xs.push_back(636000.0 + i * 1.37);
        ys.push_back(848900.0 - i * 0.731);
        zs.push_back(400.0 + (i % 97) * 0.113);
    }
    Arrays a(xs, ys, zs, 636000.0, 848000.0, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 1000, dir.file("r.las")), 0);
    Arrays back({}, {}, {});
    double b[6];
    ASSERT_EQ(io::readLasPointCloud(back.x, back.y, back.z, b[0], b[1], b[2], b[3], b[4], b[5], dir.file("r.las")),
              0);
    ASSERT_EQ(back.x.getSize(), 1000);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_NEAR(back.x.getVal(i), a.x.getVal(i), 0.0101);
        EXPECT_NEAR(back.y.getVal(i), a.y.getVal(i), 0.0101);
        EXPECT_NEAR(back.z.getVal(i), a.z.getVal(i), 0.0101);
    }
    EXPECT_EQ(outlets.err(), "");
}

TEST(WriteLasPointCloud, WritesAnEmptyCloudWithTheOffsetsAsBounds) {
    TempDir dir;
    // Arrays with room for points, all elements 0, and arrays without storage.
    Arrays room(std::vector<double>(10, 5.0), std::vector<double>(10, 6.0), std::vector<double>(10, 0.0), 5.0, 6.0,
                0.0);
    Arrays none({}, {}, {}, 1.0, 2.0, 3.0);
    for (Arrays* a : {&room, &none}) {
        Outlets outlets;
        ASSERT_EQ(io::writeLasPointCloud(a->x, a->y, a->z, 0, dir.file("e.las")), 0);
        const ParsedLas p = parseLas(readBytes(dir.file("e.las")));
        EXPECT_EQ(readBytes(dir.file("e.las")).size(), 227u);
        EXPECT_EQ(p.point_count, 0u);
        EXPECT_EQ(p.min[0], a->x.getOffset());
        EXPECT_EQ(p.max[1], a->y.getOffset());
        EXPECT_EQ(p.max[2], a->z.getOffset());
        EXPECT_EQ(outlets.err(), "");
    }
}

// ---- failures of all three writers --------------------------------------------

TEST(OutputWriters, ReportFilesThatCannotBeCreatedOrWritten) {
    TempDir dir;
    Arrays a({1, 2}, {3, 4}, {5, 6});
    const std::string missing = dir.file("no/such/folder/out");
    struct Case {
        std::string path;
        std::string out;
    };
    std::vector<Case> cases = {{missing, missing + " failed to open\n"}};
    if (fs::exists("/dev/full")) cases.push_back({"/dev/full", "/dev/full failed to write\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outlets outlets;
        EXPECT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 2, c.path), 1);
        EXPECT_EQ(outlets.out(), c.out);
        outlets.clear();
        EXPECT_FALSE(io::writeXyzBinaryPointCloud(c.path, a.x, a.y, a.z, 2));
        EXPECT_EQ(outlets.out(), c.out);
        outlets.clear();
        EXPECT_FALSE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 2, c.path));
        EXPECT_EQ(outlets.out(), c.out);
    }
    EXPECT_FALSE(fs::exists(dir.file("no")));
}

TEST(OutputWriters, WriteNoMorePointsThanTheArraysHold) {
    TempDir dir;
    Arrays a({1, 2}, {3, 4, 5}, {6, 7});
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 50, dir.file("c.las")), 0);
    EXPECT_EQ(parseLas(readBytes(dir.file("c.las"))).point_count, 2u);
    ASSERT_TRUE(io::writeXyzBinaryPointCloud(dir.file("c.xyz"), a.x, a.y, a.z, 50));
    EXPECT_EQ(readBytes(dir.file("c.xyz")).size(), 4u + 2 * 24);
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, -3, dir.file("c.txt")));
    EXPECT_EQ(readText(dir.file("c.txt")), "");
}

// ---- XYZ binary and ASCII ------------------------------------------------------

TEST(WriteXyzBinaryPointCloud, WritesCountThenXYZ) {
    TempDir dir;
    Arrays a({1.5}, {2.5}, {3.5});
    Outlets outlets;
    ASSERT_TRUE(io::writeXyzBinaryPointCloud(dir.file("p.xyz"), a.x, a.y, a.z, 1));
    std::vector<std::uint8_t> expected(28);
    const std::int32_t one = 1;
    const double v[3] = {1.5, 2.5, 3.5};
    std::memcpy(expected.data(), &one, 4);
    std::memcpy(expected.data() + 4, v, 24);
    EXPECT_EQ(readBytes(dir.file("p.xyz")), expected);

    ASSERT_TRUE(io::writeXyzBinaryPointCloud(dir.file("z.xyz"), a.x, a.y, a.z, 0));
    EXPECT_EQ(readBytes(dir.file("z.xyz")), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // Loaded back, y and z change places (the input order is x, z, y).
    Arrays back({}, {}, {});
    double b[6];
    ASSERT_EQ(io::readXyzBinaryPointCloud(back.x, back.y, back.z, b[0], b[1], b[2], b[3], b[4], b[5],
                                          dir.file("p.xyz")),
              0);
    EXPECT_EQ(back.y.getVal(0), 3.5);
    EXPECT_EQ(back.z.getVal(0), 2.5);
}

TEST(WriteXyzAsciiPointCloud, WritesGeneralNotationWithThreeDigitExponents) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{1.5, "1.5"},           {123.45, "123.45"},       {123456.78, "123457"},
                          {1234567.5, "1.23457e+006"}, {-9876543.0, "-9.87654e+006"}, {0.0, "0"},
                          {0.00001, "1e-005"},     {2.5e-120, "2.5e-120"},   {1e300, "1e+300"},
                          {100000.0, "100000"},    {1000000.0, "1e+006"}};
    for (const Case& c : cases) {
        char out[32];
        const int n = io::formatXyzNumber(c.value, out);
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    }

    TempDir dir;
    Arrays a({1.5, 654321.0}, {2.5, 4000000.0}, {3.5, 123.45}, 0.0, 0.0, 100.0);
    Outlets outlets;
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 2, dir.file("p.txt")));
    EXPECT_EQ(readText(dir.file("p.txt")), "1.5  2.5  3.5\r\n654321  4e+006  123.45\r\n");
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 0, dir.file("e.txt")));
    EXPECT_EQ(readBytes(dir.file("e.txt")).size(), 0u);
}

TEST(ComputePointCloudBounds, StartsFromElementZero) {
    Arrays a({3, -1, 7}, {20, 20, 20}, {5, 5, 9}, 0, 20, 0);
    double b[6];
    io::computePointCloudBounds(a.x, a.y, a.z, 3, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[0], -1);
    EXPECT_EQ(b[1], 7);
    EXPECT_EQ(b[2], 20);
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(b[4], 5);
    EXPECT_EQ(b[5], 9);
    io::computePointCloudBounds(a.x, a.y, a.z, 2, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[1], 3);  // only the first count points
    io::computePointCloudBounds(a.x, a.y, a.z, 0, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 3);
}

}  // namespace
}  // namespace quillet::test
