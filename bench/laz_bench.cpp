// Speed of LAZ: the chunks of a real file (autzen_trim.laz, 110000 points of
// format 3 in three chunks) decoded on one thread, against loading the same
// points from its uncompressed twin; the whole file read through the LAS
// reader, whose chunks decode on the worker pool; and the encoding and
// decoding of a synthetic format-0 cloud as the LAZ output writes it. Items per
// second are points per second. The samples come from ../shared/data; the
// benchmarks skip when it is absent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "io/las_reader.h"
#include "io/laz/laz_source.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace {

namespace fs = std::filesystem;

std::string sample(const char* name) { return (fs::path(QZ_SAMPLE_DIR) / name).string(); }

std::vector<unsigned char> fileBytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    bytes.resize(fs::file_size(path));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

// One thread: the first chunk of autzen_trim.laz (50000 points of point,
// GPS time and colour items, version 2), decoded again and again.
void BM_LazChunkDecodeOneThread(benchmark::State& state) {
    const std::vector<unsigned char> file = fileBytes(sample("autzen_trim.laz"));
    if (file.empty()) {
        state.SkipWithError("no samples");
        return;
    }
    quillet::io::laz::Description d;
    d.compressor = quillet::io::laz::Compressor::pointwiseChunked;
    d.chunk_size = 50000;
    d.items = {{quillet::io::laz::ItemType::point10, 20, 2},
               {quillet::io::laz::ItemType::gpstime11, 8, 2},
               {quillet::io::laz::ItemType::rgb12, 6, 2}};
    std::uint32_t data_at = 0;
    std::memcpy(&data_at, file.data() + 96, 4);
    const unsigned char* chunk = file.data() + data_at + 8;
    const std::size_t size = file.size() - data_at - 8;
    std::vector<unsigned char> out(50000u * 34u);
    for (auto _ : state) {
        quillet::io::laz::ChunkDecoder decoder(d);
        std::string problem;
        decoder.start(chunk, size, 50000, problem);
        decoder.decode(out.data(), 50000, problem);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 50000);
}
BENCHMARK(BM_LazChunkDecodeOneThread)->Unit(benchmark::kMillisecond);

// A synthetic format-0 cloud of 1 million points on a jittered 1 m grid, as
// the LAS output writes it, and its LAZ form.
struct Format0 {
    std::vector<unsigned char> las, laz;
    Format0() {
        const int n = 1000000;
        DoubleArray1Doffset x, y, z;
        x.initialize(n);
        y.initialize(n);
        z.initialize(n);
        x.setOffset(630000.0);
        y.setOffset(4840000.0);
        for (int i = 0; i < n; ++i) {
            const double jitter = ((static_cast<long>(i) * 7919) % 100) * 0.01;
            x.setVal(i, 630000.0 + (i % 1000) + jitter);
            y.setVal(i, 4840000.0 + (i / 1000) + jitter);
            z.setVal(i, 100.0 + 20.0 * ((i % 1000) / 1000.0) + jitter);
        }
        const fs::path path =
            fs::temp_directory_path() / ("qz-laz-bench-" + std::to_string(::getpid()) + ".las");
        quillet::io::writeLasPointCloud(x, y, z, n, path.string());
        las = fileBytes(path.string());
        fs::remove(path);
        quillet::io::laz::compressLas(las, laz);
    }
};
const Format0& format0() {
    static const Format0 f;
    return f;
}

// One thread: encoding the format-0 cloud (the chunks run on the pool, so
// the pool is one thread when QUILLET_THREADS=1).
void BM_LazEncodeFormat0(benchmark::State& state) {
    const Format0& f = format0();
    std::vector<unsigned char> out;
    for (auto _ : state) {
        quillet::io::laz::compressLas(f.las, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_LazEncodeFormat0)->Unit(benchmark::kMillisecond);

// One thread: decoding the chunks of the format-0 cloud.
void BM_LazChunkDecodeFormat0(benchmark::State& state) {
    const Format0& f = format0();
    quillet::io::laz::Description d;
    d.compressor = quillet::io::laz::Compressor::pointwiseChunked;
    d.chunk_size = 50000;
    d.items = {{quillet::io::laz::ItemType::point10, 20, 2}};
    std::uint32_t data_at = 0;
    std::memcpy(&data_at, f.laz.data() + 96, 4);
    const unsigned char* chunk = f.laz.data() + data_at + 8;
    std::vector<unsigned char> out(50000u * 20u);
    for (auto _ : state) {
        quillet::io::laz::ChunkDecoder decoder(d);
        std::string problem;
        decoder.start(chunk, f.laz.size() - data_at - 8, 50000, problem);
        decoder.decode(out.data(), 50000, problem);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 50000);
}
BENCHMARK(BM_LazChunkDecodeFormat0)->Unit(benchmark::kMillisecond);

// The loader on a file: the LAZ sample and its LAS twin.
void load(benchmark::State& state, const char* name) {
    const std::string path = sample(name);
    if (!fs::exists(path)) {
        state.SkipWithError("no samples");
        return;
    }
    long points = 0;
    for (auto _ : state) {
        DoubleArray1Doffset x, y, z;
        double b[6];
        quillet::io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path);
        points = x.getSize();
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * points);
}
void BM_LoadLazFile(benchmark::State& state) { load(state, "autzen_trim.laz"); }
void BM_LoadLasTwin(benchmark::State& state) { load(state, "autzen_trim.las"); }
BENCHMARK(BM_LoadLazFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLasTwin)->Unit(benchmark::kMillisecond);

}  // namespace
