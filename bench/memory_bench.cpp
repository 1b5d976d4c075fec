// Peak resident memory of the decompression and of the refusals of hostile
// input, each run in a child process of its own (ru_maxrss of that child,
// from wait4), so that the figures do not carry over from one case to the
// next. Counters: peak_rss_mb and the status; time is secondary here.
//
//   FullBlockToFile   one block of 250 x 250 x 250 full cells (62 KB archive,
//                     421,875,000 points) decompressed to LAS; the output goes
//                     to /dev/null unless QZ_BENCH_OUTPUT names a folder with
//                     room for its 8.4 GB
//   CloudToFile/N     a synthetic cloud of N million points compressed at
//                     r = 0.1, then decompressed to LAS in the child
//   DeclaredGigabyte  an archive whose descriptor declares 1 GB
//   WideGrid          1,002 points over 100 km at r = 0.01 (refused)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/exports.h"
#include "core/arrays.h"

namespace {

namespace fs = std::filesystem;

// The folder of the run's archives, removed when the program ends (the
// children leave with _exit and remove nothing).
struct BenchFolder {
    fs::path path;
    BenchFolder() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("qz-memory-bench-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path benchFolder() {
    static const BenchFolder folder;
    return folder.path;
}

// Runs work in a child; its status and peak resident memory in MB. This
// process itself calls nothing of the library that starts threads.
std::pair<int, double> inChild(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() & 0xFF);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void put(std::string& s, const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); }
template <class T>
void put(std::string& s, T v) {
    put(s, &v, sizeof v);
}

// A zip archive of deflated entries, written with zlib directly.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
              std::uint32_t declaredFirst = 0) {
    std::string out, central;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto& [name, data] = entries[e];
        uLongf size = compressBound(static_cast<uLong>(data.size()));
        std::string packed(size, '\0');
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const std::uint32_t declared =
            e == 0 && declaredFirst != 0 ? declaredFirst : static_cast<std::uint32_t>(data.size());
        const auto offset = static_cast<std::uint32_t>(out.size());
        put<std::uint32_t>(out, 0x04034b50u);
        put<std::uint16_t>(out, 20);
        put<std::uint16_t>(out, 0);
        put<std::uint16_t>(out, 8);
        put<std::uint32_t>(out, 0);
        put<std::uint32_t>(out, crc);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(packed.size()));
        put<std::uint32_t>(out, declared);
        put<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
        put<std::uint16_t>(out, 0);
        out += name + packed;
        put<std::uint32_t>(central, 0x02014b50u);
        put<std::uint16_t>(central, 20);
        put<std::uint16_t>(central, 20);
        put<std::uint16_t>(central, 0);
        put<std::uint16_t>(central, 8);
        put<std::uint32_t>(central, 0);
        put<std::uint32_t>(central, crc);
        put<std::uint32_t>(central, static_cast<std::uint32_t>(packed.size()));
        put<std::uint32_t>(central, declared);
        put<std::uint16_t>(central, static_cast<std::uint16_t>(name.size()));
        for (int k = 0; k < 4; ++k) put<std::uint16_t>(central, 0);
        put<std::uint32_t>(central, 0);
        put<std::uint32_t>(central, offset);
        central += name;
    }
    const auto at = static_cast<std::uint32_t>(out.size());
    out += central;
    put<std::uint32_t>(out, 0x06054b50u);
    put<std::uint32_t>(out, 0);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(entries.size()));
    put<std::uint16_t>(out, static_cast<std::uint16_t>(entries.size()));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(central.size()));
    put<std::uint32_t>(out, at);
    put<std::uint16_t>(out, 0);
    std::ofstream(path, std::ios::binary) << out;
}

// The descriptor of one tile of 250 x 250 cells of edge 3 whose one block is
// 250 cells high.
std::string oneTileDescriptor() {
    std::string d = "2001";
    for (double v : {0.0, 747.0, 0.0, 747.0, 0.0, 747.0}) put(d, v);
    put<std::int32_t>(d, 1);
    put<std::int32_t>(d, 1);
    for (double v : {0.0, 1.0, 3.0, 750.0}) put(d, v);
    put<std::int32_t>(d, 250);
    for (double v : {-1.5, 748.5, -1.5, 748.5, 0.0, 747.0}) put(d, v);
    put<std::int32_t>(d, 1);
    put<std::int32_t>(d, 8);
    return d + "20019999";
}

