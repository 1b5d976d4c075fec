/*
 * Rasterises points in two passes over one key buffer. PointRaster::draw fills the buffer with the
 * empty key, hands the points to drawRange, either on the calling thread or as contiguous ranges
 * on several, and turns keys into pixels only after the workers have joined. drawRange projects
 * each point and offers its key, through keepNearest, to the pixels its square covers. The buffer
 * belongs to the object and is rewritten by each call, so one object must not draw from two
 * threads at once.
 */
#include "point_raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace quillet::viewer {

namespace {

// Larger than a drawn key can be: depth is at most 1.0f, whose bits are 0x3F800000, so even an
// opaque white point is not mistaken for an empty pixel.
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
constexpr std::size_t kPointsPerThread = 250000;

// Keeps the smaller key; shared says whether other threads write the same buffer.
template <bool shared>
inline void keepNearest(std::uint64_t& slot, std::uint64_t key) {
    if constexpr (shared) {
        std::atomic_ref<std::uint64_t> a(slot);
        std::uint64_t current = a.load(std::memory_order_relaxed);
        // A failed exchange loads the stored key into current, so the loop retests and stops once
        // a smaller key is there. Relaxed order is enough because the key is one self-contained
        // word and the joins come before it is read.
        while (key < current && !a.compare_exchange_weak(current, key, std::memory_order_relaxed)) {
        }
    } else {
        if (key < slot) slot = key;
    }
}

template <bool shared>
void drawRange(const float* xyz, const std::uint32_t* colours, std::size_t begin, std::size_t end, const Mat4& m,
               int size, int width, int height, std::uint64_t* keys) {
    // Even sizes extend further right and down: size 4 covers one pixel before the centre and two
    // after it.
    const int before = (size - 1) / 2;  // pixels left of and above the centre
    const float halfW = 0.5f * width, halfH = 0.5f * height;
    for (std::size_t i = begin; i < end; ++i) {
        const float x = xyz[i * 3], y = xyz[i * 3 + 1], z = xyz[i * 3 + 2];
        const float cw = m[3] * x + m[7] * y + m[11] * z + m[15];
        // Drops points behind the camera before the division; the negated test also drops NaN.
        if (!(cw > 0.0f)) continue;
        const float inv = 1.0f / cw;
        const float nz = (m[2] * x + m[6] * y + m[10] * z + m[14]) * inv;
        if (!(nz >= -1.0f && nz <= 1.0f)) continue;
        const float sx = ((m[0] * x + m[4] * y + m[8] * z + m[12]) * inv + 1.0f) * halfW;
        const float sy = (1.0f - (m[1] * x + m[5] * y + m[9] * z + m[13]) * inv) * halfH;
        // Clips by the centre, so a square vanishes once its centre leaves the image. This also
        // keeps the casts to int below in range.
        if (!(sx >= 0.0f && sx < width && sy >= 0.0f && sy < height)) continue;
        // Depth 0 ... 1 as a positive float, whose bits sort like the numbers.
        const float depth = (nz + 1.0f) * 0.5f;
        std::uint32_t bits;
        std::memcpy(&bits, &depth, sizeof bits);
        // Equal depths are decided by the smaller colour value, which keeps the result independent
        // of thread timing.
        const std::uint64_t key = (static_cast<std::uint64_t>(bits) << 32) | colours[i];
        const int px = static_cast<int>(sx), py = static_cast<int>(sy);
        if (size == 1) {
            keepNearest<shared>(keys[static_cast<std::size_t>(py) * width + px], key);
            continue;
        }
        const int x0 = std::max(px - before, 0), x1 = std::min(px - before + size, width);
        const int y0 = std::max(py - before, 0), y1 = std::min(py - before + size, height);
        for (int yy = y0; yy < y1; ++yy) {
            std::uint64_t* row = keys + static_cast<std::size_t>(yy) * width;
            for (int xx = x0; xx < x1; ++xx) keepNearest<shared>(row[xx], key);
        }
    }
}

}  // namespace

void PointRaster::draw(const float* xyz, const std::uint32_t* colours, std::size_t count, const Mat4& m,
                       int pointSize, std::uint32_t background, RasterTarget t, unsigned threads) {
    if (t.pixels == nullptr || t.width <= 0 || t.height <= 0 || t.stride < t.width) return;
    const std::size_t area = static_cast<std::size_t>(t.width) * t.height;
    keys_.assign(area, kEmpty);
    const int size = std::clamp(pointSize, 1, 32);

    if (threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads = static_cast<unsigned>(std::min<std::size_t>(cores, count / kPointsPerThread + 1));
    }
    if (xyz != nullptr && colours != nullptr && count > 0) {
        if (threads <= 1) {
            drawRange<false>(xyz, colours, 0, count, m, size, t.width, t.height, keys_.data());
        } else {
            std::vector<std::thread> workers;
            workers.reserve(threads);
            for (unsigned k = 0; k < threads; ++k) {
                // Neighbouring ranges share their boundary, so no point is skipped or drawn twice:
                // 10 points on 3 threads give 0-3, 3-6 and 6-10.
                const std::size_t begin = count * k / threads, end = count * (k + 1) / threads;
                workers.emplace_back(drawRange<true>, xyz, colours, begin, end, std::cref(m), size, t.width,
                                     t.height, keys_.data());
            }
            for (auto& w : workers) w.join();
        }
    }
    for (int row = 0; row < t.height; ++row) {
        const std::uint64_t* k = keys_.data() + static_cast<std::size_t>(row) * t.width;
        std::uint32_t* p = t.pixels + static_cast<std::size_t>(row) * t.stride;
        for (int x = 0; x < t.width; ++x) p[x] = k[x] == kEmpty ? background : static_cast<std::uint32_t>(k[x]);
    }
}

}  // namespace quillet::viewer
