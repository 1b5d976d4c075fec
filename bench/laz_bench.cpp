// Decode speed of LAZ: the chunks of a real file (autzen_trim.laz, 110000
// points of format 3 in three chunks) decoded on one thread, against loading
// the same points from its uncompressed twin; and the whole file read
// through the LAS reader, whose chunks decode on the worker pool. Items per
// second are points per second. The samples come from ../shared/data; the
// benchmarks skip when it is absent.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "io/las_reader.h"
#include "io/laz/laz_source.h"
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
