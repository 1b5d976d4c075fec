// Speed of LAZ: the chunks of a real file (autzen_trim.laz, 110000 points of
// format 3 in three chunks) decoded on one thread, against loading the same
// points from its uncompressed twin; the same points as format 1, coded by
// the LAZ writer, encoded and decoded on one thread; the whole file read through the LAS
// reader, whose chunks decode on the worker pool; the real points of format
// 3 as they are, encoded whole and one chunk on one thread; and the encoding and
// decoding of synthetic clouds of formats 0 and 1 as the LAZ writer makes
// them, and the loading of the format-1 one from a file (the pool's scaling).
// Also the first chunk of an airborne tile of `quillet synth` as format 1.
// Items per second are points per second. The samples come from
// ../shared/data; the benchmarks on them skip when it is absent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// One thread: the first chunk of autzen_trim.laz (50000 points of format 3:
// point, GPS time and colour items, version 2), decoded again and again.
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

// A synthetic cloud of 1 million points on a jittered 1 m grid, as the LAS
// output writes it (format 0), or with GPS times of a 200 kHz scanner
// (format 1, records of 28 bytes), and its LAZ form, also as a file.
struct Synthetic {
    std::vector<unsigned char> las, laz;
    std::string laz_path;
    explicit Synthetic(int format) {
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
        const std::string stem = (fs::temp_directory_path() / ("qz-laz-bench-" + std::to_string(::getpid()) +
                                                               "-" + std::to_string(format)))
                                     .string();
        quillet::io::writeLasPointCloud(x, y, z, n, stem + ".las");
        las = fileBytes(stem + ".las");
        fs::remove(stem + ".las");
        if (format == 1 && las.size() == 227u + 20u * n) {
            std::vector<unsigned char> f1(las.begin(), las.begin() + 227);
            f1[104] = 1;
            const std::uint16_t length = 28;
            std::memcpy(&f1[105], &length, 2);
            for (int i = 0; i < n; ++i) {
                f1.insert(f1.end(), las.begin() + 227 + 20 * i, las.begin() + 227 + 20 * (i + 1));
                // Pulses every 5 microseconds, a scan line of 1000 points
                // every 10 ms.
                const double t = 250000.0 + (i / 1000) * 0.01 + (i % 1000) * 5e-6;
                unsigned char b[8];
                std::memcpy(b, &t, 8);
                f1.insert(f1.end(), b, b + 8);
            }
            las = std::move(f1);
        }
        quillet::io::laz::compressLas(las, laz);
        laz_path = stem + ".laz";
        FILE* f = std::fopen(laz_path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(laz.data(), 1, laz.size(), f);
            std::fclose(f);
        }
    }
    ~Synthetic() { fs::remove(laz_path); }
};
const Synthetic& synthetic(int format) {
    static const Synthetic f0(0), f1(1);
    return format == 0 ? f0 : f1;
}

