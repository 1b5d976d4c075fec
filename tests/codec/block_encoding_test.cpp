/*
 * Checks how the reference coder turns a cloud of points into one bit mask per grid cell. A cell
 * is split into 3 x 3 x 3 sub-cells, and each point sets the bit of the sub-cell it falls in. The
 * tests go from the code of a single sub-cell, through the node coordinates of a box, to whole
 * blocks: first single points on faces and corners, then several points sharing a mask.
 */
#include "codec/block_encoding.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"
#include "support/reference_coder.h"

namespace quillet::test {
namespace {

using codec::GridBox;
using reference::IntArray3D;

// Offsets a, b and c from the cell's corner, the sub-cell edge s and the expected code, which
// counts from 1: 9 * x digit + 3 * y digit + z digit + 1. Digits (0, 1, 2) give 0 + 3 + 2 + 1 = 6.
struct CodeCase {
    double a, b, c, s;
    int code;
};

TEST(BlockEncodingTest, SubcellCodes) {
    const CodeCase cases[] = {
        {0.0, 0.0, 0.0, 1.0, 1},           // bit 0
        {0.2, 1.5, 2.5, 1.0, 6},           // digits (0, 1, 2): bit 5
        {2.9, 2.9, 2.9, 1.0, 27},          // bit 26
        {1.2, 0.0, 0.0, 1.0, 10},          // x digit 1
        {0.999999995, 0.0, 0.0, 1.0, 10},  // a hair below 1 rounds up
        {3.0 - 1e-9, 0.0, 0.0, 1.0, 19},   // a digit 3 is placed in digit 2
        {2.999, 3.0, 3.0, 1.0, 27},        // never past bit 26
        {-1e-9, 0.0, 0.0, 1.0, 1},         // a rounding below the corner stays in digit 0
        {0.5, 0.5, 0.5, 0.25, 27},         // scales with the sub-cell edge
    };
    for (const CodeCase& c : cases)
        EXPECT_EQ(reference::subcellCode(c.a, c.b, c.c, c.s), c.code) << c.a << " " << c.b << " " << c.c;
}

TEST(BlockEncodingTest, NodeCoordinatesAreLowerCorners) {
    // With 3, 2 and 1 cells of edge 0.5, each axis lists one node more than it has cells: 4, 3 and
    // 2.
    const GridBox box = boxAt(10.0, -5.0, 2.0, 3, 2, 1, 0.5);
    const reference::NodeCoordinates n = reference::nodeCoordinates(box);
    EXPECT_EQ(n.xn, (std::vector<double>{10.0, 10.5, 11.0, 11.5}));
    EXPECT_EQ(n.yn, (std::vector<double>{-5.0, -4.5, -4.0}));
    EXPECT_EQ(n.zn, (std::vector<double>{2.0, 2.5}));
}

// Only ix is tested for -1; for a point outside the box iy, iz and bit are ignored.
struct PointCase {
    const char* name;
    Point p;
    int ix, iy, iz;  // -1: not in the box
    int bit;
};

class EncodePointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(EncodePointTest, CellAndBit) {
    // voxelSize 3 (sub-cell edge 1), box from 0 with four cells per axis. A
    // second point at (11.5, 11.5, 11.5) pins the offsets at 0.
    const PointCase& c = GetParam();
    const GridBox box = boxAt(0.0, 0.0, 0.0, 4, 4, 4, 3.0);
    auto a = arraysOf({{0.0, 0.0, 11.5}, c.p});
    // Changing an offset changes what the stored values read as, so x and y of both points are
    // written again afterwards. z keeps what arraysOf stored.
    a->x.setOffset(0.0);
    a->y.setOffset(0.0);
    a->x.setVal(1, c.p.x);
    a->y.setVal(1, c.p.y);
    a->x.setVal(0, 11.5);
    a->y.setVal(0, 11.5);
    IntArray3D cells;
    reference::encodeBlock(a->x, a->y, a->z, box, cells);
    // Four cells per axis give arrays of five, one slot per node.
    ASSERT_EQ(cells.ni(), 5);
    ASSERT_EQ(cells.nk(), 5);
    int expectedTotal = 1 + (c.ix >= 0 ? 1 : 0);
    int set = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k)
                if (cells.at(i, j, k) != 0) ++set;
    // 11.5 lies in cell 3, which starts at 9. The remainder 2.5 is digit 2 on each axis, so the
    // bit is 18 + 6 + 2 = 26.
    EXPECT_EQ(cells.at(3, 3, 3), 1 << 26);
    if (c.ix >= 0) {
        EXPECT_EQ(cells.at(c.ix, c.iy, c.iz), 1 << c.bit);
    }
    EXPECT_EQ(set, expectedTotal);
}

// Lower faces belong to the box and upper faces do not: 0.0 is in cell 0, while 12.0 is in no
// cell. For LastCellCorner the digits (2, 2, 0) give bit 18 + 6 = 24. The names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, EncodePointTest,
                         ::testing::Values(PointCase{"Cell1Digit1", {4.2, 0.5, 0.5}, 1, 0, 0, 9},
                                           PointCase{"OnLowerFace", {0.0, 0.0, 0.0}, 0, 0, 0, 0},
                                           PointCase{"JustBelowCellTop", {2.999, 0.5, 0.5}, 0, 0, 0, 18},
                                           PointCase{"Digits012", {0.5, 1.5, 2.5}, 0, 0, 0, 5},
                                           PointCase{"OnUpperFaceX", {12.0, 0.5, 0.5}, -1, 0, 0, 0},
                                           PointCase{"OnUpperFaceZ", {0.5, 0.5, 12.0}, -1, 0, 0, 0},
                                           PointCase{"BelowTheBox", {0.5, -0.001, 0.5}, -1, 0, 0, 0},
                                           PointCase{"LastCellCorner", {11.99, 11.99, 0.2}, 3, 3, 0, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockEncodingTest, MasksAreOrOfTheirPoints) {
    const GridBox box = boxAt(0.0, 0.0, 0.0, 2, 2, 2, 3.0);
    Cloud cloud;
    // Puts one point in the middle of each sub-cell of cell (0, 0, 0), which sets all 27 bits.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) cloud.push_back({a + 0.5, b + 0.5, c + 0.5});
    cloud.push_back({0.7, 0.7, 0.7});  // a second point in sub-cell 0
    cloud.push_back({3.5, 0.2, 0.2});  // the only point of cell (1, 0, 0)
    auto a = arraysOf(cloud);
    IntArray3D cells;
    reference::encodeBlock(a->x, a->y, a->z, box, cells);
    EXPECT_EQ(cells.at(0, 0, 0), 0x7FFFFFF);  // all 27 bits, none of 27 ... 31
    EXPECT_EQ(cells.at(1, 0, 0), 1);
    EXPECT_EQ(cells.at(1, 1, 1), 0);

    IntArray3D none;
    auto far = arraysOf({{100.0, 100.0, 100.0}});
    reference::encodeBlock(far->x, far->y, far->z, box, none);
    // Two cells per axis mean three nodes, so the whole array has 27 elements. A point outside the
    // box must leave each of them 0.
    for (int i = 0; i < 27; ++i) EXPECT_EQ(none.data()[i], 0);
}

}  // namespace
}  // namespace quillet::test
