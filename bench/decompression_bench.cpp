// Decompressions to LAS of synthetic tiles made by `quillet synth`, each set
// against what a user would do instead: writing the same points with
// writeLasPointCloud, in the same process right before, page cache warm.
// Every iteration times both; the counters give the mean times in
// milliseconds, their ratio (decompress / write) and the time per million
// points.
//
//   Tile/R          the 10-million-point tile at r = R / 10 (1.0 and 0.1)
//   Points/N        a tile of N million points at r = 0.1 (1 to 40): the time
//                   per million output points should stay flat
//   Density/N       the same at the density of the 10-million-point tile: N
//                   million points over N / 10 square kilometres
//   SmallRun        a tile of 3,480 points at r = 0.1: the fixed cost of a run
//   Attributes/R    the 10-million-point tile kept with every attribute
//                   (--keep all) at r = R / 10, decompressed to LAS with its
//                   attributes (the C interface), against the same archive's
//                   geometry alone (QZ_Decompress: geometry_ms, and
//                   over_geometry = ms / geometry_ms) and against writing the
//                   same LAS with its attributes from memory (write_ms, ratio)
//
// The pool's size comes from QUILLET_THREADS (one figure per process), e.g.
//   for n in 1 2 4 8 16; do QUILLET_THREADS=$n build/bench/decompression_bench; done
// QZ_BENCH_LARGE=1 adds the tiles of 20 and 40 million points.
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
#include "api/quillet.h"
#include "core/arrays.h"
#include "core/parallel.h"
#include "io/attribute_reader.h"
#include "io/output_writers.h"

#ifndef QZ_QUILLET_TOOL
#define QZ_QUILLET_TOOL "quillet"
#endif

