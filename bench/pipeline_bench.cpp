// Whole compressions and decompressions of a synthetic 10-million-point LAS
// tile (1 km square, terrain, flat roofs, trees), each set against what a
// user would do instead, measured in the same process right before it with
// the page cache warm: loading the same file with readLasPointCloud
// (compression) and writing the same points with writeLasPointCloud
// (decompression). The compression is also set against a load on one thread
// (load_1thread_ms, ratio_1thread_load), as the loader worked before it read
// large files on the pool. Every iteration times both; the counters give the mean
// times in milliseconds and their ratio (pipeline / baseline); with
// --benchmark_repetitions=N also their medians. The tile is made before any
// timing. Items per second are input points per second. The
// pool's size comes from QUILLET_THREADS (one figure per process), e.g.
//   for n in 1 2 4 8 16; do QUILLET_THREADS=$n build/bench/pipeline_bench; done
// or bench/compression_table.sh, which prints the compression figures as one
// table per resolution. The compression also reports the shares of its work
// (summed over threads) in deflating, encoding, I/O and the grid.
//
//   CompressPoints/N  a tile of N million points (1, 5, 10; with
//                     QZ_BENCH_LARGE=1 also 20 and 40) over the same square
//                     kilometre at r = 0.1: the time per million input points
//                     (ms_per_Mpoint) should stay flat
//   CompressDensity/N the same at the density of the 10-million-point tile:
//                     N million points over N / 10 square kilometres
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "api/exports.h"
#include "api/pack_times.h"
#include "core/arrays.h"
#include "core/parallel.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace {

namespace fs = std::filesystem;

constexpr long kPoints = 10'000'000;

