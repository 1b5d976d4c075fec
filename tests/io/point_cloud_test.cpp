/*
 * Checks the LAS and XYZ binary point cloud readers against small made-up files and real samples.
 * A case puts its file in a temporary directory, loads it through Cloud and compares the arrays,
 * the bounds, the return code or the printed text with what the file's bytes call for. Outlets has
 * to exist before the load it watches, because out() and err() hold what was printed since. Stored
 * floats are relative to each array's offset, so data() shows a coordinate less the offset and
 * getVal() the full coordinate.
 */
#include "io/point_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

struct Cloud {
    DoubleArray1Doffset x, y, z;
    // The bounds start at -7 so that finding -7 after a refused load shows the reader did not
    // write them.
    double min_x = -7, max_x = -7, min_y = -7, max_y = -7, min_z = -7, max_z = -7;

    // Passes on the reader's code: the tests expect 0 for a load, 16 for a refused file and 1 when
    // memory runs out.
    int loadLas(const std::string& path) {
        return io::readLasPointCloud(x, y, z, min_x, max_x, min_y, max_y, min_z, max_z, path);
    }
    // Unlike the LAS reader, this one is expected to answer 1 for a file it refuses.
    int loadXyz(const std::string& path) {
        return io::readXyzBinaryPointCloud(x, y, z, min_x, max_x, min_y, max_y, min_z, max_z, path);
    }
};

// Lays out a 4-byte count and then 8-byte doubles, in the machine's own byte order. The count is
// written as given and not compared with the values, so a file can announce too many points or a
// negative number. A point takes three values: xyzFile(1, {1, 2, 3}) gives 4 + 24 = 28 bytes.
std::vector<std::uint8_t> xyzFile(std::int32_t count, const std::vector<double>& values) {
    std::vector<std::uint8_t> b(4 + 8 * values.size());
    std::memcpy(b.data(), &count, 4);
    // An empty vector's data() may be null, which memcpy does not accept even for 0 bytes.
    if (!values.empty()) std::memcpy(b.data() + 4, values.data(), 8 * values.size());
    return b;
}

// ---- LAS -------------------------------------------------------------------

TEST(ReadLasPointCloud, KeepsHeaderBoundsThatHoldThePoints) {
    TempDir dir;
    LasBuilder b;
    b.addCoordinates(10.00, 5, 1).addCoordinates(10.01, 6, 2).addCoordinates(10.02, 7, 3);
    b.bounds(10.0, 20.0, 4.0, 8.0, -1.0, 3.0).write(dir.file("a.las"));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadLas(dir.file("a.las")), 0);
    ASSERT_EQ(c.x.getSize(), 3);
    EXPECT_EQ(c.y.getSize(), 3);
    EXPECT_EQ(c.z.getSize(), 3);
    EXPECT_EQ(c.min_x, 10.0);
    EXPECT_EQ(c.max_x, 20.0);
    EXPECT_EQ(c.min_y, 4.0);
    EXPECT_EQ(c.max_y, 8.0);
    EXPECT_EQ(c.min_z, -1.0);
    EXPECT_EQ(c.max_z, 3.0);
    // The offsets of x and y come from the header's minima, not from the points: y gets 4.0
    // although its smallest point is 5. The z array stays at offset 0.
    EXPECT_EQ(c.x.getOffset(), 10.0);
    EXPECT_EQ(c.y.getOffset(), 4.0);
    EXPECT_EQ(c.z.getOffset(), 0.0);
    // Written as stored integer times scale, because 1001 * 0.01 need not equal the literal 10.01
    // in the last bit and the comparison below is exact.
    const double xs[3] = {1000 * 0.01, 1001 * 0.01, 1002 * 0.01};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.x.data()[i], static_cast<float>(xs[i] - 10.0));
        EXPECT_EQ(c.y.data()[i], static_cast<float>((500 + 100 * i) * 0.01 - 4.0));
        EXPECT_EQ(c.z.data()[i], static_cast<float>((100 + 100 * i) * 0.01));
    }
    EXPECT_EQ(outlets.err(), "");
    EXPECT_EQ(outlets.out(), "");
}

