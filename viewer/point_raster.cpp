#include "point_raster.h"

#include <algorithm>
#include <cmath>

namespace quillet::viewer {

void PointRaster::draw(const float* xyz, const std::uint32_t* colours, std::size_t count, const Mat4& m,
                       int pointSize, std::uint32_t background, RasterTarget t) {
    if (t.pixels == nullptr || t.width <= 0 || t.height <= 0 || t.stride < t.width) return;
    for (int row = 0; row < t.height; ++row) {
        std::fill_n(t.pixels + static_cast<std::size_t>(row) * t.stride, t.width, background);
    }
    const std::size_t area = static_cast<std::size_t>(t.width) * t.height;
    depth_.assign(area, 2.0f);

    const int size = std::clamp(pointSize, 1, 32);
    const int before = (size - 1) / 2;  // pixels left of and above the centre
    const float halfW = 0.5f * t.width, halfH = 0.5f * t.height;
    float* depth = depth_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const float x = xyz[i * 3], y = xyz[i * 3 + 1], z = xyz[i * 3 + 2];
        const float cw = m[3] * x + m[7] * y + m[11] * z + m[15];
        if (!(cw > 0.0f)) continue;
        const float inv = 1.0f / cw;
        const float nz = (m[2] * x + m[6] * y + m[10] * z + m[14]) * inv;
        if (nz < -1.0f || nz > 1.0f) continue;
        const float sx = ((m[0] * x + m[4] * y + m[8] * z + m[12]) * inv + 1.0f) * halfW;
        const float sy = (1.0f - (m[1] * x + m[5] * y + m[9] * z + m[13]) * inv) * halfH;
        if (!(sx >= 0.0f && sx < t.width && sy >= 0.0f && sy < t.height)) continue;
        const int px = static_cast<int>(sx), py = static_cast<int>(sy);
        const std::uint32_t colour = colours[i];
        if (size == 1) {
            const std::size_t at = static_cast<std::size_t>(py) * t.width + px;
            if (nz < depth[at]) {
                depth[at] = nz;
                t.pixels[static_cast<std::size_t>(py) * t.stride + px] = colour;
            }
            continue;
        }
        const int x0 = std::max(px - before, 0), x1 = std::min(px - before + size, t.width);
        const int y0 = std::max(py - before, 0), y1 = std::min(py - before + size, t.height);
        for (int yy = y0; yy < y1; ++yy) {
            float* d = depth + static_cast<std::size_t>(yy) * t.width;
            std::uint32_t* p = t.pixels + static_cast<std::size_t>(yy) * t.stride;
            for (int xx = x0; xx < x1; ++xx) {
                if (nz < d[xx]) {
                    d[xx] = nz;
                    p[xx] = colour;
                }
            }
        }
    }
}

}  // namespace quillet::viewer
