/*
 * Writes small clouds with the LAS, binary XYZ and ASCII XYZ writers and checks the files as raw
 * bytes, as parsed records or by loading them again. Coordinates go into an Arrays, which keeps
 * them as floats relative to an offset per axis, so an expected value can differ from its literal
 * by a float's rounding. In LAS a coordinate becomes the int32 nearest to (coordinate - file
 * offset) / scale. The LAS cases follow how the scale comes from the resolution and how offset or
 * scale gives way when those steps would not fit. Outlets captures what the writers print, which
 * is part of what is checked.
 */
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
    // Takes full coordinates, not elements. The three lists may differ in length, and an empty one
    // leaves its array without elements.
    Arrays(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
           double ox = 0, double oy = 0, double oz = 0) {
        x.resize(static_cast<long>(xs.size()));
        y.resize(static_cast<long>(ys.size()));
        z.resize(static_cast<long>(zs.size()));
        // The offsets must be set before the values, since setVal stores a coordinate relative to
        // the offset in force: 512010.5 with offset 512000 is held as 10.5.
        x.setOffset(ox);
        y.setOffset(oy);
        z.setOffset(oz);
        for (std::size_t i = 0; i < xs.size(); ++i) x.setVal(static_cast<long>(i), xs[i]);
        for (std::size_t i = 0; i < ys.size(); ++i) y.setVal(static_cast<long>(i), ys[i]);
        for (std::size_t i = 0; i < zs.size(); ++i) z.setVal(static_cast<long>(i), zs[i]);
    }
    // The length of x alone; tests with arrays of unequal length pass their count themselves.
    int count() const { return static_cast<int>(x.getSize()); }
};

// ---- LAS -------------------------------------------------------------------

TEST(WriteLasPointCloud, WritesTheLibrarysHeaderAndRoundedCentimetres) {
    TempDir dir;
    // Coordinates as held in memory: element plus offset.
    Arrays a({0.29, -1.239, 5.0}, {100.25, 100.5, 101.0}, {-0.5, 0.0, 7.75}, 0.0, 100.0, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, a.count(), dir.file("o.las")), 0);
    EXPECT_EQ(outlets.err(), "");
    EXPECT_EQ(outlets.out(), "");
    const std::vector<std::uint8_t> bytes = readBytes(dir.file("o.las"));
    // A header of 227 bytes without VLRs, then three format 0 records of 20 bytes: 287 in all.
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
    // The records carry flags 0 and with it return number 0, so none of them counts towards
    // returns 1 to 5.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.by_return[i], 0u);
    for (int k = 4; k < 24; ++k) EXPECT_EQ(p.raw_header[k], 0) << k;   // ids and GUID
    for (int k = 90; k < 94; ++k) EXPECT_EQ(p.raw_header[k], 0) << k;  // creation date
    for (int ax = 0; ax < 3; ++ax) {
        EXPECT_EQ(p.scale[ax], 0.01);
        // The offset in the file is not that of the arrays: y is held relative to 100 and still
        // gets 0, because its centimetres fit into int32 as they are.
        EXPECT_EQ(p.offset[ax], 0.0);
    }
    // The bounds of the coordinates in memory, not of the rounded values.
    EXPECT_EQ(p.min[0], static_cast<double>(static_cast<float>(-1.239)));
    EXPECT_EQ(p.max[0], 5.0);
    EXPECT_EQ(p.min[1], 100.25);
    EXPECT_EQ(p.max[1], 101.0);
    EXPECT_EQ(p.min[2], -0.5);
    EXPECT_EQ(p.max[2], 7.75);
    ASSERT_EQ(p.records.size(), 3u);
    // The value the writer sees: the float nearest 0.29 lies slightly below it, so the quotient is
    // about 28.999999. Rounding gives 29 where truncation would give 28.
    const double x0 = static_cast<double>(static_cast<float>(0.29));
    EXPECT_EQ(p.records[0].X, static_cast<std::int32_t>(std::round(x0 / 0.01)));
    EXPECT_EQ(p.records[0].X, 29);
    EXPECT_EQ(p.records[1].X, -124);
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

// The nearest step, not the truncated quotient. 0.29 / 0.01
// lies just below 29 and is written as 29; -1.239 as -124; halves go away
// from zero.
TEST(WriteLasPointCloud, RoundsToTheNearestStep) {
    TempDir dir;
    // The offsets hold the values exactly.
    Arrays a({0.29}, {-1.239}, {0.0}, 0.29, -1.239, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 1, dir.file("t.las")), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("t.las")));
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].X, 29);
    EXPECT_EQ(p.records[0].Y, -124);
    // 0.125 is exact in a float, which makes the quotient a true half and the direction of
    // rounding visible on both sides of zero.
    Arrays h({0.125}, {-0.125}, {2.0});
    ASSERT_EQ(io::writeLasPointCloud(h.x, h.y, h.z, 1, dir.file("h.las")), 0);
    const ParsedLas q = parseLas(readBytes(dir.file("h.las")));
    ASSERT_EQ(q.records.size(), 1u);
    EXPECT_EQ(q.records[0].X, 13);   // 0.125 / 0.01 = 12.5
    EXPECT_EQ(q.records[0].Y, -13);  // -12.5
}