namespace {

namespace fs = std::filesystem;

class Tiles {
public:
    Tiles() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-decompression-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
    }
    ~Tiles() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // The archive of a tile of points (edge in metres) at resolution r, made
    // once; kept: with every attribute of the tile (through the C interface).
    const std::string& archive(long points, double r, long edge = 1000, bool kept = false) {
        const std::string tile = std::to_string(points) + "_" + std::to_string(edge);
        const std::string key = tile + "_" + std::to_string(r) + (kept ? "_kept" : "");
        auto it = archives_.find(key);
        if (it != archives_.end()) return it->second;
        const std::string las = path("tile_" + tile + ".las");
        if (!fs::exists(las)) {
            const std::string command = std::string(QZ_QUILLET_TOOL) + " synth " + las + " -n " +
                                        std::to_string(points) + " --edge " + std::to_string(edge) + " -q -f";
            if (std::system(command.c_str()) != 0) return archives_[key];
        }
        std::string& made = archives_[key];
        const std::string q3d = path("tile_" + key + ".q3d");
        if (kept) {
            quillet_options o;
            quillet_options_init(&o);
            o.resolution = r;
            o.keep = QUILLET_KEEP_ALL;
            if (quillet_compress_file(las.c_str(), q3d.c_str(), &o) == QUILLET_OK) made = q3d;
        } else if (QZ_Compress(las, q3d, r, "", "", 0, 1) == 0) {
            made = q3d;
        }
        return made;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

private:
    fs::path folder_;
    std::map<std::string, std::string> archives_;
};

Tiles& tiles() {
    static Tiles t;
    return t;
}

double secondsOf(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void decompressAgainstWrite(benchmark::State& state, long points, double r, long edge = 1000) {
    const std::string& archive = tiles().archive(points, r, edge);
    if (archive.empty()) {
        state.SkipWithError("the tile could not be made");
        return;
    }
    const std::string output = tiles().path("out.las");
    DoubleArray1Doffset x, y, z;
    int count = 0;
    if (QZ_DecompressToMemory(archive, &count, &x, &y, &z) != 0) {
        state.SkipWithError("decompression to memory failed");
        return;
    }
    double write = 0.0, decompress = 0.0;
    for (auto _ : state) {
        write += secondsOf([&] { quillet::io::writeLasPointCloud(x, y, z, count, output, r); });
        int status = 0;
        const double t = secondsOf([&] { status = QZ_Decompress(archive, output, "", 0, 1); });
        decompress += t;
        state.SetIterationTime(t);
        if (status != 0) state.SkipWithError("decompression failed");
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["points_out"] = count;
    state.counters["ms"] = 1e3 * decompress / n;
    state.counters["write_ms"] = 1e3 * write / n;
    state.counters["ratio"] = write > 0.0 ? decompress / write : 0.0;
    state.counters["ms_per_Mpoint"] = count > 0 ? 1e3 * decompress / n / (count / 1e6) : 0.0;
    state.counters["threads"] = quillet::core::workerCount();
}

void BM_Tile(benchmark::State& state) {
    decompressAgainstWrite(state, 10'000'000, static_cast<double>(state.range(0)) / 10.0);
}

void BM_Points(benchmark::State& state) { decompressAgainstWrite(state, state.range(0) * 1'000'000, 0.1); }

void BM_Density(benchmark::State& state) {
    const long edge = std::lround(1000.0 * std::sqrt(static_cast<double>(state.range(0)) / 10.0));
    decompressAgainstWrite(state, state.range(0) * 1'000'000, 0.1, edge);
}

void BM_SmallRun(benchmark::State& state) { decompressAgainstWrite(state, 3480, 0.1); }

// The tile kept with its attributes, decompressed to LAS with them, against
// its geometry alone and against writing the same LAS from memory.
void BM_Attributes(benchmark::State& state) {
    const double r = static_cast<double>(state.range(0)) / 10.0;
    const std::string& archive = tiles().archive(10'000'000, r, 1000, true);
    if (archive.empty()) {
        state.SkipWithError("the tile could not be made");
        return;
    }
    const std::string output = tiles().path("attributes.las");
    quillet_options o;
    quillet_options_init(&o);
    if (quillet_decompress_file(archive.c_str(), output.c_str(), &o) != QUILLET_OK) {
        state.SkipWithError("decompression with attributes failed");
        return;
    }
    DoubleArray1Doffset x, y, z;
    int count = 0;
    if (QZ_DecompressToMemory(archive, &count, &x, &y, &z) != 0) {
        state.SkipWithError("decompression to memory failed");
        return;
    }
    // The attributes as the output holds them, in the order of the points.
    quillet::core::Result<quillet::io::LasAttributes> read =
        quillet::io::readLasAttributes(output, QUILLET_KEEP_ALL, count);
    if (!read) {
        state.SkipWithError("the attributes of the output could not be read");
        return;
    }
    const quillet::format::PointAttributes& attributes = read->attributes;
    double write = 0.0, geometry = 0.0, decompress = 0.0;
    for (auto _ : state) {
        write += secondsOf(
            [&] { quillet::io::writeLasPointCloud(x, y, z, count, output, r, nullptr, &attributes); });
        int status = 0;
        geometry += secondsOf([&] { status = QZ_Decompress(archive, output, "", 0, 1); });
        if (status != 0) state.SkipWithError("decompression of the geometry failed");
        const double t =
            secondsOf([&] { status = quillet_decompress_file(archive.c_str(), output.c_str(), &o); });
        decompress += t;
        state.SetIterationTime(t);
        if (status != QUILLET_OK) state.SkipWithError("decompression with attributes failed");
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["points_out"] = count;
    state.counters["ms"] = 1e3 * decompress / n;
    state.counters["geometry_ms"] = 1e3 * geometry / n;
    state.counters["write_ms"] = 1e3 * write / n;
    state.counters["over_geometry"] = geometry > 0.0 ? decompress / geometry : 0.0;
    state.counters["ratio"] = write > 0.0 ? decompress / write : 0.0;
    state.counters["threads"] = quillet::core::workerCount();
}

void largeTiles(benchmark::internal::Benchmark* b) {
    for (const int n : {1, 5, 10}) b->Arg(n);
    if (std::getenv("QZ_BENCH_LARGE") != nullptr) {
        b->Arg(20);
        b->Arg(40);
    }
}

BENCHMARK(BM_Tile)->Arg(10)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Points)->Apply(largeTiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Density)->Apply(largeTiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Attributes)->Arg(10)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SmallRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
