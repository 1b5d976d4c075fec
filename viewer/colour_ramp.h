// Elevation colours: a fixed ramp from deep blue over cyan, green and yellow
// to red, stretched over an elevation range. Colours are packed as 0xAARRGGBB
// (QImage::Format_ARGB32 and QColor::fromRgba take that form).
#pragma once

#include <cstdint>
#include <vector>

namespace quillet::viewer {

struct RampStop {
    float at;  // 0 ... 1
    std::uint8_t r, g, b;
};

const std::vector<RampStop>& elevationRamp();

// Colour at t in [0, 1]; t outside is clamped, NaN gives the low end.
std::uint32_t rampColour(float t);

class ElevationColours {
public:
    ElevationColours() = default;
    ElevationColours(float low, float high);
    std::uint32_t operator()(float z) const;
    float low() const { return low_; }
    float high() const { return high_; }

private:
    float low_ = 0.0f;
    float high_ = 1.0f;
    float scale_ = 1.0f;
};

// The elevation range the ramp spans for these heights: from the 1st to the
// 99th percentile, so that a few stray points do not flatten every colour.
// A single height gives a range of width 1 around it; no heights give 0 ... 1.
void elevationRange(const std::vector<float>& heights, float& low, float& high);

}  // namespace quillet::viewer
