/*
 * Maps elevations to packed colours: elevationRange picks the span from the heights,
 * ElevationColours scales a height into it, and rampColour blends the two neighbouring stops.
 */
#include "colour_ramp.h"

#include <algorithm>
#include <cmath>

namespace quillet::viewer {

const std::vector<RampStop>& elevationRamp() {
    static const std::vector<RampStop> stops = {
        {0.00f, 0x1f, 0x2a, 0x9c}, {0.20f, 0x1c, 0x8c, 0xe0}, {0.40f, 0x2c, 0xc4, 0x9c},
        {0.60f, 0x7c, 0xd2, 0x3c}, {0.80f, 0xf2, 0xc9, 0x22}, {1.00f, 0xd7, 0x30, 0x27},
    };
    return stops;
}

std::uint32_t rampColour(float t) {
    const auto& stops = elevationRamp();
    // Written as a negation so that NaN, which fails every comparison, also ends at 0.
    if (!(t > 0.0f)) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    // For t = 0.5 the search stops at k = 3, between 0.40 and 0.60, so u is 0.5 and the colour
    // 0xff54cb6c.
    std::size_t k = 1;
    while (k + 1 < stops.size() && stops[k].at < t) ++k;
    const RampStop& a = stops[k - 1];
    const RampStop& b = stops[k];
    const float u = (t - a.at) / (b.at - a.at);
    auto mix = [u](std::uint8_t p, std::uint8_t q) {
        return static_cast<std::uint32_t>(std::lround(p + (static_cast<float>(q) - p) * u));
    };
    return 0xff000000u | (mix(a.r, b.r) << 16) | (mix(a.g, b.g) << 8) | mix(a.b, b.b);
}

ElevationColours::ElevationColours(float low, float high) : low_(low), high_(high) {
    // An empty span would divide by zero.
    scale_ = high > low ? 1.0f / (high - low) : 1.0f;
}

std::uint32_t ElevationColours::operator()(float z) const { return rampColour((z - low_) * scale_); }

void elevationRange(const std::vector<float>& heights, float& low, float& high) {
    std::vector<float> h;
    h.reserve(heights.size());
    for (float v : heights) {
        if (std::isfinite(v)) h.push_back(v);
    }
    if (h.empty()) {
        low = 0.0f;
        high = 1.0f;
        return;
    }
    // 1000 heights give ranks 10 and 989; fewer than 100 give the minimum and maximum.
    const std::size_t lo = h.size() / 100;
    const std::size_t hi = h.size() - 1 - h.size() / 100;
    std::nth_element(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(lo), h.end());
    low = h[lo];
    std::nth_element(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(hi), h.end());
    high = h[hi];
    if (!(high > low)) {
        // All heights at 5 give 4.5 ... 5.5.
        low -= 0.5f;
        high = low + 1.0f;
    }
}

}  // namespace quillet::viewer