// Per axis: a header that misses points, is inverted or in other units gives
// way to the points' own extremes, and the offsets follow the minima.
TEST(ReadLasPointCloud, UsesThePointsExtremesWhereTheHeaderMissesPoints) {
    TempDir dir;
    LasBuilder b;
    b.scale(0.01, -0.5, 0.001).offset(1000, 0, 0);
    // As coordinates, x is 997, 1002 and 1000, y is -5, 2 and -1, and z is 0.005, 0.009 and 0.007.
    b.add(-300, 10, 5).add(200, -4, 9).add(0, 2, 7);
    // x: header in other units entirely; y: inverted; z: holds the points.
    b.bounds(1.0, 2.0, 50.0, -50.0, 0.0, 0.009).write(dir.file("wrong.las"));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadLas(dir.file("wrong.las")), 0);
    EXPECT_EQ(c.min_x, -300 * 0.01 + 1000);
    EXPECT_EQ(c.max_x, 200 * 0.01 + 1000);
    EXPECT_EQ(c.min_y, 10 * -0.5);  // a negative scale turns the extremes round
    EXPECT_EQ(c.max_y, -4 * -0.5);
    EXPECT_EQ(c.min_z, 0.0);
    EXPECT_EQ(c.max_z, 0.009);
    EXPECT_EQ(c.x.getOffset(), c.min_x);
    EXPECT_EQ(c.y.getOffset(), c.min_y);
    // Checked on the values as read back, since rounding to float must not push a point out of the
    // bounds.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(c.x.getVal(i), c.min_x);
        EXPECT_LE(c.x.getVal(i), c.max_x);
    }
    EXPECT_EQ(c.x.data()[0], 0.0f);
    EXPECT_EQ(c.x.getVal(1), 1002.0);
    EXPECT_EQ(c.y.getVal(0), -5.0);
    EXPECT_EQ(c.y.getVal(1), 2.0);
    // With offset 0 the float holds 0.009 only approximately. The x and y values above compare
    // exactly because their distances from the offset, such as 1002 - 997 = 5, fit a float.
    EXPECT_NEAR(c.z.getVal(1), 0.009, 1e-9);
}

TEST(ReadLasPointCloud, KeepsHeaderBoundsRoundedWithinHalfAScaleStep) {
    TempDir dir;
    LasBuilder b;
    b.add(100, 100, 100).add(200, 200, 200);  // 1.00 ... 2.00
    // The scale is 0.01, so half a step is 0.005. The header minimum 1.004 misses the point at
    // 1.00 by 0.004 and the maximum 1.996 misses 2.00 by as much, so both stay.
    b.bounds(1.004, 1.996, 1.0, 2.0, 1.0, 2.0).write(dir.file("r.las"));
    Cloud c;
    Outlets outlets;
    ASSERT_EQ(c.loadLas(dir.file("r.las")), 0);
    EXPECT_EQ(c.min_x, 1.004);
    EXPECT_EQ(c.max_x, 1.996);

    // Now the minimum misses by 0.006, more than half a step, and the point's own 1.0 takes its
    // place. The builder still holds the two records, so only the bounds differ.
    b.bounds(1.006, 2.0, 1.0, 2.0, 1.0, 2.0).write(dir.file("s.las"));
    Cloud d;
    ASSERT_EQ(d.loadLas(dir.file("s.las")), 0);
    EXPECT_EQ(d.min_x, 1.0);
    EXPECT_EQ(d.max_x, 2.0);
}

TEST(ReadLasPointCloud, LoadsAnEmptyCloudWithTheHeaderBounds) {
    TempDir dir;
    // Without points there are no extremes to compare, so the header's bounds stand and the x
    // offset still follows min_x.
    LasBuilder().bounds(1, 2, 3, 4, 5, 6).write(dir.file("e.las"));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadLas(dir.file("e.las")), 0);
    EXPECT_EQ(c.x.getSize(), 0);
    EXPECT_EQ(c.z.getSize(), 0);
    EXPECT_EQ(c.min_x, 1);
    EXPECT_EQ(c.max_z, 6);
    EXPECT_EQ(c.x.getOffset(), 1);
    EXPECT_EQ(outlets.err(), "WARNING: number of point records is 0\n");
}

