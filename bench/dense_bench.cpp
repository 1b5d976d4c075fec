// The dense block coding against the default one.
//   BM_Bytes/FILE/R: archive bytes of both codings of a sample at resolution R
//     (tenths), their ratio, and for the files and resolutions measured with
//     the MPEG geometry codec at the same bound its bytes (mpeg_bytes) and the
//     dense archive's share of them (vs_mpeg, target at most 1).
//   BM_Tile/CODING/WHAT/R: compression (QZ_Compress-equivalent C call, LAS in,
//     Q3D out) and decompression (Q3D to LAS) of the 10-million-point tile that
//     `quillet synth` writes, at resolution R (tenths: r = 1.0 and 0.1), both
//     codings timed in the same process; the dense case's counter "vs_default"
//     is its mean time over the mean time of the default coding measured right
//     before it at the same resolution (target at most 2). All cores unless
//     QUILLET_THREADS says otherwise.
// Samples come from QZ_SAMPLE_DIR; absent files are skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "api/quillet.h"
#include "core/parallel.h"

namespace {

namespace fs = std::filesystem;

constexpr long kTilePoints = 10'000'000;

class Folder {
public:
    Folder() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-dense-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

private:
    fs::path folder_;
};

Folder& folder() {
    static Folder f;
    return f;
}

quillet_options optionsFor(double resolution, int coding) {
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = resolution;
    o.coding = coding;
    return o;
}

double secondsOf(const auto& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string sample(const char* name) { return std::string(QZ_SAMPLE_DIR) + "/" + name; }

// The MPEG geometry codec's bytes at the same bound, by file and resolution (tenths).
double mpegBytes(const std::string& file, long tenths) {
    static const std::map<std::pair<std::string, long>, double> table = {
        {{"autzen_trim.las", 10}, 61192}, {{"autzen_trim.las", 5}, 96164}, {{"autzen_trim.las", 1}, 187778},
        {{"sample_c.las", 10}, 461},      {{"sample_c.las", 1}, 14186},
    };
    const auto it = table.find({file, tenths});
    return it == table.end() ? 0.0 : it->second;
}

const char* const kSamples[] = {"autzen_trim.las", "sample_c.las",   "simple.las",     "vegetation_1_3.las",
                                "hextest.las",     "1_4_w_evlr.las", "extrabytes.las", "autzen_geo_proj.las"};

void BM_Bytes(benchmark::State& state) {
    const std::string file = kSamples[state.range(0)];
    const long tenths = state.range(1);
    const std::string input = sample(file.c_str());
    if (!fs::exists(input)) {
        state.SkipWithError("sample missing");
        return;
    }
    state.SetLabel(file + " r=" + std::to_string(tenths / 10.0).substr(0, 3));
    double bytes[2] = {0, 0};
    for (auto _ : state) {
        for (int coding : {QUILLET_CODING_DEFAULT, QUILLET_CODING_DENSE}) {
            const std::string out = folder().path(coding == 0 ? "b0.q3d" : "b1.q3d");
            quillet_options o = optionsFor(static_cast<double>(tenths) / 10.0, coding);
            // Geometry alone, as the codecs compared with store it: no
            // coordinate-system entry.
            o.keep_crs = 0;
            if (quillet_compress_file(input.c_str(), out.c_str(), &o) != QUILLET_OK) {
                state.SkipWithError("compression failed");
                return;
            }
            bytes[coding] = static_cast<double>(fs::file_size(out));
        }
    }
    state.counters["default_bytes"] = bytes[0];
    state.counters["dense_bytes"] = bytes[1];
    state.counters["ratio"] = bytes[1] / bytes[0];
    const double mpeg = mpegBytes(file, tenths);
    if (mpeg > 0) {
        state.counters["mpeg_bytes"] = mpeg;
        state.counters["vs_mpeg"] = bytes[1] / mpeg;
    }
}

void bytesArgs(benchmark::internal::Benchmark* b) {
    for (long s = 0; s < static_cast<long>(std::size(kSamples)); ++s)
        for (long tenths : {10, 5, 1}) b->Args({s, tenths});
}

// The tile of `quillet synth`, written once.
const std::string& tile() {
    static const std::string path = [] {
        const std::string p = folder().path("tile.las");
        const std::string command =
            std::string(QZ_TOOL_PATH) + " synth -q -n " + std::to_string(kTilePoints) + " " + p;
        if (std::system(command.c_str()) != 0) return std::string();
        return p;
    }();
    return path;
}

// Mean seconds of the default coding's runs, by what was run and the
// resolution, for the ratio.
std::map<std::pair<int, int>, double>& defaultSeconds() {
    static std::map<std::pair<int, int>, double> s;
    return s;
}

// range(0): coding; range(1): 0 compression, 1 decompression; range(2): the
// resolution in tenths.
void BM_Tile(benchmark::State& state) {
    const int coding = static_cast<int>(state.range(0));
    const int what = static_cast<int>(state.range(1));
    const int tenths = static_cast<int>(state.range(2));
    if (tile().empty()) {
        state.SkipWithError("quillet synth failed");
        return;
    }
    const quillet_options o = optionsFor(tenths / 10.0, coding);
    const std::string archive =
        folder().path("tile" + std::to_string(coding) + "_" + std::to_string(tenths) + ".q3d");
    const std::string output = folder().path("out.las");
    if (what == 1 && quillet_compress_file(tile().c_str(), archive.c_str(), &o) != QUILLET_OK) {
        state.SkipWithError("compression failed");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        quillet_status status = QUILLET_OK;
        const double t = secondsOf([&] {
            status = what == 0 ? quillet_compress_file(tile().c_str(), archive.c_str(), &o)
                               : quillet_decompress_file(archive.c_str(), output.c_str(), &o);
        });
        total += t;
        state.SetIterationTime(t);
        if (status != QUILLET_OK) state.SkipWithError("run failed");
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kTilePoints);
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
    state.counters["threads"] = quillet::core::workerCount();
    state.SetLabel(std::string(coding == 0 ? "default " : "dense ") + (what == 0 ? "compress" : "decompress") +
                   " r=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));
    const std::pair<int, int> key{what, tenths};
    if (coding == QUILLET_CODING_DEFAULT) {
        defaultSeconds()[key] = mean;
    } else if (defaultSeconds().count(key) != 0) {
        state.counters["vs_default"] = mean / defaultSeconds()[key];
    }
}

BENCHMARK(BM_Bytes)->Apply(bytesArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tile)
    ->Args({QUILLET_CODING_DEFAULT, 0, 10})
    ->Args({QUILLET_CODING_DENSE, 0, 10})
    ->Args({QUILLET_CODING_DEFAULT, 1, 10})
    ->Args({QUILLET_CODING_DENSE, 1, 10})
    ->Args({QUILLET_CODING_DEFAULT, 0, 1})
    ->Args({QUILLET_CODING_DENSE, 0, 1})
    ->Args({QUILLET_CODING_DEFAULT, 1, 1})
    ->Args({QUILLET_CODING_DENSE, 1, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
