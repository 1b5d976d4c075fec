// The cost of a very sparse grid: 100,000 points spread uniformly over
// 10 km x 10 km (z within 5 m) compressed at r = 0.01, which gives about
// 1.78 million tiles and some 98,000 used blocks of a point or two each, so
// that nearly all the work is per block and per archive entry. Each figure
// is set against what the run must do at least, measured in the same
// process right before it with the page cache warm:
//
//   Compress    QZ_Compress of the LAS file (the points are in the page
//               cache) against building the grid of the same points, making
//               its descriptor, deflating it and writing it as the one entry
//               of an archive: the descriptor alone
//   Decompress  QZ_Decompress of that archive to LAS against writing the
//               decompressed points to LAS with writeLasPointCloud
//   WriteEntries the zipper alone: 98,000 entries of 12 bytes, deflated
//               ahead, added to an archive and closed (ms, and us_per_entry)
//
// The counters give the mean times in milliseconds, the baseline's and
// their ratio (run / baseline), the archive's size and the pool's threads;
// the compression also the work of its stages summed over the threads. The pool's size comes from QUILLET_THREADS (one figure a
// process):
//   for n in 1 16; do QUILLET_THREADS=$n build/bench/sparse_bench; done
// When QZ_BENCH_OUTPUT names a folder, the input (sparse.las) and the
// archive (sparse.q3d) are copied there, for a look with other tools.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/pack_times.h"
#include "archive/zipper.h"
#include "codec/grid_files.h"
#include "codec/tile_grid.h"
#include "core/arrays.h"
#include "core/parallel.h"
#include "format/names.h"
#include "io/output_writers.h"
#include "io/point_cloud.h"

