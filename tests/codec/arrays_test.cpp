// The numeric arrays: storage rules, offsets, resizing and allocation limits.
#include "core/arrays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "codec/grid_arrays.h"
#include "core/byte_size.h"
#include "support/reference_coder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

using codec::DoubleArray2D;
using codec::IntArray1D;
using reference::IntArray3D;

TEST(DoubleArray1Doffset, ConstructionAndInitialize) {
    DoubleArray1Doffset empty;
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_EQ(empty.getOffset(), 0.0);
    // A size of 0 allocates nothing, so data() is null and must not be read.
    DoubleArray1Doffset none(0);
    EXPECT_EQ(none.getSize(), 0);
    EXPECT_EQ(none.data(), nullptr);

    DoubleArray1Doffset a(4);
    EXPECT_EQ(a.getSize(), 4);
    EXPECT_EQ(a.getIndex1Size(), 4);
    for (long i = 0; i < 4; ++i) EXPECT_EQ(a.getVal(i), 0.0);
    a.setOffset(5.0);
    a.setVal(2, 7.5);
    const float* storage = a.data();
    a.initialize(4);  // same size: storage kept, values and offset cleared
    EXPECT_EQ(a.data(), storage);
    EXPECT_EQ(a.getOffset(), 0.0);
    EXPECT_EQ(a.getVal(2), 0.0);
    a.initialize(9);
    EXPECT_EQ(a.getSize(), 9);
}

TEST(DoubleArray1Doffset, ValuesAreFloatsRelativeToTheOffset) {
    DoubleArray1Doffset a(2);
    const double v = 500000.37;
    a.setVal(0, v);
    // Floats between 2^18 and 2^19 lie 1/32 apart, so 500000.37 is stored as 500000.375. The error
    // of 0.005 is within the first bound but well above 1e-4.
    EXPECT_EQ(a.getVal(0), static_cast<double>(static_cast<float>(v)));
    EXPECT_NEAR(a.getVal(0), v, 1.0 / 32);
    EXPECT_GT(std::fabs(a.getVal(0) - v), 1e-4);
    a.setOffset(500000.0);
    a.setVal(1, v);
    // With the offset set before the value, only 0.37 goes into the float, and the error drops far
    // below the bound.
    EXPECT_NEAR(a.getVal(1), v, 5e-6);

    DoubleArray1Doffset b(1);
    b.setVal(0, 1.0);
    // setOffset leaves the stored floats alone, so existing values shift with it: the stored 1 now
    // reads 1 + 10 = 11. setToValue takes the offset into account and stores 2.5 to read 12.5.
    b.setOffset(10.0);
    EXPECT_EQ(b.getVal(0), 11.0);
    b.setToValue(12.5);
    EXPECT_EQ(b.getVal(0), 12.5);
}

TEST(DoubleArray1Doffset, ResizeKeepsValuesAndOffset) {
    DoubleArray1Doffset a(3);
    a.setOffset(100.0);
    for (long i = 0; i < 3; ++i) a.setVal(i, 100.0 + i);
    ASSERT_TRUE(a.resize(5));
    EXPECT_EQ(a.getSize(), 5);
    EXPECT_EQ(a.getOffset(), 100.0);
    for (long i = 0; i < 3; ++i) EXPECT_EQ(a.getVal(i), 100.0 + i);
    ASSERT_TRUE(a.resize(2));
    EXPECT_EQ(a.getSize(), 2);
    EXPECT_EQ(a.getVal(1), 101.0);
    ASSERT_TRUE(a.resize(0));
    EXPECT_EQ(a.getSize(), 0);
}

// New storage reads 0 however it was had: small blocks come back from the
// allocator's free lists still holding what they held, large ones are fresh
// pages. Each size is tried right after an array of it was filled and freed.
TEST(DoubleArray1Doffset, NewAndGrownElementsAreZero) {
    // The second size is 2^20 floats, or 4 MiB, for the case of fresh pages; 5 elements cover the
    // small blocks.
    for (long n : {5L, 1L << 20}) {
        SCOPED_TRACE(n);
        {
            DoubleArray1Doffset dirty(n + 3);
            dirty.setToValue(7.0);
        }
        DoubleArray1Doffset fresh(n);
        long nonZero = 0;
        for (long i = 0; i < n; ++i) nonZero += fresh.data()[i] != 0.0f;
        EXPECT_EQ(nonZero, 0);
        {
            DoubleArray1Doffset dirty(n + 3);
            dirty.setToValue(7.0);
        }
        DoubleArray1Doffset grown(3);
        grown.setToValue(1.0);
        // Grows to the size of the array just freed, so a reused block would still hold sevens
        // from element 3 on. The loop reads the raw storage, which keeps the offset out of the
        // check.
        ASSERT_TRUE(grown.resize(n + 3));
        EXPECT_EQ(grown.getVal(2), 1.0);
        for (long i = 3; i < n + 3; ++i) nonZero += grown.data()[i] != 0.0f;
        EXPECT_EQ(nonZero, 0);
    }
}