// The scale follows the resolution, 0.01 for r >= 0.1 and
// else the largest power of ten at most r / 10.
TEST(OutputStep, FollowsTheResolution) {
    struct Case {
        double r, scale;
        int decimals;
    };
    // For 0.0999, r / 10 is 0.00999 and the largest power of ten below it is 0.001; for 0.01 it is
    // 0.001 itself, so equality counts. Zero, negative and NaN resolutions fall back to 0.01.
    const Case cases[] = {{100.0, 0.01, 2},  {1.0, 0.01, 2},      {0.1, 0.01, 2},      {0.0999, 0.001, 3},
                          {0.05, 0.001, 3},  {0.01, 0.001, 3},    {0.0099, 0.0001, 4}, {0.004, 0.0001, 4},
                          {0.001, 0.0001, 4}, {0.0005, 1e-05, 5}, {0.000001, 1e-07, 7}, {0.0, 0.01, 2},
                          {-1.0, 0.01, 2},   {NAN, 0.01, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        const io::OutputStep s = io::outputStep(c.r);
        // An exact comparison: the scale must be the very double of the literal, and a power of
        // ten built up by repeated multiplication could miss it in the last bit.
        EXPECT_EQ(s.scale, c.scale);
        EXPECT_EQ(s.decimals, c.decimals);
    }
}

TEST(WriteLasPointCloud, UsesTheScaleOfTheResolutionAndSaysSo) {
    TempDir dir;
    // UTM northings: at 0.0001 they need the floor of the minimum as offset.
    Arrays a({512000.12345, 512010.5}, {5403041.71234, 5403000.0}, {901.23456, 900.0}, 512000.0, 5403000.0, 0.0);
    Outlets outlets;
    double scales[3] = {0, 0, 0};
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 2, dir.file("f.las"), 0.001, scales), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("f.las")));
    for (int ax = 0; ax < 3; ++ax) {
        EXPECT_EQ(p.scale[ax], 0.0001);
        EXPECT_EQ(scales[ax], 0.0001);
    }
    EXPECT_EQ(p.offset[0], 512000.0);
    EXPECT_EQ(p.offset[1], 5403000.0);
    EXPECT_EQ(p.offset[2], 0.0);
    ASSERT_EQ(p.records.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const double got[3] = {p.records[i].X * p.scale[0] + p.offset[0], p.records[i].Y * p.scale[1] + p.offset[1],
                               p.records[i].Z * p.scale[2] + p.offset[2]};
        const DoubleArray1Doffset* want[3] = {&a.x, &a.y, &a.z};
        // Half a step, plus a little for the double arithmetic. The comparison is with getVal,
        // what the arrays hold, not with the literals, whose last digits the floats may already
        // have lost.
        for (int ax = 0; ax < 3; ++ax) EXPECT_LE(std::fabs(got[ax] - want[ax]->getVal(i)), 0.00005 + 1e-9);
    }
    // At r >= 0.1 the standard header: scale 0.01, offset 0 while the values fit.
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 2, dir.file("c.las"), 0.1, scales), 0);
    const ParsedLas c = parseLas(readBytes(dir.file("c.las")));
    for (int ax = 0; ax < 3; ++ax) {
        EXPECT_EQ(c.scale[ax], 0.01);
        EXPECT_EQ(c.offset[ax], 0.0);
    }
}

// A cloud too wide for int32 steps even from the floor of its minimum gets a
// coarser scale on that axis, never wrapped values.
TEST(WriteLasPointCloud, CoarsensTheScaleOfAnAxisTooWideForInt32) {
    TempDir dir;
    Arrays a({0.0, 300000.0}, {0.0, 1.0}, {0.0, 1.0});
    Outlets outlets;
    double scales[3] = {0, 0, 0};
    // The resolution asks for 1e-06. On x the scale grows by powers of ten until 300000 fits:
    // 3e11, 3e10 and 3e9 steps are too many, 3e8 at 0.001 are not. The y axis needs only 1e6 steps
    // and keeps the fine scale, so `scales` has to be reported per axis.
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 2, dir.file("w.las"), 0.00001, scales), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("w.las")));
    EXPECT_EQ(p.scale[0], 0.001);  // 3e5 / 1e-4 = 3e9 does not fit, 3e5 / 1e-3 does
    EXPECT_EQ(p.scale[1], 0.000001);
    EXPECT_EQ(scales[0], 0.001);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[1].X, 300000000);
}