namespace {

namespace fs = std::filesystem;

constexpr long kPoints = 100'000;
constexpr double kExtent = 10'000.0;  // metres, square
constexpr double kResolution = 0.01;

class Fixture {
public:
    Fixture() {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("qz-sparse-bench-" + std::to_string(rd()));
        fs::create_directories(folder_);
        input_ = path("sparse.las");
        DoubleArray1Doffset x(kPoints), y(kPoints), z(kPoints);
        const double x0 = 300000.0, y0 = 4800000.0;
        x.setOffset(x0);
        y.setOffset(y0);
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (long i = 0; i < kPoints; ++i) {
            x.setVal(i, x0 + kExtent * u(rng));
            y.setVal(i, y0 + kExtent * u(rng));
            z.setVal(i, 200.0 + 5.0 * u(rng));
        }
        QZ_SaveLas(input_, 1, static_cast<int>(kPoints), x, y, z);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    const std::string& input() const { return input_; }

private:
    fs::path folder_;
    std::string input_;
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

void reportAgainst(benchmark::State& state, double run, double baseline, const char* baselineName) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * run / n;
    state.counters[baselineName] = 1e3 * baseline / n;
    state.counters["ratio"] = baseline > 0.0 ? run / baseline : 0.0;
    state.counters["threads"] = quillet::core::workerCount();
}

// The points as the compression loads them.
struct Cloud {
    DoubleArray1Doffset x, y, z;
    double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
};

const Cloud& loadedCloud() {
    static const Cloud cloud = [] {
        Cloud c;
        quillet::io::readLasPointCloud(c.x, c.y, c.z, c.minX, c.minY, c.minZ, c.maxX, c.maxY, c.maxZ,
                                       fixture().input());
        return c;
    }();
    return cloud;
}

// The least a compression of the cloud must do: its grid, its descriptor
// deflated and written as an archive of that one entry. False on failure.
bool writeDescriptorOnly(const Cloud& c, const std::string& output) {
    namespace codec = quillet::codec;
    namespace archive = quillet::archive;
    const int count = static_cast<int>(c.x.getSize());
    quillet::core::Result<codec::MultiGD> mgd =
        codec::buildMultiGD(c.x, c.y, c.z, count, std::floor(c.minX), std::ceil(c.maxX), std::floor(c.minY),
                            std::ceil(c.maxY), std::floor(c.minZ), std::ceil(c.maxZ), 3.0 * kResolution);
    if (!mgd) return false;
    mgd->name = "20019999";
    const quillet::core::Result<std::vector<unsigned char>> bytes = codec::descriptorBytes(*mgd);
    if (!bytes) return false;
    archive::QcZipper zipper;
    return zipper.OpenArchive(output) &&
           zipper.AddDeflatedToZip(quillet::format::descriptorName(mgd->name),
                                   archive::DeflateEntry(bytes->data(), bytes->size()),
                                   archive::CurrentLocalTime()) &&
           zipper.CloseArchive();
}

void BM_Compress(benchmark::State& state) {
    const std::string input = fixture().input();
    const std::string out = fixture().path("c.q3d");
    const std::string descriptorOnly = fixture().path("descriptor.q3d");
    const Cloud& cloud = loadedCloud();
    double baseline = 0.0, compress = 0.0;
    quillet::api::PackTimes spent;
    for (auto _ : state) {
        bool written = false;
        baseline += secondsOf([&] { written = writeDescriptorOnly(cloud, descriptorOnly); });
        if (!written) state.SkipWithError("descriptor not written");
        int status = 0;
        quillet::api::resetPackTimes();
        const double t = secondsOf([&] { status = QZ_Compress(input, out, kResolution, "", "", 0, 1); });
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
    if (const char* keep = std::getenv("QZ_BENCH_OUTPUT"); keep != nullptr && fs::exists(out)) {
        std::error_code ec;
        fs::copy_file(out, fs::path(keep) / "sparse.q3d", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(input, fs::path(keep) / "sparse.las", fs::copy_options::overwrite_existing, ec);
    }
    if (fs::exists(out)) state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
    if (fs::exists(descriptorOnly))
        state.counters["descriptor_MB"] = static_cast<double>(fs::file_size(descriptorOnly)) / 1e6;
    // Where the work went, in ms summed over the threads: loading, the grid
    // and the binning, encoding (block files and descriptor), deflating and
    // writing the archive.
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = 1e3 * spent.load / n;
    state.counters["grid_ms"] = 1e3 * spent.grid / n;
    state.counters["encode_ms"] = 1e3 * spent.encode / n;
    state.counters["deflate_ms"] = 1e3 * spent.deflate / n;
    state.counters["zip_write_ms"] = 1e3 * spent.write / n;
    reportAgainst(state, compress, baseline, "descriptor_ms");
}

void BM_Decompress(benchmark::State& state) {
    const std::string archive = fixture().path("d.q3d");
    const std::string output = fixture().path("d.las");
    if (QZ_Compress(fixture().input(), archive, kResolution, "", "", 0, 1) != 0) {
        state.SkipWithError("compression failed");
        return;
    }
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

void BM_WriteEntries(benchmark::State& state) {
    namespace archive = quillet::archive;
    constexpr int kEntries = 98'000;
    std::vector<archive::DeflatedEntry> entries;
    std::vector<std::string> names;
    std::mt19937 rng(3);
    for (int e = 0; e < kEntries; ++e) {
        unsigned char bytes[12];
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : 0);
        entries.push_back(archive::DeflateEntry(bytes, sizeof bytes));
        names.push_back("20019999_" + std::to_string(e % 300 + 1) + "_" + std::to_string(e / 300 + 1) + "_1.dat");
    }
    const std::string out = fixture().path("entries.zip");
    const archive::LocalFileTime time = archive::CurrentLocalTime();
    double total = 0.0;
    for (auto _ : state) {
        bool ok = true;
        const double t = secondsOf([&] {
            archive::QcZipper zipper;
            ok = zipper.OpenArchive(out);
            for (int e = 0; ok && e < kEntries; ++e) ok = zipper.AddDeflatedToZip(names[e], entries[e], time);
            ok = zipper.CloseArchive() && ok;
        });
        total += t;
        state.SetIterationTime(t);
        if (!ok) state.SkipWithError("archive not written");
    }
    state.counters["ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["us_per_entry"] = 1e6 * total / static_cast<double>(state.iterations()) / kEntries;
}

BENCHMARK(BM_Compress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decompress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteEntries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
