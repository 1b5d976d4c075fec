// The drawing core that needs no OpenGL: projects points with the camera's
// matrix and writes each as a square of pointSize pixels into a 32-bit
// 0xAARRGGBB image, nearest point first. Large clouds are drawn by several
// threads at once into one buffer of (depth, colour) keys, where the smallest
// key wins, so the picture does not depend on the drawing order. The QPainter
// view draws through it; the OpenGL view uses the same matrix and colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera.h"

namespace quillet::viewer {

struct RasterTarget {
    std::uint32_t* pixels = nullptr;  // height rows of stride pixels
    int width = 0;
    int height = 0;
    int stride = 0;  // pixels per row
};

class PointRaster {
public:
    // Clears the target to background and draws the first count points of
    // xyz (3 floats each) with their colours. threads 0 picks a number for
    // this machine and this many points.
    void draw(const float* xyz, const std::uint32_t* colours, std::size_t count, const Mat4& viewProjection,
              int pointSize, std::uint32_t background, RasterTarget target, unsigned threads = 0);

private:
    std::vector<std::uint64_t> keys_;
};

}  // namespace quillet::viewer
