#include "codec/cell_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "codec/block_encoding.h"

namespace quillet::test {
namespace {

using codec::AxisCells;
namespace cm = codec::cell_math;

struct AxisCase {
    double lo, d;
    int n;
};

// The cell and digit of v as the encoder computes them: the quotients
// themselves, and through the reciprocals.
AxisCells::Cell byDivision(double v, const AxisCase& a, double s) {
    const int k = cm::cellIndex(v, a.lo, a.d, a.n);
    return {k, cm::digit(v - cm::node(k, a.d, a.lo), s)};
}

AxisCells::Cell byReciprocal(double v, const AxisCase& a, double s) {
    const int k = cm::cellIndexFast(v, a.lo, a.d, 1.0 / a.d, a.n);
    return {k, cm::digitFast(v - cm::node(k, a.d, a.lo), s, 1.0 / s)};
}

// Values where the answers change: each cell's node, its sub-cell edges and
// the 1e-8 below them, a few units in the last place around each, and values
// spread over the axis and beyond both ends.
std::vector<double> probesOf(const AxisCase& a, double s) {
    std::vector<double> v;
    const auto around = [&](double c) {
        double up = c, down = c;
        v.push_back(c);
        for (int u = 0; u < 40; ++u) {
            up = std::nextafter(up, HUGE_VAL);
            down = std::nextafter(down, -HUGE_VAL);
            v.push_back(up);
            v.push_back(down);
        }
    };
    for (int k = -1; k <= a.n + 2; ++k) {
        const double node = cm::node(k, a.d, a.lo);
        for (const double at : {node, node + s, node + 2.0 * s, node + 3.0 * s}) {
            around(at);
            around(at - 0.00000001);
        }
    }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(a.lo - 2.0 * a.d, a.lo + (a.n + 3.0) * a.d);
    for (int p = 0; p < 20000; ++p) v.push_back(u(rng));
    const double inf = std::numeric_limits<double>::infinity();
    for (const double e :
         {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0, std::numeric_limits<double>::max(),
          -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()})
        v.push_back(e);
    return v;
}

// The tables give, for every value, the cell and digit of the arithmetic,
// on axes of airborne coordinates, small ones, odd edges and degenerate
// counts.
TEST(AxisCellsTest, TablesGiveTheCellsOfTheArithmetic) {
    const AxisCase cases[] = {
        {512000.0 - 1.5, 3.0, 251},   // a tile's x axis at r = 1
        {5403249.85, 0.3, 251},       // y axis at r = 0.1, far from the origin
        {179.5 - 0.15, 0.3, 40},      // elevations
        {-1.5, 3.0, 250},             // around the origin
        {0.0, 0.03, 251},             // fine cells from zero
        {-12345.678, 7.77, 17},       // an edge no power of two divides
        {4870000.123456789, 1.5, 1},  // one cell and its extra layer
        {100.0, 3.0, 0},              // no whole cell: the extra layer only
        {1e-300, 1e-3, 5},            // tiny bounds
        {8.0e6, 0.000003, 251},       // an edge of a few ulps of the bound
    };
    for (const AxisCase& a : cases) {
        for (const double s : {a.d / 3.0, a.d / 3.0 * 1.25}) {
            ASSERT_TRUE(AxisCells::fits(a.lo, a.d, a.n, s));
            const AxisCells table(a.lo, a.d, a.n, s);
            for (const double v : probesOf(a, s)) {
                const AxisCells::Cell got = table(v), want = byDivision(v, a, s),
                                      fast = byReciprocal(v, a, s);
                ASSERT_EQ(fast.index, want.index) << a.lo << " " << a.d << " " << v;
                ASSERT_EQ(fast.digit, want.digit) << a.lo << " " << a.d << " " << v;
                ASSERT_EQ(got.index, want.index) << a.lo << " " << a.d << " " << a.n << " v=" << v;
                ASSERT_EQ(got.digit, want.digit) << a.lo << " " << a.d << " " << a.n << " v=" << v;
            }
        }
    }
}

TEST(AxisCellsTest, OnlyFiniteAxesWithPositiveEdgesGetTables) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    EXPECT_TRUE(AxisCells::fits(0.0, 1.0, 0, 1.0 / 3.0));
    EXPECT_FALSE(AxisCells::fits(inf, 1.0, 10, 1.0));
    EXPECT_FALSE(AxisCells::fits(nan, 1.0, 10, 1.0));
    EXPECT_FALSE(AxisCells::fits(0.0, 0.0, 10, 1.0));
    EXPECT_FALSE(AxisCells::fits(0.0, -1.0, 10, 1.0));
    EXPECT_FALSE(AxisCells::fits(0.0, 1.0, 10, inf));
    EXPECT_FALSE(AxisCells::fits(0.0, 1.0, -1, 1.0));
    EXPECT_FALSE(AxisCells::fits(0.0, 1.0, 1 << 16, 1.0));
}

// The search finds the least passing double whatever the estimate, and NaN
// when nothing passes.
TEST(AxisCellsTest, LeastPassingValue) {
    const double at = 1234.5678;
    const auto from = [&](double v) { return v >= at; };
    for (const double estimate : {at, 0.0, -1e300, 1e300, std::nan(""), at * (1 + 1e-15)})
        EXPECT_EQ(AxisCells::least(from, estimate), at) << estimate;
    EXPECT_TRUE(std::isnan(AxisCells::least([](double) { return false; }, 1.0)));
    EXPECT_EQ(AxisCells::least([](double) { return true; }, 1.0), -HUGE_VAL);
    EXPECT_EQ(AxisCells::least([](double v) { return v > 0.0; }, 5.0),
              std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace quillet::test