// An axis whose centimetres would not fit into int32 gets a whole-number
// offset; the other axes keep offset 0. The loader gets every point back.
TEST(WriteLasPointCloud, MovesTheOffsetOfAnAxisThatWouldWrap) {
    TempDir dir;
    const double base = 3.0e7 + 0.75;  // 3e9 centimetres do not fit into int32
    // The array offset is the base itself, so the elements are 0, 1.5 and 3.25, all exact in a
    // float, and the file's values can be predicted to the unit.
    Arrays a({base, base + 1.5, base + 3.25}, {10.0, 8.0, 14.0}, {1.0, 2.0, 3.0}, base, 10.0, 0.0);
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 3, dir.file("big.las")), 0);
    const ParsedLas p = parseLas(readBytes(dir.file("big.las")));
    // The floor of the minimum 30000000.75. The steps then count from there: 0.75 gives 75, and
    // 0.75 + 3.25 = 4 gives 400.
    EXPECT_EQ(p.offset[0], 3.0e7);
    EXPECT_EQ(p.offset[1], 0.0);
    EXPECT_EQ(p.offset[2], 0.0);
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(p.records[0].X, 75);
    EXPECT_EQ(p.records[2].X, 400);
    EXPECT_EQ(p.records[1].Y, 800);
    EXPECT_EQ(p.min[0], base);  // the bounds stay the coordinates'

    // Starts without elements, so the size and the values checked below come from the loader.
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
        // Writing rounds by at most 0.005, and a float element up to about 1369 from its offset by
        // at most 2^-14, some 0.00006. The tolerance leaves room for both and for the float
        // rounding on loading.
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
        // Still a complete LAS file: the header alone, with no records behind it.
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
    // This Linux device opens normally and refuses the data with "no space left". For so few bytes
    // a buffered write may fail only when it is flushed or closed, so a writer has to look at
    // those results too. The row is added only where the device exists.
    if (fs::exists("/dev/full")) cases.push_back({"/dev/full", "/dev/full failed to write\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outlets outlets;
        // The LAS writer reports failure as 1 and the two XYZ writers as false, so the same kind
        // of test on the result would mean opposite things.
        EXPECT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 2, c.path), 1);
        EXPECT_EQ(outlets.out(), c.out);
        // Each message is compared as a whole, so the one before has to be cleared first.
        outlets.clear();
        EXPECT_FALSE(io::writeXyzBinaryPointCloud(c.path, a.x, a.y, a.z, 2));
        EXPECT_EQ(outlets.out(), c.out);
        outlets.clear();
        EXPECT_FALSE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 2, c.path));
        EXPECT_EQ(outlets.out(), c.out);
    }
    // The writers must not create missing folders on the way to the file.
    EXPECT_FALSE(fs::exists(dir.file("no")));
}

TEST(OutputWriters, WriteNoMorePointsThanTheArraysHold) {
    TempDir dir;
    // Lengths 2, 3 and 2: the count of 50 has to be cut to the shortest array, or elements past
    // the end would be read.
    Arrays a({1, 2}, {3, 4, 5}, {6, 7});
    Outlets outlets;
    ASSERT_EQ(io::writeLasPointCloud(a.x, a.y, a.z, 50, dir.file("c.las")), 0);
    EXPECT_EQ(parseLas(readBytes(dir.file("c.las"))).point_count, 2u);
    ASSERT_TRUE(io::writeXyzBinaryPointCloud(dir.file("c.xyz"), a.x, a.y, a.z, 50));
    EXPECT_EQ(readBytes(dir.file("c.xyz")).size(), 4u + 2 * 24);
    // A negative count is treated as 0 and still succeeds with an empty file.
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, -3, dir.file("c.txt")));
    EXPECT_EQ(readText(dir.file("c.txt")), "");
}

// ---- XYZ binary and ASCII ------------------------------------------------------