std::string fullBlockArchive() {
    const std::string path = (benchFolder() / "full_block.q3d").string();
    if (fs::exists(path)) return path;
    const std::string d = oneTileDescriptor();
    std::string items;
    items.reserve(4 * 251 * 251 * 251 + 4);
    for (long c = 0; c < 251L * 251 * 251; ++c) put<std::int32_t>(items, 0x7FFFFFF);
    put<std::int32_t>(items, 0);
    writeZip(path, {{"20019999.gd", d}, {"20019999_1_1_1.dat", items}});
    return path;
}

std::string outputFolder() {
    const char* folder = std::getenv("QZ_BENCH_OUTPUT");
    return folder != nullptr ? std::string(folder) : std::string();
}

void report(benchmark::State& state, const std::pair<int, double>& run) {
    state.counters["peak_rss_mb"] = run.second;
    state.counters["status"] = run.first;
}

// The argument is the output type: 1 LAS, 4 LAZ.
void BM_FullBlockToFile(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const std::string archive = fullBlockArchive();
    const std::string out = outputFolder().empty() ? "/dev/null"
                                                   : outputFolder() + (type == 4 ? "/full_block.laz" : "/full_block.las");
    for (auto _ : state) report(state, inChild([&] { return QZ_Decompress(archive, out, "", 0, type); }));
    if (out != "/dev/null") fs::remove(out);
}

// Millions of points, and the output type (1 LAS, 4 LAZ).
void BM_CloudToFile(benchmark::State& state) {
    const long points = state.range(0) * 1'000'000L;
    const int type = static_cast<int>(state.range(1));
    const std::string archive = (benchFolder() / ("cloud_" + std::to_string(points) + ".q3d")).string();
    // Compressed in a child as well: the library's worker threads never start
    // in this process, so that every child forks a process of one thread.
    if (!fs::exists(archive)) {
        (void)inChild([&] {
            DoubleArray1Doffset x(points), y(points), z(points);
            std::mt19937_64 rng(5);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            for (long i = 0; i < points; ++i) {
                const double fx = u(rng), fy = u(rng);
                x.setVal(i, 1000.0 * fx);
                y.setVal(i, 1000.0 * fy);
                z.setVal(i, 100.0 + 20.0 * std::sin(6.0 * fx) * std::cos(4.0 * fy) + 10.0 * u(rng));
            }
            return QZ_CompressFromMemory(&x, &y, &z, archive, 0.1, 0, 0, 80, 1000, 1000, 130);
        });
    }
    const std::string out = (benchFolder() / (type == 4 ? "cloud.laz" : "cloud.las")).string();
    for (auto _ : state) report(state, inChild([&] { return QZ_Decompress(archive, out, "", 0, type); }));
    fs::remove(out);
}

void BM_DeclaredGigabyte(benchmark::State& state) {
    const std::string archive = (benchFolder() / "declared.q3d").string();
    writeZip(archive, {{"20019999.gd", oneTileDescriptor()}}, 1u << 30);
    for (auto _ : state)
        report(state, inChild([&] {
                   int count = 0;
                   DoubleArray1Doffset x, y, z;
                   return QZ_DecompressToMemory(archive, &count, &x, &y, &z);
               }));
}

void BM_WideGrid(benchmark::State& state) {
    for (auto _ : state)
        report(state, inChild([&] {
                   DoubleArray1Doffset x(1002), y(1002), z(1002);
                   for (int p = 0; p < 1002; ++p) {
                       x.setVal(p, p * 99.9);
                       y.setVal(p, (p * 7919 % 1002) * 99.9);
                       z.setVal(p, p % 13);
                   }
                   return QZ_CompressFromMemory(&x, &y, &z, (benchFolder() / "wide.q3d").string(), 0.01, 0, 0,
                                                0, 100000, 100000, 13);
               }));
}

}  // namespace

BENCHMARK(BM_FullBlockToFile)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CloudToFile)
    ->Args({10, 1})
    ->Args({40, 1})
    ->Args({40, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DeclaredGigabyte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WideGrid)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
