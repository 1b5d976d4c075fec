/*
 * Checks roundToInt32 against a plain model built on std::round, which rounds halves away from
 * zero, saturates at the ends of int32 and turns NaN into 0. One list gathers special values, the
 * neighbourhood of halves and whole numbers, and random values, and a single loop at the end
 * compares both functions on each.
 */
#include "io/detail/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillet::test {
namespace {

// What the records held before: std::round, then saturation.
std::int32_t reference(double v) {
    // Only NaN differs from itself. It would fail both range checks below and reach the cast,
    // which is undefined for it.
    if (!(v == v)) return 0;
    const double r = std::round(v);
    // Range is tested after rounding and while still a double, because casting an out-of-range
    // value is undefined. 2147483646.5 rounds to 2147483647 and saturates.
    if (r <= -2147483648.0) return INT32_MIN;
    if (r >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

TEST(Rounding, IsStdRoundWithSaturationEverywhere) {
    // 0.49999999999999994 is the largest double below one half. Adding 0.5 and flooring would give
    // 1 instead of 0.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.49999999999999994,
                                  -0.49999999999999994,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::denorm_min(),
                                  4503599627370496.0,   // 2^52
                                  9007199254740993.0,   // past 2^53
                                  1e300,
                                  -1e300};
    // Every half and its neighbours, near zero and near the ends of int32.
    for (const double base : {0.0, 1.0, 2.0, 1e6, 2147483645.0, 2147483646.0, 2147483647.0, 2147483648.0,
                              -2147483646.0, -2147483647.0, -2147483648.0, -2147483649.0}) {
        for (const double half : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) {
            double v = base + half;
            // Steps back four doubles so that the nine values visited next are centred on base +
            // half.
            for (int step = 0; step < 4; ++step) v = std::nextafter(v, -INFINITY);
            for (int step = 0; step < 9; ++step, v = std::nextafter(v, INFINITY)) {
                values.push_back(v);
                values.push_back(-v);
            }
        }
    }
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Magnitudes run through 10^0 to 10^11, so the last ones mostly saturate.
    for (int i = 0; i < 200000; ++i) values.push_back(unit(rng) * std::pow(10.0, i % 12));
    for (const double v : values) EXPECT_EQ(io::detail::roundToInt32(v), reference(v)) << std::hexfloat << v;
}

}  // namespace
}  // namespace quillet::test