TEST(WriteXyzBinaryPointCloud, WritesCountThenXYZ) {
    TempDir dir;
    Arrays a({1.5}, {2.5}, {3.5});
    Outlets outlets;
    ASSERT_TRUE(io::writeXyzBinaryPointCloud(dir.file("p.xyz"), a.x, a.y, a.z, 1));
    // A 4-byte count and three doubles of 8 bytes, packed without a gap.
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

// Fixed notation with the decimals of the output's step,
// rounded to the nearest, so that a UTM northing keeps its decimals.
TEST(WriteXyzAsciiPointCloud, WritesFixedNotationWithTheDecimalsOfTheStep) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // -0.001 rounds to zero and must lose its sign, while -0.006 keeps it as -0.01. 0.125 is an
    // exact half, 12.5 hundredths, and goes away from zero to 0.13. A null text marks the value
    // too large to be held as a whole number of hundredths in a 64-bit integer, so printf's text
    // is the expected one.
    const Case cases[] = {{1.5, 2, "1.50"},
                          {123.45, 2, "123.45"},
                          {123456.78, 2, "123456.78"},
                          {5403041.7, 2, "5403041.70"},
                          {-9876543.0, 2, "-9876543.00"},
                          {0.0, 2, "0.00"},
                          {-0.001, 2, "0.00"},
                          {-0.006, 2, "-0.01"},
                          {0.29, 2, "0.29"},
                          {0.125, 2, "0.13"},
                          {-1.239, 3, "-1.239"},
                          {0.00001, 4, "0.0000"},
                          {0.00005, 4, "0.0001"},
                          {5403041.71234, 4, "5403041.7123"},
                          {-123.0712345, 7, "-123.0712345"},
                          {7.0, 0, "7"},
                          {1e300, 2, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // 1e300 with two decimals takes 301 digits, the point, two decimals and the terminating
        // zero, so the room must be at least 305 characters to hold it whole.
        char out[io::kXyzNumberRoom];
        const int n = io::formatXyzNumber(c.value, c.decimals, out);
        if (c.text == nullptr) {
            char want[io::kXyzNumberRoom];
            std::snprintf(want, sizeof want, "%.2f", c.value);
            EXPECT_EQ(std::string(out), want);
            continue;
        }
        EXPECT_EQ(std::string(out), c.text);
        // The returned length leaves out the terminating zero.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    }

    TempDir dir;
    // 654321 and 4000000 lie below 2^24 = 16777216, so floats hold them exactly even with offset
    // 0.
    Arrays a({1.5, 654321.0}, {2.5, 4000000.0}, {3.5, 123.45}, 0.0, 0.0, 100.0);
    Outlets outlets;
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 2, dir.file("p.txt")));
    EXPECT_EQ(readText(dir.file("p.txt")), "1.50  2.50  3.50\r\n654321.00  4000000.00  123.45\r\n");
    // A resolution of 0.01 gives the step 0.001 and with it three decimals; without one the text
    // above has two.
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 2, dir.file("q.txt"), 0.01));
    EXPECT_EQ(readText(dir.file("q.txt")), "1.500  2.500  3.500\r\n654321.000  4000000.000  123.450\r\n");
    ASSERT_TRUE(io::writeXyzAsciiPointCloud(a.x, a.y, a.z, 0, dir.file("e.txt")));
    EXPECT_EQ(readBytes(dir.file("e.txt")).size(), 0u);
}

// The precision of the float arrays: one unit in the last place of a float
// at the largest distance from the offset (2^-7 for 100 km, in [2^16, 2^17)).
TEST(FloatRounding, IsOneUnitInTheLastPlaceAtTheLargestDistance) {
    // The largest distance on x is 600000 - 500000 = 100000, which lies in [2^16, 2^17); a float
    // has 23 fraction bits, so one unit is 2^-7 = 0.0078125. On y it is 0.5 = 2^-1, giving 2^-24.
    // The third x lies below the offset, so the distance has to be taken without its sign.
    Arrays a({500000.0, 600000.0, 499997.0}, {0.5, 0.25, 0.0}, {}, 500000.0, 0.0, 0.0);
    EXPECT_EQ(io::floatRounding(a.x, 3), std::ldexp(1.0, 16 - 23));
    EXPECT_EQ(io::floatRounding(a.y, 3), std::ldexp(1.0, -1 - 23));
    // No points, hence no element to measure, and the result is 0.
    EXPECT_EQ(io::floatRounding(a.z, 0), 0.0);
    EXPECT_EQ(io::floatRounding(a.x, 1), 0.0);  // element 0 is the offset itself
}

TEST(ComputePointCloudBounds, StartsFromElementZero) {
    Arrays a({3, -1, 7}, {20, 20, 20}, {5, 5, 9}, 0, 20, 0);
    double b[6];
    // The results come in pairs, minimum then maximum, for x, y and z. On z they must be 5 and 9:
    // a search starting from 0 instead of the first element would report a minimum of 0.
    io::computePointCloudBounds(a.x, a.y, a.z, 3, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[0], -1);
    EXPECT_EQ(b[1], 7);
    EXPECT_EQ(b[2], 20);
    EXPECT_EQ(b[3], 20);
    EXPECT_EQ(b[4], 5);
    EXPECT_EQ(b[5], 9);
    io::computePointCloudBounds(a.x, a.y, a.z, 2, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[1], 3);  // only the first count points
    // With a count of 0 and elements present, both bounds are element 0, here x = 3.
    io::computePointCloudBounds(a.x, a.y, a.z, 0, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 3);
}

}  // namespace
}  // namespace quillet::test