TEST(ReadLasPointCloud, SizesTheArraysToThePointsOfACutFile) {
    TempDir dir;
    LasBuilder b;
    b.format(1);
    for (int i = 0; i < 12; ++i) b.add(i * 100, i * 200, i);
    // A format 1 record has 28 bytes, so the cut leaves nine whole records and 13 bytes of the
    // tenth, which must not become a point.
    b.truncate(227 + 9 * 28 + 13).write(dir.file("cut.las"));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadLas(dir.file("cut.las")), 0);
    ASSERT_EQ(c.x.getSize(), 9);
    EXPECT_EQ(c.y.getSize(), 9);
    EXPECT_EQ(c.z.getSize(), 9);
    EXPECT_EQ(c.x.getVal(8), 8.0);
    EXPECT_EQ(c.y.getVal(8), 16.0);
    EXPECT_FLOAT_EQ(static_cast<float>(c.z.getVal(8)), 0.08f);
    EXPECT_EQ(c.max_x, 11.0);  // the points read lie inside the header's bounds
    EXPECT_EQ(outlets.err(), "WARNING: end-of-file after 9 of 12 points\n");

    // A header that announces far more points than the file holds.
    LasBuilder huge;
    // The array sizes must follow the one record present. Trusting the count would ask for
    // 2000000000 elements per axis.
    huge.add(1, 2, 3).pointCount(2000000000u).write(dir.file("huge.las"));
    outlets.clear();
    Cloud h;
    ASSERT_EQ(h.loadLas(dir.file("huge.las")), 0);
    EXPECT_EQ(h.x.getSize(), 1);
    EXPECT_EQ(outlets.err(), "WARNING: end-of-file after 1 of 2000000000 points\n");
}

// A large file is read in pieces on the pool: the arrays, the bounds and the
// warnings are those of the one-thread read, for files of whole records, of
// records longer than their format, with padding before the points, and cut
// short inside a piece.
TEST(ReadLasPointCloud, ALargeFileReadInPiecesLoadsAsOnOneThread) {
    TempDir dir;
    // At 28 bytes a record this makes about 19.6 MB of points.
    const int n = 700000;
    struct Case {
        const char* name;
        // A 0 here leaves the builder's default: the format's own record length, or no padding.
        int recordLength, padding;
        long cutRecords;  // 0: whole
    };
    const Case cases[] = {{"whole", 0, 0, 0}, {"long records", 37, 0, 0}, {"padding", 0, 123, 0},
                          {"cut", 0, 0, 300001}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LasBuilder b;
        b.format(1);
        if (k.recordLength) b.recordLength(k.recordLength);
        if (k.padding) b.padding(k.padding);
        // The multipliers and moduli scatter the coordinates, so that a piece stored at the wrong
        // place shows in the comparison. The index has 64 bits because 699999 * 104729 is about
        // 7.3e10, too large for 32.
        for (std::int64_t i = 0; i < n; ++i)
            b.add(static_cast<std::int32_t>(i * 7919 % 100003 - 50000), static_cast<std::int32_t>(i * 104729 % 99991),
                  static_cast<std::int32_t>(i * 31 % 4001 - 2000));
        const int length = k.recordLength ? k.recordLength : 28;
        // The 5 extra bytes leave an incomplete record after the last whole one, so the warning
        // path runs too.
        if (k.cutRecords) b.truncate(static_cast<std::size_t>(227 + k.padding + k.cutRecords * length + 5));
        const std::string path = dir.file(std::string(k.name) + ".las");
        b.write(path);

        Cloud alone, pieces;
        std::string alone_err, pieces_err;
        {
            // The limit belongs to this block alone; it has to be gone before the second load, or
            // both loads would run on one thread.
            const core::WorkerLimit one(1);
            Outlets outlets;
            ASSERT_EQ(alone.loadLas(path), 0);
            alone_err = outlets.err();
        }
        {
            Outlets outlets;
            ASSERT_EQ(pieces.loadLas(path), 0);
            pieces_err = outlets.err();
        }
        EXPECT_EQ(pieces_err, alone_err);
        ASSERT_EQ(pieces.x.getSize(), k.cutRecords ? k.cutRecords : n);
        ASSERT_EQ(pieces.x.getSize(), alone.x.getSize());
        // Compares the floats bit by bit, 4 bytes each, so even a difference in the last place
        // fails. The sizes were asserted equal first, which keeps memcmp inside both arrays.
        EXPECT_EQ(std::memcmp(pieces.x.data(), alone.x.data(), 4 * static_cast<std::size_t>(pieces.x.getSize())), 0);
        EXPECT_EQ(std::memcmp(pieces.y.data(), alone.y.data(), 4 * static_cast<std::size_t>(pieces.y.getSize())), 0);
        EXPECT_EQ(std::memcmp(pieces.z.data(), alone.z.data(), 4 * static_cast<std::size_t>(pieces.z.getSize())), 0);
        EXPECT_EQ(pieces.x.getOffset(), alone.x.getOffset());
        EXPECT_EQ(pieces.y.getOffset(), alone.y.getOffset());
        const double mine[6] = {pieces.min_x, pieces.max_x, pieces.min_y, pieces.max_y, pieces.min_z, pieces.max_z};
        const double theirs[6] = {alone.min_x, alone.max_x, alone.min_y, alone.max_y, alone.min_z, alone.max_z};
        for (int a = 0; a < 6; ++a) EXPECT_EQ(mine[a], theirs[a]) << a;
    }
}

