// The grid codec's data path on synthetic airborne clouds (about 8 points per
// square metre: rolling ground, vegetation, roofs), at resolutions 1.0, 0.5
// and 0.1 and at 1 and 16 million points:
//   Encode: binning, sparse encoding and run-length items in memory.
//   Decode: reading the items back into sparse cells and decoding the points.
//   Grid: building the tile grid (the scan before encoding).
// Throughput is in input points per second. Args: millions of points, the
// resolution in tenths, and 1 for the points in random order (else in the
// order of flight lines, as scanners record them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "codec/block_list.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"

// Heap use of the program, for the memory figures: every allocation carries
// its size in front of it.
namespace heap {
std::size_t current = 0, peak = 0;
void resetPeak() { peak = current; }
}  // namespace heap

void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
    if (p == nullptr) throw std::bad_alloc();
    *p = n;
    heap::current += n;
    if (heap::current > heap::peak) heap::peak = heap::current;
    return reinterpret_cast<char*>(p) + 16;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* q) noexcept {
    if (q == nullptr) return;
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
    heap::current -= *p;
    std::free(p);
}
void operator delete[](void* q) noexcept { operator delete(q); }
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }
void operator delete[](void* q, std::size_t) noexcept { operator delete(q); }

namespace {

using namespace quillet;

struct Cloud {
    DoubleArray1Doffset x, y, z;
    int count = 0;
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300, minZ = 1e300, maxZ = -1e300;
};

// Points in the order a scanner records them: flight lines of 100 m along x,
// one after the other, and within a line by x. shuffled: in random order
// instead, the worst case for memory locality.
std::unique_ptr<Cloud> makeCloud(int n, unsigned seed, bool shuffled) {
    struct P {
        double x, y, z, key;
    };
    const double x0 = 512000.0, y0 = 4870000.0;
    const double extent = std::sqrt(n / 8.0);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<P> points(static_cast<std::size_t>(n));
    for (P& p : points) {
        const double fx = u(rng), fy = u(rng);
        p.x = x0 + fx * extent;
        p.y = y0 + fy * extent;
        p.z = 120.0 + 15.0 * std::sin(fx * 9.0) * std::cos(fy * 7.0) + 0.2 * u(rng);
        if (u(rng) < 0.25) p.z += 25.0 * u(rng);                                      // vegetation
        if (std::fmod(p.x, 60.0) < 15.0 && std::fmod(p.y, 50.0) < 12.0) p.z = 140.0;  // flat roofs
        p.key = shuffled ? u(rng) : std::floor(fy * extent / 100.0) * 1e7 + fx * extent;
    }
    std::sort(points.begin(), points.end(), [](const P& a, const P& b) { return a.key < b.key; });

    auto c = std::make_unique<Cloud>();
    c->x.initialize(n);
    c->y.initialize(n);
    c->z.initialize(n);
    c->x.setOffset(x0);
    c->y.setOffset(y0);
    c->count = n;
    for (int i = 0; i < n; ++i) {
        const P& p = points[static_cast<std::size_t>(i)];
        c->x.setVal(i, p.x);
        c->y.setVal(i, p.y);
        c->z.setVal(i, p.z);
        const double gx = c->x.getVal(i), gy = c->y.getVal(i), gz = c->z.getVal(i);
        c->minX = std::min(c->minX, gx);
        c->maxX = std::max(c->maxX, gx);
        c->minY = std::min(c->minY, gy);
        c->maxY = std::max(c->maxY, gy);
        c->minZ = std::min(c->minZ, gz);
        c->maxZ = std::max(c->maxZ, gz);
    }
    return c;
}

// One cloud at a time is kept (16 M points take 192 MB).
const Cloud& cloudOf(const benchmark::State& state) {
    static std::pair<long, long> key{-1, -1};
    static std::unique_ptr<Cloud> cloud;
    const long millions = state.range(0), shuffled = state.range(2);
    if (key != std::make_pair(millions, shuffled)) {
        cloud.reset();
        cloud =
            makeCloud(static_cast<int>(millions * 1000000), static_cast<unsigned>(millions), shuffled != 0);
        key = {millions, shuffled};
    }
    return *cloud;
}

codec::MultiGD gridOf(const Cloud& c, double r) {
    return codec::buildMultiGD(c.x, c.y, c.z, c.count, std::floor(c.minX), std::ceil(c.maxX),
                               std::floor(c.minY), std::ceil(c.maxY), std::floor(c.minZ), std::ceil(c.maxZ),
                               3.0 * r)
        .value();
}

struct Encoded {
    std::vector<std::vector<std::int32_t>> items;  // per block
    std::size_t occupied = 0;
    std::size_t binBytes = 0;
};

// Binning, sparse encoding and run-length items: the compression's block phase.
Encoded encodeAll(const Cloud& c, const codec::MultiGD& g, const codec::BlockList& blocks) {
    Encoded e;
    const codec::PointBins bins = codec::binPoints(c.x, c.y, c.z, c.count, g, blocks);
    e.binBytes = bins.bytes();
    e.items.resize(static_cast<std::size_t>(blocks.size()));
    for (int b = 0; b < blocks.size(); ++b) {
        const codec::GridBox& box = codec::blockBox(g, blocks, b);
        const codec::SparseCells cells =
            codec::encodeBlockSparse(c.x, c.y, c.z, bins.pointsOf(b), bins.countOf(b), box).value();
        e.occupied += cells.size();
        codec::appendBlockItems(cells, box, e.items[static_cast<std::size_t>(b)]);
    }
    return e;
}

double resolutionOf(const benchmark::State& state) { return static_cast<double>(state.range(1)) / 10.0; }

void BM_Grid(benchmark::State& state) {
    const Cloud& c = cloudOf(state);
    const double r = resolutionOf(state);
    for (auto _ : state) {
        codec::MultiGD g = gridOf(c, r);
        benchmark::DoNotOptimize(g.tilesX);
    }
    state.counters["points_per_second"] =
        benchmark::Counter(static_cast<double>(c.count) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
    const Cloud& c = cloudOf(state);
    const double r = resolutionOf(state);
    const codec::MultiGD g = gridOf(c, r);
    const codec::BlockList blocks = codec::buildBlockList(g);
    Encoded e;
    double extra = 0.0;
    for (auto _ : state) {
        e = Encoded{};
        const std::size_t before = heap::current;
        heap::resetPeak();
        e = encodeAll(c, g, blocks);
        benchmark::DoNotOptimize(e.occupied);
        // Beyond the cloud, the grid and the run-length items produced.
        std::size_t items = 0;
        for (const auto& v : e.items) items += v.capacity() * sizeof(std::int32_t);
        extra = static_cast<double>(heap::peak - before) - static_cast<double>(items);
    }
    state.counters["points_per_second"] =
        benchmark::Counter(static_cast<double>(c.count) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["blocks"] = blocks.size();
    state.counters["occupied_cells"] = static_cast<double>(e.occupied);
    state.counters["bin_bytes_per_point"] = static_cast<double>(e.binBytes) / c.count;
    // Peak working memory less 8 bytes per occupied cell, per point.
    state.counters["work_bytes_per_point"] = (extra - 8.0 * static_cast<double>(e.occupied)) / c.count;
}

void BM_Decode(benchmark::State& state) {
    const Cloud& c = cloudOf(state);
    const double r = resolutionOf(state);
    const codec::MultiGD g = gridOf(c, r);
    const codec::BlockList blocks = codec::buildBlockList(g);
    const Encoded e = encodeAll(c, g, blocks);
    int decoded = 0;
    double extra = 0.0;
    for (auto _ : state) {
        const std::size_t before = heap::current;
        heap::resetPeak();
        DoubleArray1Doffset x(2000000), y(2000000), z(2000000);
        x.setOffset(g.xMin);
        y.setOffset(g.yMin);
        int count = 0;
        codec::SparseCells cells;
        for (int b = 0; b < blocks.size(); ++b) {
            const auto& items = e.items[static_cast<std::size_t>(b)];
            const codec::GridBox& box = codec::blockBox(g, blocks, b);
            codec::readBlockItemsSparse(items.data(), items.size(), box, cells);
            codec::decodeBlockSparse(x, y, z, cells, box, count);
        }
        decoded = count;
        benchmark::DoNotOptimize(x.data());
        // Beyond the output arrays (while growing, old and new storage of one
        // array are held at once).
        extra = static_cast<double>(heap::peak - before) - 3.0 * 4.0 * static_cast<double>(x.getSize());
    }
    state.counters["points_per_second"] =
        benchmark::Counter(static_cast<double>(c.count) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["decoded_points"] = decoded;
    state.counters["work_bytes_per_cell"] = extra / static_cast<double>(e.occupied);
}

void configurations(benchmark::internal::Benchmark* b) {
    for (int millions : {1, 16})
        for (int tenths : {10, 5, 1}) b->Args({millions, tenths, 0});
    b->Args({16, 1, 1});  // the same cloud in random order
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Grid)->Apply(configurations);
BENCHMARK(BM_Encode)->Apply(configurations);
BENCHMARK(BM_Decode)->Apply(configurations);

}  // namespace
