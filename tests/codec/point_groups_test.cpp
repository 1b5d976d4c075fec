// The groups behind the decoded points: in the decoder's order, each group's
// members within the bound of its decoded point, every point the encoder
// places in exactly one group of each block it is binned into.
#include "codec/point_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/block_list.h"
#include "codec/block_slabs.h"
#include "codec/reconstruction.h"
#include "codec/sparse_blocks.h"
#include "codec_fixtures.h"
#include "core/parallel.h"

namespace quillet::codec {
namespace {

using test::Cloud;

// One cloud and grid to test: points and extent shape the synthetic cloud, and resolution sets how
// far a member may lie from its decoded point.
struct GroupCase {
    const char* name;
    std::size_t points;
    double extent;  // of x and y; z spans the same
    double resolution;
};

class PointGroupsTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PointGroupsTest, GroupsFollowTheDecoderAndHoldTheirPoints) {
    const GroupCase& c = GetParam();
    // The fixed seed makes the same cloud on each run. The line of 200 points added next runs from
    // (1000, 2750, 0) to (1597, 2750, 298.5).
    Cloud cloud = test::syntheticCloud(c.points, 1000.0, 2000.0, c.extent, 7);
    // Points on cell and tile faces, where neighbouring boxes overlap.
    for (int k = 0; k < 200; ++k) cloud.push_back({1000.0 + 3.0 * k, 2000.0 + 750.0, 1.5 * k});
    const auto a = test::arraysOf(cloud);
    const MultiGD mgd = test::gridFor(*a, cloud, c.resolution);
    const BlockList blocks = buildBlockList(mgd);
    const PointBins bins = binPoints(a->x, a->y, a->z, a->count(), mgd, blocks);
    const core::Result<SubCellGroups> made = groupBySubCell(a->x, a->y, a->z, mgd, blocks, bins);
    ASSERT_TRUE(made.ok());
    const format::PointGroups& g = made->groups;
    ASSERT_EQ(made->blockPoints.size(), static_cast<std::size_t>(blocks.size()));
    // With a single block, neither the joining of groups across blocks nor a point lying in two
    // boxes would be tested.
    ASSERT_GT(blocks.size(), 1) << "the case must span several blocks";

    const double offsets[3] = {mgd.xMin, mgd.yMin, 0.0};
    // The distance allowed on each axis: half the resolution, plus slack for rounding. At
    // resolution 1.0 it is 0.5 * 1.000001 + 0.001 = 0.5010005.
    const double bound = c.resolution / 2 * (1 + 1e-6) + 1e-3;
    // Counts outputs across the whole cloud and is not reset per block, because the groups lie in
    // one flat list, block after block.
    std::uint64_t o = 0;
    for (int b = 0; b < blocks.size(); ++b) {
        const GridBox& box = blockBox(mgd, blocks, b);
        // Each block is encoded and decoded here without the groups, so the decoder itself sets
        // the order and positions they are held to.
        const core::Result<SparseCells> cells =
            encodeBlockSparse(a->x, a->y, a->z, bins.pointsOf(b), bins.countOf(b), box);
        ASSERT_TRUE(cells.ok());
        ASSERT_EQ(made->blockPoints[static_cast<std::size_t>(b)], blockPointCount(*cells, box))
            << "block " << b;
        const BlockPoints decoded = decodeBlockAlone(*cells, box, offsets);
        ASSERT_TRUE(decoded.decoded);
        // Indexed by cloud point and made anew for each block, since a point in the overlap of two
        // boxes may rightly be in a group of both.
        std::vector<int> seen(static_cast<std::size_t>(a->count()), 0);
        for (int i = 0; i < decoded.points; ++i, ++o) {
            // Must hold before start[o + 1] is read, and stops the test if the decoder gives more
            // points than there are groups.
            ASSERT_LT(o, g.outputs());
            const double d[3] = {decoded.x.getVal(i), decoded.y.getVal(i), decoded.z.getVal(i)};
            // Stays false for an empty group, so a group without members fails the check after the
            // loop.
            bool representativeIsMember = false;
            double nearest = 1e300;
            for (std::uint64_t m = g.start[o]; m < g.start[o + 1]; ++m) {
                const std::uint32_t p = g.members[m];
                // Strictly ascending indices also rule out the same point twice in one group.
                if (m > g.start[o]) {
                    EXPECT_LT(g.members[m - 1], p) << "members ascend";
                }
                const double q[3] = {a->x.getVal(p), a->y.getVal(p), a->z.getVal(p)};
                double dist = 0;
                for (int k = 0; k < 3; ++k) {
                    EXPECT_LE(std::fabs(q[k] - d[k]), bound) << "output " << o << " member " << p;
                    dist += (q[k] - d[k]) * (q[k] - d[k]);
                }
                // Distances are kept squared here; the roots are taken only where the
                // representative is compared.
                nearest = std::min(nearest, dist);
                representativeIsMember |= p == g.representative[o];
                ++seen[p];
            }
            EXPECT_TRUE(representativeIsMember) << "output " << o;
            const std::uint32_t r = g.representative[o];
            double rd = 0;
            const double q[3] = {a->x.getVal(r), a->y.getVal(r), a->z.getVal(r)};
            for (int k = 0; k < 3; ++k) rd += (q[k] - d[k]) * (q[k] - d[k]);
            // The decoded point is the centre up to the rounding to float.
            EXPECT_LE(std::sqrt(rd), std::sqrt(nearest) + 1e-3) << "output " << o;
        }
        // Points outside this block stay at 0, hence at most one and not exactly one.
        for (int p : seen) EXPECT_LE(p, 1) << "a point in two groups of one block";
    }
    // Together with the check inside the loop, this shows that no group is left over without a
    // decoded point.
    EXPECT_EQ(o, g.outputs());
}

// Blocks are grouped on the pool and joined in block order: the groups are
// those of one thread.
TEST_P(PointGroupsTest, ThePoolGivesTheGroupsOfOneThread) {
    const GroupCase& c = GetParam();
    Cloud cloud = test::syntheticCloud(c.points, 1000.0, 2000.0, c.extent, 11);
    const auto a = test::arraysOf(cloud);
    const MultiGD mgd = test::gridFor(*a, cloud, c.resolution);
    const BlockList blocks = buildBlockList(mgd);
    const PointBins bins = binPoints(a->x, a->y, a->z, a->count(), mgd, blocks);
    const core::Result<SubCellGroups> pooled = groupBySubCell(a->x, a->y, a->z, mgd, blocks, bins);
    // Declared outside the braces to outlive them; the limit of one worker lives only inside, so
    // it covers the second run and nothing else.
    core::Result<SubCellGroups> alone = SubCellGroups{};
    {
        const core::WorkerLimit one(1);
        alone = groupBySubCell(a->x, a->y, a->z, mgd, blocks, bins);
    }
    ASSERT_TRUE(pooled.ok() && alone.ok());
    // The vectors are compared whole, so the order of groups and members must match too, not just
    // their contents.
    EXPECT_EQ(pooled->blockPoints, alone->blockPoints);
    EXPECT_EQ(pooled->groups.start, alone->groups.start);
    EXPECT_EQ(pooled->groups.members, alone->groups.members);
    EXPECT_EQ(pooled->groups.representative, alone->groups.representative);
}

// The extents are 1600, 1200 and 1600 times the resolution. The names end up in the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clouds, PointGroupsTest,
                         ::testing::Values(GroupCase{"tiles", 20000, 1600.0, 1.0},
                                           GroupCase{"fine", 20000, 300.0, 0.25},
                                           GroupCase{"coarse", 30000, 3200.0, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::codec
