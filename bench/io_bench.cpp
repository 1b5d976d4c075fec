// Load and write speed of LAS point clouds: a synthetic file of 10 million
// format-1 points (written here, by the benchmark itself, into a temporary
// folder) is loaded with readLasPointCloud and written with writeLasPointCloud.
// Items per second are points per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/arrays.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace {

namespace fs = std::filesystem;

// Sets both the count in the header and the number of records written. It must not exceed 3163 x
// 3163 = 10,004,569, or the last rows would pass the y maximum stored in the header.
constexpr std::uint32_t kPoints = 10'000'000;

// Copies the bytes in host order, which matches LAS on a little-endian machine. memcpy is needed
// because fields sit at unaligned offsets such as 107 and 131; callers name T to fix the width of
// the field.
template <typename T>
void put(unsigned char* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

// A temporary folder holding the synthetic LAS file, removed at exit.
class Fixture {
public:
    Fixture() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-io-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
        input_ = (folder_ / "input.las").string();
        output_ = (folder_ / "output.las").string();
        // Must come last: writeInput opens input_ inside the folder created above.
        writeInput();
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        fs::remove_all(folder_, ec);
    }
    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }

private:
    // LAS 1.2, format 1 (28-byte records), scale 0.01, a survey-like offset,
    // points on a jittered 1 m grid of 3163 x 3163 with a gentle terrain.
    void writeInput() const {
        const double offset[3] = {630000.0, 4840000.0, 0.0};
        std::vector<unsigned char> header(227, 0);
        std::memcpy(header.data(), "LASF", 4);
        header[24] = 1;
        header[25] = 2;
        put<std::uint16_t>(&header[94], 227);
        put<std::uint32_t>(&header[96], 227);
        header[104] = 1;
        put<std::uint16_t>(&header[105], 28);
        put<std::uint32_t>(&header[107], kPoints);
        for (int a = 0; a < 3; ++a) {
            put<double>(&header[131 + 8 * a], 0.01);
            put<double>(&header[155 + 8 * a], offset[a]);
        }
        const int side = 3163;
        const double bounds[6] = {offset[0], offset[0] + side, offset[1], offset[1] + side, 0.0, 200.0};
        for (int a = 0; a < 3; ++a) {
            // LAS stores the maximum of each axis before its minimum, hence the odd index first.
            put<double>(&header[179 + 16 * a], bounds[2 * a + 1]);
            put<double>(&header[187 + 16 * a], bounds[2 * a]);
        }
        FILE* f = std::fopen(input_.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot write " + input_);
        std::fwrite(header.data(), 1, header.size(), f);
        // The fixed seed repeats the same sequence of jitter in each run, so timings compare on
        // equal input.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> jitter(0, 99);
        std::vector<unsigned char> chunk;
        chunk.reserve(28u * 100000u);
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            unsigned char r[28] = {};
            const int gx = static_cast<int>(i % side);
            const int gy = static_cast<int>(i / side);
            // Coordinates are stored in hundredths, without the offset: i = 3163 gives gx = 0 and
            // gy = 1, so y is 100 to 199, read back as 4840001.00 to 4840001.99.
            put<std::int32_t>(r + 0, gx * 100 + jitter(rng));
            put<std::int32_t>(r + 4, gy * 100 + jitter(rng));
            // Height climbs 0.25 per column and drops back every 200 columns; the largest value,
            // 10000 + 199 * 25 + 99 = 15074, is 150.74, within the 0 to 200 of the header.
            put<std::int32_t>(r + 8, 10000 + (gx % 200) * 25 + jitter(rng));
            put<double>(r + 20, 1.0e5 + i * 1e-4);
            chunk.insert(chunk.end(), r, r + 28);
            if (chunk.size() >= 28u * 100000u) {
                std::fwrite(chunk.data(), 1, chunk.size(), f);
                chunk.clear();
            }
        }
        // Writes the records left after the last full chunk; with 10,000,000 points, exactly 100
        // chunks, none remain.
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
    }

    fs::path folder_;
    std::string input_;
    std::string output_;
};

Fixture& fixture() {
    // Built on the first call, which both benchmarks make before their timed loop, so creating the
    // file is not measured.
    static Fixture f;
    return f;
}

void BM_LoadLas(benchmark::State& state) {
    const std::string& path = fixture().input();
    long points = 0;
    for (auto _ : state) {
        // Fresh arrays in each iteration make every load start from empty; their destruction is
        // timed too.
        DoubleArray1Doffset x, y, z;
        double b[6];
        if (quillet::io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], path) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        points = x.getSize();
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_LoadLas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteLas(benchmark::State& state) {
    DoubleArray1Doffset x, y, z;
    double b[6];
    // Loaded once, outside the loop, so that only the writing is timed; each iteration then writes
    // to the same output path.
    if (quillet::io::readLasPointCloud(x, y, z, b[0], b[1], b[2], b[3], b[4], b[5], fixture().input()) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    const int points = static_cast<int>(x.getSize());
    for (auto _ : state) {
        if (quillet::io::writeLasPointCloud(x, y, z, points, fixture().output()) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * points);
    state.counters["points"] = points;
}
BENCHMARK(BM_WriteLas)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
