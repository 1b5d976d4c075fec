// Decoding a block slab by slab gives the points of decoding it whole, in the
// same order, whatever the budget.
#include "codec/block_slabs.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillet::codec {
namespace {

struct Floats {
    std::vector<float> x, y, z;
};

void append(Floats& to, const BlockPoints& p) {
    to.x.insert(to.x.end(), p.x.data(), p.x.data() + p.points);
    to.y.insert(to.y.end(), p.y.data(), p.y.data() + p.points);
    to.z.insert(to.z.end(), p.z.data(), p.z.data() + p.points);
}

TEST(BlockSlabs, GiveThePointsOfTheWholeBlockInItsOrder) {
    GridBox box;
    ASSERT_TRUE(setBox(box, 100.0, 112.0, 200.0, 109.0 + 200.0 - 100.0, -3.0, 9.0, 1.5));
    const std::uint32_t NX = box.nx + 1, NY = box.ny + 1, NZ = box.nz + 1;
    // Cells in file order, about a third occupied, the extra layers included.
    SparseCells cells;
    std::mt19937 random(7);
    for (std::uint32_t f = 0; f < NX * NY * NZ; ++f) {
        if (random() % 3 != 0) continue;
        cells.index.push_back(f);
        cells.mask.push_back(static_cast<std::int32_t>(random() & kMaskBits) | 1);
    }
    const double offsets[3] = {100.0, 200.0, 0.0};
    const BlockPoints whole = decodeBlockAlone(cells, box, offsets);
    ASSERT_TRUE(whole.decoded);
    ASSERT_GT(whole.points, 1000);
    Floats expected;
    append(expected, whole);

    for (const long budget : {1L, 27L, 500L, 4000L, 1L << 30}) {
        SCOPED_TRACE(budget);
        Floats got;
        int slabs = 0;
        ASSERT_TRUE(decodeInSlabs(cells, box, offsets, budget, [&](const BlockPoints& p) {
            EXPECT_TRUE(budget < 2000 || p.points <= budget) << "a slab over the budget";
            append(got, p);
            ++slabs;
            return true;
        }));
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
        EXPECT_EQ(got.z, expected.z);
        if (budget == 1) EXPECT_EQ(slabs, box.nx + 1) << "one slab per layer";
        if (budget == (1L << 30)) EXPECT_EQ(slabs, 1);
    }
    // A use that refuses stops the decoding.
    int calls = 0;
    EXPECT_FALSE(decodeInSlabs(cells, box, offsets, 27, [&](const BlockPoints&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quillet::codec