TEST(DoubleArray1Doffset, CopyAssignmentIsIndependent) {
    DoubleArray1Doffset a(2);
    a.setOffset(3.0);
    a.setVal(1, 4.0);
    // The target starts with more elements than the source, so assignment must take over the size
    // as well as the values.
    DoubleArray1Doffset b(7);
    b = a;
    EXPECT_EQ(b.getSize(), 2);
    EXPECT_EQ(b.getOffset(), 3.0);
    EXPECT_EQ(b.getVal(1), 4.0);
    a.setVal(1, 9.0);
    EXPECT_EQ(b.getVal(1), 4.0);
    EXPECT_NE(a.data(), b.data());
}

TEST(DoubleArray1Doffset, CountsBeyond32BitsAreAllocationFailures) {
    Outlets outlets;
    DoubleArray1Doffset a(3);
    a.setVal(0, 1.0);
    // 2^30 floats take 2^32 bytes, one more than 32 bits can count, so that is the smallest
    // positive size refused here. A refused resize keeps the old size and values. The shifts need
    // a 64-bit long.
    for (long n : {-1L, 1L << 30, (1L << 31) - 1, 1L << 40}) {
        EXPECT_FALSE(a.resize(n)) << n;
        EXPECT_EQ(a.getSize(), 3);
        EXPECT_EQ(a.getVal(0), 1.0);
    }
    EXPECT_NE(outlets.out().find("failed to allocate memory in DoubleArray1Doffset of size "),
              std::string::npos);
    // A constructor cannot return false, so a refused size leaves an empty array. initialize does
    // the same and, unlike resize, drops the old contents.
    DoubleArray1Doffset huge(1L << 33);
    EXPECT_EQ(huge.getSize(), 0);
    a.initialize(-5);
    EXPECT_EQ(a.getSize(), 0);
}

TEST(GridArrays, IndexLayout) {
    DoubleArray2D d;
    d.initialize(3, 4);
    d.at(2, 1) = 5.0;
    // Rows are contiguous: at(2, 1) with 4 columns is element 2 * 4 + 1 = 9. In three dimensions
    // the last index runs fastest, so at(1, 2, 3) below is (1 * 3 + 2) * 4 + 3 = 23.
    EXPECT_EQ(d.data()[9], 5.0);
    d.initialize(3, 4);
    EXPECT_EQ(d.data()[9], 0.0);

    IntArray3D c;
    c.initialize(2, 3, 4);
    c.at(1, 2, 3) = 42;
    EXPECT_EQ(c.data()[23], 42);
    const std::int32_t* storage = c.data();
    c.initialize(2, 3, 4);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.data()[23], 0);

    IntArray1D u;
    ASSERT_TRUE(u.initialize(2, 3));
    // This table starts at -1 in all 2 * 3 elements, while the other two arrays start at 0.
    for (int n = 0; n < 6; ++n) EXPECT_EQ(u.data()[n], -1);
}

// Each type reports failure in its own way: IntArray3D throws, DoubleArray2D returns a status, and
// IntArray1D returns false and prints a message. Callers have to check accordingly.
TEST(GridArrays, OversizedOrNegativeExtentsFailCleanly) {
    IntArray3D c;
    EXPECT_THROW(c.initialize(2000, 2000, 2000), std::bad_alloc);
    EXPECT_THROW(c.initialize(-1, 2, 2), std::bad_alloc);
    DoubleArray2D d;
    EXPECT_EQ(d.initialize(100000, 100000).status(), core::Status::noMemory);
    EXPECT_EQ(d.initialize(-1, 2).status(), core::Status::noMemory);

    Outlets outlets;
    IntArray1D u;
    ASSERT_TRUE(u.initialize(1, 1));
    // The product is 4900000000. Cut to 32 bits it would be 605032704, a size that looks valid, so
    // the check has to use wider arithmetic.
    EXPECT_FALSE(u.initialize(70000, 70000));
    // A refused size leaves the table as it was.
    EXPECT_EQ(u.rows(), 1);
    EXPECT_EQ(u.data()[0], -1);
    EXPECT_EQ(outlets.out(), "memory failed to allocate in 'initialize' in IntArray1D type\n");
    // 2^30 * 4 is exactly 2^32 and gives -1. One element fewer gives 2^32 - 4, which is still
    // accepted.
    EXPECT_EQ(core::checkedByteSize(1L << 30, 4), -1);
    EXPECT_EQ(core::checkedByteSize((1L << 30) - 1, 4), (1L << 32) - 4);
}

}  // namespace
}  // namespace quillet::test