TEST(ReadLasPointCloud, ReadsLongRecordsAndLas14CountsInStep) {
    TempDir dir;
    LasBuilder b;
    // Format 0 needs 20 bytes, so each record carries 2 more, and a reader stepping by 20 would go
    // wrong from the second point. The legacy count is 0, so the 3 must come from the 64-bit
    // field. The points start at 375 + 40 = 415.
    b.recordLength(22).version(1, 4).headerSize(375).pointCount(0).pointCount64(3).padding(40);
    b.add(1, 10, 100).add(2, 20, 200).add(3, 30, 300).write(dir.file("long.las"));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadLas(dir.file("long.las")), 0);
    ASSERT_EQ(c.x.getSize(), 3);
    EXPECT_NEAR(c.x.getVal(2), 0.03, 1e-8);
    EXPECT_NEAR(c.y.getVal(2), 0.30, 1e-8);
    EXPECT_FLOAT_EQ(static_cast<float>(c.z.getVal(2)), 3.0f);
}

TEST(ReadLasPointCloud, RefusesFilesItCannotRead) {
    TempDir dir;
    LasBuilder().signature("LAZ!").add(1, 1, 1).write(dir.file("bad.las"));
    LasBuilder().signature(std::string("\x1b[2J", 4)).add(1, 1, 1).write(dir.file("escape.las"));
    // Byte 120 lies inside the by-return counts, which take bytes 111 to 130 of a LAS 1.2 header,
    // hence the field named in the expected message.
    LasBuilder().add(1, 1, 1).truncate(120).write(dir.file("short.las"));
    struct Case {
        std::string path;
        std::string err;
    };
    for (const Case& k :
         {Case{dir.file("missing.las"), "ERROR: file pointer is zero\n"},
          Case{dir.file("bad.las"), "ERROR: wrong file signature 'LAZ!'\n"},
          // Bytes a terminal would act on are shown, not sent.
          Case{dir.file("escape.las"), "ERROR: wrong file signature '\\x1B[2J'\n"},
          Case{dir.file("short.las"), "ERROR: reading header.number_of_points_by_return\n"}}) {
        Outlets outlets;
        Cloud c;
        // Two elements put in beforehand show below that a refused file leaves the array's size
        // alone.
        c.x.resize(2);
        EXPECT_EQ(c.loadLas(k.path), 16) << k.path;
        EXPECT_EQ(outlets.err(), k.err);
        EXPECT_EQ(c.x.getSize(), 2);
    }
    // One 20-byte record after the 227-byte header makes 247.
    EXPECT_EQ(test::readBytes(dir.file("bad.las")).size(), 247u);  // left as it was
}

