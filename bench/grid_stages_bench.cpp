// The two passes of a compression over the points, apart, on the pipeline
// benchmark's 10-million-point tile (points in random order) or on the LAS
// file named by QZ_STAGE_TILE (e.g. a `quillet synth` tile, in flight-line
// order):
//   Grid: the tile grid (the tiles' elevation ranges and the block boxes).
//   Bin:  the cells of every point binned by block, as the encoder takes them.
// Args: the resolution in tenths. The pool's size comes from QUILLET_THREADS.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "codec/block_list.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "io/point_cloud.h"

namespace {

using namespace quillet;

struct Cloud {
    DoubleArray1Doffset x, y, z;
    int count = 0;
    double minX = 0, maxX = 0, minY = 0, maxY = 0, minZ = 0, maxZ = 0;
};

// The scene of pipeline_bench, straight into the arrays.
void makeTile(Cloud& c, long points) {
    const double x0 = 512000.0, y0 = 5403000.0;
    c.x.initialize(points);
    c.y.initialize(points);
    c.z.initialize(points);
    c.x.setOffset(x0);
    c.y.setOffset(y0);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    c.minX = c.minY = c.minZ = 1e300;
    c.maxX = c.maxY = c.maxZ = -1e300;
    for (long i = 0; i < points; ++i) {
        const double fx = u(rng), fy = u(rng);
        double h = 180.0 + 25.0 * std::sin(fx * 6.0) * std::cos(fy * 4.0);
        const int bx = static_cast<int>(fx * 40), by = static_cast<int>(fy * 40);
        if ((bx * 7 + by * 3) % 11 == 0)
            h += 12.0;
        else if ((bx + by) % 5 == 0 && u(rng) < 0.5)
            h += 3.0 + 15.0 * u(rng);
        c.x.setVal(i, x0 + 1000.0 * fx);
        c.y.setVal(i, y0 + 1000.0 * fy);
        c.z.setVal(i, h);
        c.minX = std::min(c.minX, c.x.getVal(i));
        c.maxX = std::max(c.maxX, c.x.getVal(i));
        c.minY = std::min(c.minY, c.y.getVal(i));
        c.maxY = std::max(c.maxY, c.y.getVal(i));
        c.minZ = std::min(c.minZ, c.z.getVal(i));
        c.maxZ = std::max(c.maxZ, c.z.getVal(i));
    }
    c.count = static_cast<int>(points);
}

const Cloud& cloud() {
    static std::unique_ptr<Cloud> c = [] {
        auto made = std::make_unique<Cloud>();
        if (const char* path = std::getenv("QZ_STAGE_TILE")) {
            io::readLasPointCloud(made->x, made->y, made->z, made->minX, made->maxX, made->minY, made->maxY,
                                  made->minZ, made->maxZ, path);
            made->count = static_cast<int>(made->x.getSize());
        } else {
            makeTile(*made, 10'000'000);
        }
        return made;
    }();
    return *c;
}

codec::MultiGD gridOf(const Cloud& c, double r) {
    return codec::buildMultiGD(c.x, c.y, c.z, c.count, std::floor(c.minX), std::ceil(c.maxX),
                               std::floor(c.minY), std::ceil(c.maxY), std::floor(c.minZ), std::ceil(c.maxZ),
                               3.0 * r)
        .value();
}

void BM_Grid(benchmark::State& state) {
    const Cloud& c = cloud();
    const double r = static_cast<double>(state.range(0)) / 10.0;
    for (auto _ : state) {
        codec::MultiGD g = gridOf(c, r);
        benchmark::DoNotOptimize(g.tilesX);
    }
    state.SetItemsProcessed(state.iterations() * c.count);
}

void BM_Bin(benchmark::State& state) {
    const Cloud& c = cloud();
    const double r = static_cast<double>(state.range(0)) / 10.0;
    const codec::MultiGD g = gridOf(c, r);
    const codec::BlockList blocks = codec::buildBlockList(g);
    for (auto _ : state) {
        codec::CellBins bins = codec::binCells(c.x, c.y, c.z, c.count, g, blocks);
        benchmark::DoNotOptimize(bins.blocks());
    }
    state.counters["blocks"] = blocks.size();
    state.SetItemsProcessed(state.iterations() * c.count);
}

// Both, the binning taking the tiles the grid's scan found, as the
// compression does.
void BM_GridAndBin(benchmark::State& state) {
    const Cloud& c = cloud();
    const double r = static_cast<double>(state.range(0)) / 10.0;
    for (auto _ : state) {
        codec::PointTiles tiles;
        const codec::MultiGD g = codec::buildMultiGD(c.x, c.y, c.z, c.count, std::floor(c.minX),
                                                     std::ceil(c.maxX), std::floor(c.minY), std::ceil(c.maxY),
                                                     std::floor(c.minZ), std::ceil(c.maxZ), 3.0 * r, &tiles)
                                     .value();
        const codec::BlockList blocks = codec::buildBlockList(g);
        codec::CellBins bins = codec::binCells(c.x, c.y, c.z, c.count, g, blocks, &tiles);
        benchmark::DoNotOptimize(bins.blocks());
    }
    state.SetItemsProcessed(state.iterations() * c.count);
}

BENCHMARK(BM_Grid)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bin)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridAndBin)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