// Writes a tile of the scene with the given number of points, square, of
// the given edge in kilometres.
void writeTile(const std::string& path, long points, double km = 1.0) {
    DoubleArray1Doffset x(points), y(points), z(points);
    const double x0 = 512000.0, y0 = 5403000.0;
    x.setOffset(x0);
    y.setOffset(y0);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (long i = 0; i < points; ++i) {
        const double fx = u(rng) * km, fy = u(rng) * km;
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
    QZ_SaveLas(path, 1, static_cast<int>(points), x, y, z);
}

class Fixture {
public:
    Fixture() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-pipeline-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
        input_ = path("tile.las");
        writeTile(input_, kPoints);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    const std::string& input() const { return input_; }
    // A tile of the given number of points and edge (km), made at its first
    // use; the benchmark tile for kPoints on a kilometre. The last other one
    // made is removed when the next is, so that at most one large tile lies
    // on the disk.
    const std::string& tile(long points, double km = 1.0) {
        if (points == kPoints && km == 1.0) return input_;
        if (points != otherPoints_ || km != otherKm_) {
            std::error_code ec;
            if (!other_.empty()) fs::remove(other_, ec);
            other_ = path("tile_" + std::to_string(points) + "_" + std::to_string(km) + ".las");
            writeTile(other_, points, km);
            otherPoints_ = points;
            otherKm_ = km;
        }
        return other_;
    }

private:
    fs::path folder_;
    std::string input_;
    std::string other_;
    long otherPoints_ = 0;
    double otherKm_ = 1.0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double secondsOf(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The mean times of the pipeline and its baseline, and their ratio.
void reportAgainst(benchmark::State& state, double pipeline, double baseline, const char* baselineName) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * pipeline / n;
    state.counters[baselineName] = 1e3 * baseline / n;
    state.counters["ratio"] = baseline > 0.0 ? pipeline / baseline : 0.0;
    state.counters["threads"] = quillet::core::workerCount();
}

void loadTile(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
              const std::string& path = fixture().input()) {
    double b[6];
    quillet::io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path);
    benchmark::DoNotOptimize(x.getSize());
}

void BM_Compress(benchmark::State& state) {
    const double resolution = static_cast<double>(state.range(0)) / 10.0;
    const std::string input = fixture().input();
    const std::string out = fixture().path("c.q3d");
    double load = 0.0, loadAlone = 0.0, compress = 0.0;
    quillet::api::PackTimes spent;
    for (auto _ : state) {
        // The load as the library does it (on the pool) and on one thread.
        loadAlone += secondsOf([] {
            const quillet::core::WorkerLimit one(1);
            DoubleArray1Doffset x, y, z;
            loadTile(x, y, z);
        });
        load += secondsOf([] {
            DoubleArray1Doffset x, y, z;
            loadTile(x, y, z);
        });
        int status = 0;
        quillet::api::resetPackTimes();
        const double t = secondsOf([&] { status = QZ_Compress(input, out, resolution, "", "", 0, 1); });
        const quillet::api::PackTimes p = quillet::api::packTimes();
        spent.load += p.load;
        spent.grid += p.grid;
        spent.encode += p.encode;
        spent.deflate += p.deflate;
        spent.write += p.write;
        compress += t;
        state.SetIterationTime(t);
        if (status != 0) state.SkipWithError("compression failed");
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    // Shares of the work summed over the threads: deflating, encoding (block
    // files and descriptor), I/O (loading the input, writing the archive) and
    // the grid with the binning.
    const double work = spent.load + spent.grid + spent.encode + spent.deflate + spent.write;
    if (work > 0.0) {
        state.counters["deflate_share"] = spent.deflate / work;
        state.counters["encode_share"] = spent.encode / work;
        state.counters["io_share"] = (spent.load + spent.write) / work;
        state.counters["grid_share"] = spent.grid / work;
    }
    reportAgainst(state, compress, load, "load_ms");
    state.counters["load_1thread_ms"] = 1e3 * loadAlone / static_cast<double>(state.iterations());
    state.counters["ratio_1thread_load"] = loadAlone > 0.0 ? compress / loadAlone : 0.0;
}

void BM_Decompress(benchmark::State& state) {
    const double resolution = static_cast<double>(state.range(0)) / 10.0;
    const std::string archive = fixture().path("d.q3d");
    const std::string output = fixture().path("d.las");
    QZ_Compress(fixture().input(), archive, resolution, "", "", 0, 1);
    DoubleArray1Doffset x, y, z;
    int count = 0;
    QZ_DecompressToMemory(archive, &count, &x, &y, &z);
    double write = 0.0, decompress = 0.0;
    for (auto _ : state) {
        write += secondsOf([&] { quillet::io::writeLasPointCloud(x, y, z, count, output); });
        int status = 0;
        const double t = secondsOf([&] { status = QZ_Decompress(archive, output, "", 0, 1); });
        decompress += t;
        state.SetIterationTime(t);
        if (status != 0) state.SkipWithError("decompression failed");
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["points_out"] = count;
    reportAgainst(state, decompress, write, "write_ms");
}

void compressPoints(benchmark::State& state, long points, double km) {
    const std::string& input = fixture().tile(points, km);
    const std::string out = fixture().path("p.q3d");
    double load = 0.0, compress = 0.0;
    for (auto _ : state) {
        load += secondsOf([&] {
            DoubleArray1Doffset x, y, z;
            loadTile(x, y, z, input);
        });
        int status = 0;
        const double t = secondsOf([&] { status = QZ_Compress(input, out, 0.1, "", "", 0, 1); });
        compress += t;
        state.SetIterationTime(t);
        if (status != 0) state.SkipWithError("compression failed");
    }
    state.SetItemsProcessed(state.iterations() * points);
    reportAgainst(state, compress, load, "load_ms");
    state.counters["ms_per_Mpoint"] = 1e3 * compress / static_cast<double>(state.iterations()) / (points / 1e6);
}

void BM_CompressPoints(benchmark::State& state) { compressPoints(state, state.range(0) * 1'000'000L, 1.0); }

void BM_CompressDensity(benchmark::State& state) {
    compressPoints(state, state.range(0) * 1'000'000L, std::sqrt(static_cast<double>(state.range(0)) / 10.0));
}

void pointCounts(benchmark::internal::Benchmark* b) {
    for (const int n : {1, 5, 10}) b->Arg(n);
    if (std::getenv("QZ_BENCH_LARGE") != nullptr) {
        b->Arg(20);
        b->Arg(40);
    }
}

BENCHMARK(BM_Compress)->Arg(10)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decompress)->Arg(10)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompressPoints)->Apply(pointCounts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompressDensity)->Apply(pointCounts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
