// Rounding of a coordinate to a record's integer.
#pragma once

#include <cstdint>

namespace quillet::io::detail {

// Rounding to the nearest integer, halves away from zero (as std::round),
// into int32, saturating outside its range (0 for NaN), without a call into
// the maths library: the truncation to an integer is one instruction, and
// v - trunc(v) is exact (for |v| >= 1 both lie within a factor of 2 of each
// other; below 1 the truncation is 0).
inline std::int32_t roundToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    auto t = static_cast<std::int64_t>(v);
    const double d = v - static_cast<double>(t);
    t += static_cast<std::int64_t>(d >= 0.5) - static_cast<std::int64_t>(d <= -0.5);
    if (t > INT32_MAX) return INT32_MAX;
    if (t < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(t);
}

}  // namespace quillet::io::detail
