/*
 * Checks how occupied cells turn back into points: where the points lie, in which order they come
 * out, and what happens when the output arrays run short. Each test decodes hand-made or freshly
 * encoded cells of a small box into an Output, whose count is both the place to write next and the
 * number of points so far. The array tests run the reference decoder and the sparse one side by
 * side, since both must treat room and failure alike.
 */
#include "codec/reconstruction.h"

#include <gtest/gtest.h>

#include "codec/block_encoding.h"
#include "codec/block_list.h"
#include "codec/sparse_blocks.h"
#include "codec_fixtures.h"
#include "support/reference_coder.h"

namespace quillet::test {
namespace {

using codec::GridBox;
using reference::IntArray3D;

struct Output {
    DoubleArray1Doffset x, y, z;
    int count = 0;
    explicit Output(long capacity) : x(capacity), y(capacity), z(capacity) {}
};

// Sub-cells are 1 wide, so from -1.5 on their centres are -1, 0, 1, 2 and so on. 0.3 falls in
// [-0.5, 0.5) and returns as 0.0, 0.6 as 1.0, and 2.4 as 2.0, which already lies in the second
// cell.
TEST(ReconstructionTest, InputPointsComeBackAtTheirSubcellCentres) {
    // r = 1 (voxelSize 3), xMin = 0: tile 0's box starts at -1.5.
    const Cloud cloud{{0.3, 0.0, 0.0}, {0.6, 0.0, 0.0}, {2.4, 0.0, 0.0}, {10.0, 10.0, 10.0}};
    auto a = arraysOf(cloud);
    const codec::MultiGD g = gridFor(*a, cloud, 1.0);
    const codec::BlockList list = codec::buildBlockList(g);
    ASSERT_EQ(list.size(), 1);
    const GridBox& box = codec::blockBox(g, list, 0);
    EXPECT_EQ(box.x0, -1.5);
    IntArray3D cells;
    reference::encodeBlock(a->x, a->y, a->z, box, cells);
    Output out(2000000);
    ASSERT_TRUE(reference::decodeBlock(out.x, out.y, out.z, cells, box, out.count));
    ASSERT_EQ(out.count, 4);
    // ix outermost: x = 0.0, 1.0, 2.0 (y = z = 0.0), then the point near 10.
    EXPECT_EQ(out.x.getVal(0), 0.0);
    EXPECT_EQ(out.x.getVal(1), 1.0);
    EXPECT_EQ(out.x.getVal(2), 2.0);
    EXPECT_EQ(out.y.getVal(2), 0.0);
    EXPECT_EQ(out.z.getVal(2), 0.0);
    EXPECT_EQ(out.x.getVal(3), 10.0);
}

TEST(ReconstructionTest, BitsComeOutInAscendingOrderAtCentres) {
    const GridBox box = boxAt(0.0, 30.0, 60.0, 2, 2, 2, 3.0);
    IntArray3D cells;
    cells.initialize(3, 3, 3);
    // Bit b stands for sub-cell x = b / 9, y = (b / 3) % 3, z = b % 3 in integer division. Bit 26
    // is therefore (2, 2, 2), with its centre at 3 + 2.5 = 5.5 in x.
    cells.at(1, 0, 1) = 1 | (1 << 26);
    cells.at(0, 1, 0) = 0x7FFFFFF;
    cells.at(0, 0, 1) = -5;       // not a mask: skipped
    cells.at(2, 0, 0) = 1;        // extra layer: yields nothing
    cells.at(1, 1, 1) = 1 << 28;  // only unused bits
    Output out(100);
    ASSERT_TRUE(reference::decodeBlock(out.x, out.y, out.z, cells, box, out.count));
    ASSERT_EQ(out.count, 29);
    // Cell (0, 1, 0) first: a 3 x 3 x 3 lattice, z fastest.
    for (int b = 0; b < 27; ++b) {
        EXPECT_EQ(out.x.getVal(b), 0.5 + b / 9) << b;
        EXPECT_EQ(out.y.getVal(b), 33.5 + (b / 3) % 3) << b;
        EXPECT_EQ(out.z.getVal(b), 60.5 + b % 3) << b;
    }
    // Then cell (1, 0, 1): lowest sub-cell, then highest.
    EXPECT_EQ(out.x.getVal(27), 3.5);
    EXPECT_EQ(out.z.getVal(27), 63.5);
    EXPECT_EQ(out.x.getVal(28), 5.5);
    EXPECT_EQ(out.y.getVal(28), 32.5);
    EXPECT_EQ(out.z.getVal(28), 65.5);
}

// The arrays grow before a cell is decoded unless more than 27 places are left: with 27 left they
// go to 4000000, with 28 they stay. One cell can yield 27 points, and the check does not depend on
// how many bits are set, here just one.
TEST(ReconstructionTest, ArraysGrowByTwoMillionWhenFewerThan27PlacesAreLeft) {
    const GridBox box = boxAt(0.0, 0.0, 0.0, 1, 1, 1, 3.0);
    IntArray3D cells;
    cells.initialize(2, 2, 2);
    cells.at(0, 0, 0) = 1;
    codec::SparseCells sparse;
    sparse.index = {0};
    sparse.mask = {1};
    struct Case {
        int start;
        long size;
    } cases[] = {{2000000 - 27, 4000000}, {2000000 - 28, 2000000}};
    for (const Case& c : cases) {
        for (bool useSparse : {false, true}) {
            Output out(2000000);
            out.x.setOffset(7.0);
            out.count = c.start;
            const bool ok = useSparse ? codec::decodeBlockSparse(out.x, out.y, out.z, sparse, box, out.count)
                                      : reference::decodeBlock(out.x, out.y, out.z, cells, box, out.count);
            ASSERT_TRUE(ok);
            EXPECT_EQ(out.count, c.start + 1);
            EXPECT_EQ(out.x.getSize(), c.size);
            EXPECT_EQ(out.z.getSize(), c.size);
            EXPECT_EQ(out.x.getOffset(), 7.0);  // offsets stay the caller's
            EXPECT_EQ(out.x.getVal(c.start), 0.5);
        }
    }
}

// A full cell needs 27 places and y has 10. The decoder must return false without growing y, and
// count stays 0 even though ten points would fit.
TEST(ReconstructionTest, NeverStoresPastAnArraysSize) {
    const GridBox box = boxAt(0.0, 0.0, 0.0, 1, 1, 1, 3.0);
    IntArray3D cells;
    cells.initialize(2, 2, 2);
    cells.at(0, 0, 0) = 0x7FFFFFF;
    codec::SparseCells sparse;
    sparse.index = {0};
    sparse.mask = {0x7FFFFFF};
    for (bool useSparse : {false, true}) {
        // y is smaller than x: x has room, y does not.
        DoubleArray1Doffset x(100), y(10), z(100);
        int count = 0;
        const bool ok = useSparse ? codec::decodeBlockSparse(x, y, z, sparse, box, count)
                                  : reference::decodeBlock(x, y, z, cells, box, count);
        EXPECT_FALSE(ok);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(y.getSize(), 10);
    }
}

}  // namespace
}  // namespace quillet::test