// A header announcing more than the arrays can hold, in a file big enough
// for it (sparse, so it costs no disk): the loader reports and returns 1.
TEST(ReadLasPointCloud, ReturnsOneWithoutWaitingWhenMemoryRunsOut) {
    TempDir dir;
    const std::uint32_t count = (1u << 30) + 1;  // 4 bytes each: beyond 32-bit sizes
    const std::string path = dir.file("big.las");
    LasBuilder().add(1, 1, 1).pointCount(count).write(path);
    std::error_code ec;
    // The file must really have this size, because the arrays are sized by the points a file can
    // hold and a short file would never reach the failing allocation. The 64-bit factor keeps 20 *
    // count, about 2.1e10, from wrapping.
    std::filesystem::resize_file(path, 227 + std::uintmax_t{20} * count, ec);
    if (ec) GTEST_SKIP() << "no sparse file: " << ec.message();
    Outlets outlets;
    Cloud c;
    EXPECT_EQ(c.loadLas(path), 1);
    EXPECT_NE(outlets.out().find("Failed to allocate memory for point cloud(x-dim)\n"), std::string::npos)
        << outlets.out();
    EXPECT_EQ(outlets.out().find("paused"), std::string::npos);
}

// The real samples: the header's count and bounds, and every coordinate as
// X * scale + offset to float precision (checked against an independent parse).
TEST(ReadLasPointCloud, LoadsTheRealSamples) {
    QZ_REQUIRE_SAMPLES();
    for (const char* name : {"simple.las", "autzen_trim.las", "sample_c.las", "permutation_1.0_1.las",
                             "permutation_1.1_0.las", "permutation_1.1_1.las", "permutation_1.2_1.las",
                             "permutation_1.2_3.las", "no_points.las", "hextest.las", "vegetation_1_3.las"}) {
        SCOPED_TRACE(name);
        const std::string path = samplePath(name);
        const ParsedLas p = parseLas(readBytes(path));
        ASSERT_TRUE(p.ok);
        Outlets outlets;
        Cloud c;
        ASSERT_EQ(c.loadLas(path), 0);
        ASSERT_EQ(c.x.getSize(), static_cast<long>(p.point_count));
        // Together with the size check above, this keeps the index i valid in both the records and
        // the arrays.
        ASSERT_EQ(p.records.size(), p.point_count);
        // These samples have headers that hold their points, so the header's values are expected
        // back exactly.
        EXPECT_EQ(c.min_x, p.min[0]);
        EXPECT_EQ(c.max_x, p.max[0]);
        EXPECT_EQ(c.min_y, p.min[1]);
        EXPECT_EQ(c.max_y, p.max[1]);
        EXPECT_EQ(c.min_z, p.min[2]);
        EXPECT_EQ(c.max_z, p.max[2]);
        const DoubleArray1Doffset* arrays[3] = {&c.x, &c.y, &c.z};
        for (std::size_t i = 0; i < p.records.size(); ++i) {
            const std::int32_t raw[3] = {p.records[i].X, p.records[i].Y, p.records[i].Z};
            for (int a = 0; a < 3; ++a) {
                // Scale, then offset, then the array's offset, all in double with one rounding to
                // float at the end: the exact comparison depends on this order.
                const double expected = raw[a] * p.scale[a] + p.offset[a];
                const double o = arrays[a]->getOffset();
                ASSERT_EQ(arrays[a]->data()[i], static_cast<float>(expected - o)) << i << " axis " << a;
            }
        }
    }
}

// ---- XYZ binary --------------------------------------------------------------

TEST(ReadXyzBinaryPointCloud, ReadsXThenZThenY) {
    TempDir dir;
    writeBytes(dir.file("one.xyz"), xyzFile(1, {1, 2, 3}));
    Outlets outlets;
    Cloud c;
    // With offset 0.5 the coordinate 1 is stored as 0.5, and getVal gives 1 again.
    c.x.setOffset(0.5);  // the arrays keep their offsets
    ASSERT_EQ(c.loadXyz(dir.file("one.xyz")), 0);
    ASSERT_EQ(c.x.getSize(), 1);
    EXPECT_EQ(c.x.getVal(0), 1);
    EXPECT_EQ(c.x.data()[0], 0.5f);
    EXPECT_EQ(c.y.getVal(0), 3);
    EXPECT_EQ(c.z.getVal(0), 2);
    EXPECT_EQ(c.min_y, 3);
    EXPECT_EQ(c.max_y, 3);
    EXPECT_EQ(c.min_z, 2);
    EXPECT_EQ(c.max_x, 1);
    EXPECT_EQ(outlets.out(), "");
}