// One thread: encoding the synthetic cloud of format 0 or 1 (the chunks run
// on the pool, so the pool is one thread when QUILLET_THREADS=1).
void BM_LazEncode(benchmark::State& state) {
    const Synthetic& f = synthetic(static_cast<int>(state.range(0)));
    if (f.laz.empty()) {
        state.SkipWithError("the synthetic cloud could not be made");
        return;
    }
    std::vector<unsigned char> out;
    for (auto _ : state) {
        quillet::io::laz::compressLas(f.las, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_LazEncode)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The points of autzen_trim.las (110000 of format 3) as format 1 (the core
// and the GPS time of every record, the colour left out), and their LAZ form
// as the writer makes it: real coordinates and times for the decoder of
// format 1.
struct RealFormat1 {
    std::vector<unsigned char> las, laz;
    RealFormat1() {
        const std::vector<unsigned char> src = fileBytes(sample("autzen_trim.las"));
        if (src.size() < 227) return;
        std::uint32_t offset = 0, n = 0;
        std::uint16_t length = 0;
        std::memcpy(&offset, src.data() + 96, 4);
        std::memcpy(&length, src.data() + 105, 2);
        std::memcpy(&n, src.data() + 107, 4);
        if (src[104] != 3 || length != 34 || src.size() < offset + std::size_t{n} * 34) return;
        las.assign(src.begin(), src.begin() + 227);
        const std::uint32_t at = 227, vlrs = 0;
        const std::uint16_t f1_length = 28;
        std::memcpy(&las[96], &at, 4);
        std::memcpy(&las[100], &vlrs, 4);
        las[104] = 1;
        std::memcpy(&las[105], &f1_length, 2);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto record = src.begin() + offset + std::size_t{i} * 34;
            las.insert(las.end(), record, record + 28);
        }
        if (!quillet::io::laz::compressLas(las, laz)) laz.clear();
    }
};
const RealFormat1& realFormat1() {
    static const RealFormat1 f;
    return f;
}

// One thread: encoding the real points as format 1.
void BM_LazEncodeRealFormat1(benchmark::State& state) {
    const RealFormat1& f = realFormat1();
    if (f.laz.empty()) {
        state.SkipWithError("no samples");
        return;
    }
    std::vector<unsigned char> out;
    for (auto _ : state) {
        quillet::io::laz::compressLas(f.las, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>((f.las.size() - 227) / 28));
}
BENCHMARK(BM_LazEncodeRealFormat1)->Unit(benchmark::kMillisecond);

// autzen_trim.las as it is (110000 points of format 3 behind 5 VLRs): the
// LAZ writer's point, GPS time and colour items.
const std::vector<unsigned char>& realFormat3() {
    static const std::vector<unsigned char> las = fileBytes(sample("autzen_trim.las"));
    return las;
}

// The whole file (three chunks, on the pool), with the bytes per point of
// the LAZ form as a counter.
void BM_LazEncodeRealFormat3(benchmark::State& state) {
    const std::vector<unsigned char>& las = realFormat3();
    std::vector<unsigned char> out;
    if (las.empty() || !quillet::io::laz::compressLas(las, out)) {
        state.SkipWithError("no samples");
        return;
    }
    for (auto _ : state) {
        quillet::io::laz::compressLas(las, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 110000);
    state.counters["laz_bytes_per_point"] = static_cast<double>(out.size()) / 110000.0;
}
BENCHMARK(BM_LazEncodeRealFormat3)->Unit(benchmark::kMillisecond);

// One thread: its first 50000 records coded as one chunk (the encoder's
// counterpart of BM_LazChunkDecodeOneThread).
void BM_LazChunkEncodeRealFormat3(benchmark::State& state) {
    const std::vector<unsigned char>& las = realFormat3();
    std::uint32_t offset = 0;
    if (las.size() >= 227) std::memcpy(&offset, las.data() + 96, 4);
    if (las.size() < offset + 50000u * 34u || las[104] != 3) {
        state.SkipWithError("no samples");
        return;
    }
    const quillet::io::laz::RecordLayout layout{3, 0};
    for (auto _ : state) {
        const std::vector<unsigned char> chunk =
            quillet::io::laz::compressChunk(las.data() + offset, 50000, layout);
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 50000);
}
BENCHMARK(BM_LazChunkEncodeRealFormat3)->Unit(benchmark::kMillisecond);

// One thread: decoding the first chunk (50000 points) of the LAZ form of
// format 0 or 1 (core, then GPS time) in `laz`.
void decodeFirstChunk(benchmark::State& state, const std::vector<unsigned char>& laz, int format) {
    quillet::io::laz::Description d;
    d.compressor = quillet::io::laz::Compressor::pointwiseChunked;
    d.chunk_size = 50000;
    d.items = {{quillet::io::laz::ItemType::point10, 20, 2}};
    if (format == 1) d.items.push_back({quillet::io::laz::ItemType::gpstime11, 8, 2});
    std::uint32_t data_at = 0;
    std::memcpy(&data_at, laz.data() + 96, 4);
    const unsigned char* chunk = laz.data() + data_at + 8;
    std::vector<unsigned char> out(50000u * d.recordLength());
    for (auto _ : state) {
        quillet::io::laz::ChunkDecoder decoder(d);
        std::string problem;
        decoder.start(chunk, laz.size() - data_at - 8, 50000, problem);
        decoder.decode(out.data(), 50000, problem);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 50000);
}

// The synthetic cloud of format 0 or 1.
void BM_LazChunkDecode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const Synthetic& f = synthetic(format);
    if (f.laz.empty()) {
        state.SkipWithError("the synthetic cloud could not be made");
        return;
    }
    decodeFirstChunk(state, f.laz, format);
}
BENCHMARK(BM_LazChunkDecode)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The real points as format 1.
void BM_LazChunkDecodeRealFormat1(benchmark::State& state) {
    const RealFormat1& f = realFormat1();
    if (f.laz.empty()) {
        state.SkipWithError("no samples");
        return;
    }
    decodeFirstChunk(state, f.laz, 1);
}
BENCHMARK(BM_LazChunkDecodeRealFormat1)->Unit(benchmark::kMillisecond);

// The first chunk of an airborne tile of `quillet synth` (format 1: terrain,
// roofs, trees of several returns, a lake; intensities, flight lines and
// GPS times of its own), coded by the LAZ writer, decoded on one thread.
void BM_LazChunkDecodeAirborneTile(benchmark::State& state) {
    static const std::vector<unsigned char> laz = [] {
        const std::string las = (fs::temp_directory_path() /
                                 ("qz-laz-bench-tile-" + std::to_string(::getpid()) + ".las"))
                                    .string();
        std::vector<unsigned char> coded;
        const std::string command = std::string(QZ_QUILLET_TOOL) + " synth " + las + " -n 200000 -q -f";
        if (std::system(command.c_str()) == 0) {
            if (!quillet::io::laz::compressLas(fileBytes(las), coded)) coded.clear();
        }
        fs::remove(las);
        return coded;
    }();
    if (laz.empty()) {
        state.SkipWithError("the tile could not be made");
        return;
    }
    decodeFirstChunk(state, laz, 1);
}
BENCHMARK(BM_LazChunkDecodeAirborneTile)->Unit(benchmark::kMillisecond);

// The loader on a file, in real time (a LAZ file's chunks decode on the pool).
void loadFile(benchmark::State& state, const std::string& path) {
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

// The LAZ sample and its LAS twin.
void load(benchmark::State& state, const char* name) {
    const std::string path = sample(name);
    if (!fs::exists(path)) {
        state.SkipWithError("no samples");
        return;
    }
    loadFile(state, path);
}
void BM_LoadLazFile(benchmark::State& state) { load(state, "autzen_trim.laz"); }
void BM_LoadLasTwin(benchmark::State& state) { load(state, "autzen_trim.las"); }
BENCHMARK(BM_LoadLazFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLasTwin)->Unit(benchmark::kMillisecond)->UseRealTime();

// The synthetic format-1 LAZ file of 20 chunks: run with QUILLET_THREADS=1,
// 2, 4, 8 for the scaling of the pool.
void BM_LoadSyntheticLaz(benchmark::State& state) { loadFile(state, synthetic(1).laz_path); }
BENCHMARK(BM_LoadSyntheticLaz)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
