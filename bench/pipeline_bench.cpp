// Whole compressions and decompressions of a synthetic 10-million-point LAS
// tile (1 km square, terrain, flat roofs, trees), set against their own
// baselines measured in the same run: loading the file with readLasPointCloud
// alone, and writing the decoded points with writeLasPointCloud alone.
// Items per second are input points per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "api/exports.h"
#include "core/arrays.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace {

namespace fs = std::filesystem;

constexpr long kPoints = 10'000'000;

class Fixture {
public:
    Fixture() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-pipeline-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
        writeTile();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    const std::string& input() const { return input_; }

private:
    void writeTile() {
        input_ = path("tile.las");
        DoubleArray1Doffset x(kPoints), y(kPoints), z(kPoints);
        const double x0 = 512000.0, y0 = 5403000.0;
        x.setOffset(x0);
        y.setOffset(y0);
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (long i = 0; i < kPoints; ++i) {
            const double fx = u(rng), fy = u(rng);
            double h = 180.0 + 25.0 * std::sin(fx * 6.0) * std::cos(fy * 4.0);
            const int bx = static_cast<int>(fx * 40), by = static_cast<int>(fy * 40);
            if ((bx * 7 + by * 3) % 11 == 0)
                h += 12.0;  // flat roofs
            else if ((bx + by) % 5 == 0 && u(rng) < 0.5)
                h += 3.0 + 15.0 * u(rng);  // trees
            x.setVal(i, x0 + 1000.0 * fx);
            y.setVal(i, y0 + 1000.0 * fy);
            z.setVal(i, h);
        }
        QZ_SaveLas(input_, 1, static_cast<int>(kPoints), x, y, z);
    }

    fs::path folder_;
    std::string input_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadOnly(benchmark::State& state) {
    for (auto _ : state) {
        DoubleArray1Doffset x, y, z;
        double b[6];
        quillet::io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], fixture().input());
        benchmark::DoNotOptimize(x.getSize());
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_Compress(benchmark::State& state) {
    const double resolution = static_cast<double>(state.range(0)) / 10.0;
    const std::string out = fixture().path("c.q3d");
    for (auto _ : state) {
        const int status = QZ_Compress(fixture().input(), out, resolution, "", "", 0, 1);
        if (status != 0) state.SkipWithError("compression failed");
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}

void BM_WriteOnly(benchmark::State& state) {
    const double resolution = static_cast<double>(state.range(0)) / 10.0;
    const std::string archive = fixture().path("w.q3d");
    QZ_Compress(fixture().input(), archive, resolution, "", "", 0, 1);
    DoubleArray1Doffset x, y, z;
    int count = 0;
    QZ_DecompressToMemory(archive, &count, &x, &y, &z);
    for (auto _ : state) quillet::io::writeLasPointCloud(x, y, z, count, fixture().path("w.las"));
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["points_out"] = count;
}

void BM_Decompress(benchmark::State& state) {
    const double resolution = static_cast<double>(state.range(0)) / 10.0;
    const std::string archive = fixture().path("d.q3d");
    QZ_Compress(fixture().input(), archive, resolution, "", "", 0, 1);
    for (auto _ : state) {
        const int status = QZ_Decompress(archive, fixture().path("d.las"), "", 0, 1);
        if (status != 0) state.SkipWithError("decompression failed");
    }
    const auto bytes = fs::file_size(fixture().path("d.las"));
    const long count = static_cast<long>((bytes - 227) / 20);
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["points_out"] = static_cast<double>(count);
}

BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Compress)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteOnly)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decompress)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
