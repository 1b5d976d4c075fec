// Decoding a block slab by slab gives the points of decoding it whole, in the
// same order, whatever the budget.
#include "codec/block_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
        if (budget == 1) {
            EXPECT_EQ(slabs, box.nx + 1) << "one slab per layer";
        }
        if (budget == (1L << 30)) {
            EXPECT_EQ(slabs, 1);
        }
    }
    // A use that refuses stops the decoding.
    int calls = 0;
    EXPECT_FALSE(decodeInSlabs(cells, box, offsets, 27, [&](const BlockPoints&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

// The count and extremes measured from the masks are those of the decoded
// floats, bit for bit, whatever the box, the offsets and the occupancy.
struct MeasureCase {
    const char* name;
    double x0, y0, z0, extent, voxel;
    double offsets[3];
    unsigned keepOneIn;     // cells occupied: one in this many
    std::uint32_t maskAnd;  // the masks' bits kept (a few digits only)
};

const MeasureCase kMeasureCases[] = {
    {"DenseNearTheOffsets", 100.0, 200.0, -3.0, 12.0, 1.5, {100.0, 200.0, 0.0}, 2, kMaskBits},
    {"SparseFarFromTheOffsets",
     512000.25,
     5403000.5,
     180.0,
     40.0,
     0.3,
     {511990.0, 5402990.0, 0.0},
     9,
     kMaskBits},
    {"FewDigitsNegativeFloats", -50.0, -70.0, -20.0, 9.0, 0.9, {0.0, 0.0, 0.0}, 4, 0x0000111u},
    {"NoCellInside", 0.0, 0.0, 0.0, 3.0, 1.0, {0.0, 0.0, 0.0}, 0, kMaskBits},
};

class MeasuredBlocks : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(MeasuredBlocks, AreTheDecodedCountAndExtremes) {
    const MeasureCase& c = GetParam();
    GridBox box;
    ASSERT_TRUE(setBox(box, c.x0, c.x0 + c.extent, c.y0, c.y0 + c.extent * 0.75, c.z0, c.z0 + c.extent * 0.5,
                       c.voxel));
    const std::uint32_t NX = box.nx + 1, NY = box.ny + 1, NZ = box.nz + 1;
    SparseCells cells;
    std::mt19937 random(11);
    for (std::uint32_t f = 0; f < NX * NY * NZ; ++f) {
        const bool extra = f % NX == NX - 1 || (f / NX) % NY == NY - 1 || f / (NX * NY) == NZ - 1;
        // Without occupancy only the extra layers hold masks, which give no points.
        if (c.keepOneIn == 0 ? !extra : random() % c.keepOneIn != 0) continue;
        const std::uint32_t mask =
            (static_cast<std::uint32_t>(random()) & c.maskAnd) | (c.maskAnd & -c.maskAnd);
        cells.index.push_back(f);
        cells.mask.push_back(static_cast<std::int32_t>(mask));
    }
    const BlockPoints whole = decodeBlockAlone(cells, box, c.offsets);
    ASSERT_TRUE(whole.decoded);
    const BlockExtent e = measureBlock(cells, box, c.offsets);
    EXPECT_EQ(e.points, whole.points);
    EXPECT_EQ(e.any, whole.points > 0);
    const DoubleArray1Doffset* axes[3] = {&whole.x, &whole.y, &whole.z};
    for (int a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        if (whole.points == 0) break;
        const float* d = axes[a]->data();
        const auto [low, high] = std::minmax_element(d, d + whole.points);
        float largest = 0.0f;
        for (int i = 0; i < whole.points; ++i) largest = std::max(largest, std::fabs(d[i]));
        EXPECT_EQ(e.low[a], *low);
        EXPECT_EQ(e.high[a], *high);
        EXPECT_EQ(e.largest[a], largest);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasuredBlocks, ::testing::ValuesIn(kMeasureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::codec