TEST(ReadXyzBinaryPointCloud, ReturnsThePointsOwnBounds) {
    TempDir dir;
    // The triples are x, z, y. Every x lies above 1e9, so a minimum that merely started from 1e9,
    // the value an empty file reports, would come out wrong; the expected minimum is 2e9.
    writeBytes(dir.file("far.xyz"), xyzFile(3, {2e9, -3, 5, 3e9, -2e9, 7, 2.5e9, 1, 6}));
    Outlets outlets;
    Cloud c;
    ASSERT_EQ(c.loadXyz(dir.file("far.xyz")), 0);
    EXPECT_EQ(c.min_x, 2e9);
    EXPECT_EQ(c.max_x, 3e9);
    EXPECT_EQ(c.min_y, 5);
    EXPECT_EQ(c.max_y, 7);
    EXPECT_EQ(c.min_z, -2e9);
    EXPECT_EQ(c.max_z, 1);

    // With no points the bounds come back inverted, each minimum 1e9 and each maximum -1e9.
    writeBytes(dir.file("none.xyz"), xyzFile(0, {}));
    Cloud e;
    ASSERT_EQ(e.loadXyz(dir.file("none.xyz")), 0);
    EXPECT_EQ(e.x.getSize(), 0);
    EXPECT_EQ(e.min_x, 1e9);
    EXPECT_EQ(e.max_x, -1e9);
    EXPECT_EQ(e.min_z, 1e9);
    EXPECT_EQ(e.max_y, -1e9);
}

TEST(ReadXyzBinaryPointCloud, KeepsOnlyCompletePoints) {
    TempDir dir;
    // Of the 72 bytes of values 68 remain: two points of 24 bytes and 20 bytes of the third. Its x
    // of 7 is still whole in the file, yet max_x must be 4, as the point does not count.
    std::vector<std::uint8_t> cut = xyzFile(5, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    cut.resize(cut.size() - 4);  // the third point is incomplete
    writeBytes(dir.file("cut.xyz"), cut);
    writeBytes(dir.file("many.xyz"), xyzFile(2000000000, {1, 2, 3}));
    struct Case {
        std::string file;
        long points;
        double max_x;
    };
    for (const Case& k : {Case{"cut.xyz", 2, 4}, Case{"many.xyz", 1, 1}}) {
        Outlets outlets;
        Cloud c;
        ASSERT_EQ(c.loadXyz(dir.file(k.file)), 0);
        EXPECT_EQ(c.x.getSize(), k.points);
        EXPECT_EQ(c.y.getSize(), k.points);
        EXPECT_EQ(c.z.getSize(), k.points);
        EXPECT_EQ(c.max_x, k.max_x);
        EXPECT_NE(outlets.out().find("WARNING: end-of-file after"), std::string::npos);
    }
}

TEST(ReadXyzBinaryPointCloud, RefusesFilesWithoutAUsableCount) {
    TempDir dir;
    // Two bytes cannot hold the 4-byte count.
    writeBytes(dir.file("short.xyz"), {1, 0});
    writeBytes(dir.file("negative.xyz"), xyzFile(-1, {1, 2, 3}));
    struct Case {
        std::string file;
        std::string out;
    };
    for (const Case& k : {Case{"missing.xyz", dir.file("missing.xyz") + " failed to open\n"},
                          Case{"short.xyz", dir.file("short.xyz") + " holds no point count\n"},
                          Case{"negative.xyz", dir.file("negative.xyz") + " announces -1 points\n"}}) {
        Outlets outlets;
        Cloud c;
        c.x.resize(4);
        EXPECT_EQ(c.loadXyz(dir.file(k.file)), 1);
        EXPECT_EQ(outlets.out(), k.out);
        EXPECT_EQ(c.x.getSize(), 4);
        EXPECT_EQ(c.min_x, -7);  // bounds untouched
    }
}

}  // namespace
}  // namespace quillet::test
