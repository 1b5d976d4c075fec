// The compression pipelines: a cloud (from a file or from the caller's arrays)
// becomes a Q3D archive. Both exports share one packing core; they differ in
// where the cloud comes from, the texts they report, their progress schedule
// and their use of the stamp list.
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/file_moves.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/pack_times.h"
#include "api/pipeline.h"
#include "api/run_services.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/grid_files.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "format/entry_sizes.h"
#include "format/names.h"
#include "io/point_cloud.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// The stages of PackTimes, in nanoseconds.
enum Stage { kLoad, kGrid, kEncode, kDeflate, kWrite, kStages };
std::atomic<long long> stageNanoseconds[kStages];

// Adds the time from its making to its end to one stage.
class StageTimer {
public:
    explicit StageTimer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        const auto spent = std::chrono::steady_clock::now() - start_;
        stageNanoseconds[stage_].fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(), std::memory_order_relaxed);
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    Stage stage_;
    std::chrono::steady_clock::time_point start_;
};

template <class Work>
auto timed(Stage stage, Work&& work) {
    const StageTimer timer(stage);
    return work();
}

// How one export reports its packing: progress values and stamps.
struct PackProfile {
    int progressStart;   // the value the block phase counts from
    int progressBudget;  // spread over the blocks
    int progressAfterEncoding;
    bool fromMemory;  // stamps and the extra progress values of the memory export
};

void memoryStage(const PackProfile& profile, int percent) {
    if (!profile.fromMemory) return;
    core::takeStamp();
    core::progress(percent);
}

bool isValidResolution(double resolution) { return std::isfinite(resolution) && resolution > 0.0; }

// An entry made on a worker thread: its deflated content, or why it could
// not be had.
struct PackedEntry {
    core::Status status = core::Status::ok;
    archive::DeflatedEntry entry;
};

PackedEntry deflated(const std::vector<unsigned char>& bytes) {
    const StageTimer timer(kDeflate);
    return PackedEntry{core::Status::ok, archive::DeflateEntry(bytes.data(), bytes.size())};
}

// The entry of block b: the bytes of its block file, deflated.
PackedEntry packBlock(const CloudView& cloud, const codec::PointBins& bins, const codec::GridBox& box,
                      int b) {
    const core::Result<std::vector<unsigned char>> bytes = timed(kEncode, [&] {
        return codec::encodeBlockFile(*cloud.x, *cloud.y, *cloud.z, bins.pointsOf(b), bins.countOf(b), box);
    });
    if (!bytes) return PackedEntry{bytes.status(), {}};
    return deflated(*bytes);
}

// Work of a block, counted in points: its points and a fixed share for the
// block itself (its cells, its entry, its deflater's set-up).
constexpr std::size_t kBlockWork = 2048;
// The least work of one task on the pool.
constexpr std::size_t kRunWork = std::size_t{1} << 16;

// The blocks cut into runs of consecutive blocks of at least kRunWork each
// (the last may have less): run r is blocks [runs[r], runs[r + 1]).
std::vector<int> blockRuns(const codec::PointBins& bins) {
    std::vector<int> runs{0};
    std::size_t work = 0;
    for (int b = 0; b < bins.blocks(); ++b) {
        work += bins.countOf(b) + kBlockWork;
        if (work >= kRunWork) {
            runs.push_back(b + 1);
            work = 0;
        }
    }
    if (runs.back() != bins.blocks()) runs.push_back(bins.blocks());
    return runs;
}

// Packs the cloud into the archive at output. Returns a status; workingStatus
// receives the status of the working directory. The descriptor and the block
// files are made in memory and deflated on the pool; only the archive is
// written, in block order, on the calling thread.
int packCloud(const CloudView& cloud, codec::MultiGD& mgd, const std::string& fileBase,
              const std::string& output, const PackProfile& profile, int& workingStatus) {
    const WorkingDirectory work = makeWorkingDirectory();
    workingStatus = work.status;
    memoryStage(profile, 70);

    const std::string& prefix = work.prefix;
    const std::string archivePath = prefix + fileBase + ".q3d";

    // Whatever the run made in the working directory goes when it fails; only
    // a finished archive that could not be put at the output may be kept.
    bool keepWorking = false;
    struct Cleanup {
        const std::string& prefix;
        const bool& keep;
        ~Cleanup() {
            if (!keep && !prefix.empty() && platform::isDirectory(prefix)) (void)removeFolderTree(prefix);
        }
    };
    const Cleanup cleanup{prefix, keepWorking};
    archive::QcZipper zipper;  // closed before the cleanup runs
    const auto cancelled = [] { return core::code(core::Status::cancelled); };
    if (!zipper.OpenArchive(archivePath)) {
        core::message("Failed to creat the output compression File\r\n");
        return QZ_ERR_CREATE_Q3D;
    }
    const auto writeFailed = [&] {
        core::messagef("Failed to write %s: %s\r\n", archivePath.c_str(), lastErrorText().c_str());
        return QZ_ERR_CREATE_Q3D;
    };
    // Every entry carries the time its content was made.
    const archive::LocalFileTime made = archive::CurrentLocalTime();
    // Adds one entry made on the pool; a status for the run.
    const auto addEntry = [&](const std::string& name, const PackedEntry& packed) {
        if (packed.status != core::Status::ok) {
            reportNoMemory();
            return QZ_ERR_NO_MEMORY;
        }
        if (!packed.entry.ok) {
            core::messagef("Failed to add %s to the archive\r\n", name.c_str());
            return QZ_ERR_CREATE_Q3D;
        }
        const bool added = timed(kWrite, [&] { return zipper.AddDeflatedToZip(name, packed.entry, made); });
        return added ? QZ_OK : writeFailed();
    };

    mgd.name = fileBase;
    core::Result<std::vector<unsigned char>> descriptor =
        timed(kEncode, [&] { return codec::descriptorBytes(mgd); });
    if (!descriptor) {
        core::messagef("Failed to write %s: %s\r\n", format::descriptorName(fileBase).c_str(),
                       descriptor.problem().c_str());
        return QZ_ERR_CREATE_Q3D;
    }
    // The descriptor is deflated while the points are binned.
    core::Task<PackedEntry> descriptorEntry = core::runAsync([&] { return deflated(*descriptor); });

    const codec::BlockList blocks = timed(kGrid, [&] { return codec::buildBlockList(mgd); });
    const int n = static_cast<int>(blocks.I.size());
    // Every point is binned once into the blocks whose boxes hold it; each
    // block is then encoded from its own points only.
    const codec::PointBins bins = timed(kGrid, [&] {
        return n > 0 ? codec::binPoints(*cloud.x, *cloud.y, *cloud.z, cloud.count, mgd, blocks)
                     : codec::PointBins{};
    });

    memoryStage(profile, 72);
    if (const int status = addEntry(format::descriptorName(fileBase), descriptorEntry.get()); status != QZ_OK)
        return status;
    std::vector<unsigned char>().swap(*descriptor);
    memoryStage(profile, 75);
    memoryStage(profile, 78);
    memoryStage(profile, 81);

    if (n > 0) {
        const int step = profile.progressBudget / n;
        double p = profile.progressStart;
        // Runs of consecutive blocks are encoded and deflated ahead on the
        // pool, a bounded window of runs at a time; each block is added and
        // reported here, in block order.
        const std::vector<int> runs = blockRuns(bins);
        const std::size_t window = 2 * core::windowSize();
        std::deque<core::Task<std::vector<PackedEntry>>> pending;
        std::size_t nextRun = 0;
        const auto launch = [&] {
            while (nextRun + 1 < runs.size() && pending.size() < window) {
                const int from = runs[nextRun], to = runs[nextRun + 1];
                ++nextRun;
                pending.push_back(core::runAsync([&, from, to] {
                    std::vector<PackedEntry> packed;
                    packed.reserve(static_cast<std::size_t>(to - from));
                    for (int b = from; b < to; ++b)
                        packed.push_back(packBlock(cloud, bins, codec::blockBox(mgd, blocks, b), b));
                    return packed;
                }));
            }
        };
        int b = 0;
        while (b < n) {
            if (core::cancelRequested()) return cancelled();
            launch();
            const std::vector<PackedEntry> packed = pending.front().get();
            pending.pop_front();
            for (const PackedEntry& entry : packed) {
                const auto at = static_cast<std::size_t>(b);
                const std::string name =
                    format::blockFileName(fileBase, blocks.I[at], blocks.J[at], blocks.K[at]);
                if (const int status = addEntry(name, entry); status != QZ_OK) return status;
                ++b;
                if (profile.fromMemory) core::takeStamp();
                p += static_cast<double>(step);
                core::progress(static_cast<int>(p));
            }
        }
    }

    core::progress(profile.progressAfterEncoding);
    if (core::cancelRequested()) return cancelled();
    memoryStage(profile, 99);
    if (core::cancelRequested()) return core::code(core::Status::cancelled);

    if (!timed(kWrite, [&] { return zipper.CloseArchive(); })) {
        core::messagef("Failed to write %s: %s\r\n", archivePath.c_str(), lastErrorText().c_str());
        return QZ_ERR_CREATE_Q3D;
    }
    if (core::cancelRequested()) return cancelled();
    // The archive takes the output's place in one step: an earlier file there
    // is kept until the new one is complete.
    if (!timed(kWrite, [&] { return placeOutput(archivePath, output); })) {
        core::messagef("Failed to write %s: %s\r\n", output.c_str(), lastErrorText().c_str());
        // Only an archive in a folder of its own is kept; it is never left in
        // a folder shared with other files.
        if (keepsFailedArchive() && !prefix.empty()) {
            keepWorking = true;
            core::messagef("The finished archive was kept as %s\r\n", archivePath.c_str());
        } else {
            (void)platform::removeFile(archivePath);
        }
        return QZ_ERR_CREATE_Q3D;
    }
    return QZ_OK;
}

// A grid whose tables cannot be had (a resolution far too fine for the
// extent) fails as an allocation would: a grid too large for a reader is
// refused before anything is allocated, with the table's text and a line
// naming its size and the finest resolution that fits the extent.
core::Result<codec::MultiGD> buildGrid(const CloudView& cloud, double min_x, double max_x, double min_y,
                                       double max_y, double min_z, double max_z, double voxel) {
    const double xExtent = std::ceil(max_x) - std::floor(min_x);
    const double yExtent = std::ceil(max_y) - std::floor(min_y);
    const codec::GridSize size = codec::gridSizeFor(xExtent, yExtent, voxel, format::kFileBaseLength);
    if (!size.fits) {
        reportNoMemory();
        core::messagef(
            "The grid would have %.0f tiles (%.0f x %.0f) and a descriptor of %.0f bytes, more than the %llu "
            "bytes a reader accepts; the finest resolution that fits this extent is %g\r\n",
            size.tiles, size.tilesX, size.tilesY, size.descriptorBytes,
            static_cast<unsigned long long>(format::kMaxDescriptorBytes),
            codec::finestFittingResolution(xExtent, yExtent, format::kFileBaseLength));
        return core::Outcome::fail(core::Status::noMemory, "grid too large for its extent").failure();
    }
    core::Result<codec::MultiGD> mgd =
        codec::buildMultiGD(*cloud.x, *cloud.y, *cloud.z, cloud.count, std::floor(min_x), std::ceil(max_x),
                            std::floor(min_y), std::ceil(max_y), std::floor(min_z), std::ceil(max_z), voxel);
    if (!mgd) {
        reportNoMemory();
        if (mgd.status() == core::Status::noMemory && !mgd.problem().empty())
            core::messagef("The grid cannot be built: %s; choose a coarser resolution\r\n",
                           mgd.problem().c_str());
    }
    return mgd;
}

int compressFile(std::string input, std::string output, double resolution, std::string fileBase,
                 const std::string& logPath, int overwrite, int inputType) {
    const double start = core::nowMilliseconds();
    core::progress(10);
    makeAbsolutePath(input);
    makeAbsolutePath(output);
    makeFileBase(fileBase);

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", output.c_str());
    core::messagef("File Base : %s\r\n", fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Resolution : %.2lf\r\n", resolution);
    core::messagef("Overwrite Log : %d\r\n", overwrite);
    announceRunLog(logPath, overwrite);

    if (!isValidResolution(resolution)) {
        core::messagef("Resolution must be a positive number (got %g)\r\n", resolution);
        return QZ_ERR_UNKNOWN;
    }
    const double voxel = 3.0 * resolution;
    core::message("Start Loading the Input File...\r\n");
    if (core::cancelRequested()) return core::code(core::Status::cancelled);

    DoubleArray1Doffset x, y, z;
    double min_x = 0.0, max_x = 0.0, min_y = 0.0, max_y = 0.0, min_z = 0.0, max_z = 0.0;
    int status;
    if (inputType == 1) {
        status = timed(kLoad, [&] {
            return io::readLasPointCloud(x, y, z, min_x, max_x, min_y, max_y, min_z, max_z, input);
        });
    } else if (inputType == 2) {
        status = timed(kLoad, [&] {
            return io::readXyzBinaryPointCloud(x, y, z, min_x, max_x, min_y, max_y, min_z, max_z, input);
        });
    } else {
        return QZ_ERR_INPUT_TYPE;
    }
    if (status != QZ_OK) return status;
    if (core::cancelRequested()) return core::code(core::Status::cancelled);

    core::progress(20);
    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    core::message("Finished Loading...\r\n");
    const CloudView cloud{&x, &y, &z, static_cast<int>(x.getSize())};
    core::messagef("Number of Points : %d\r\n", cloud.count);

    core::Result<codec::MultiGD> mgd =
        timed(kGrid, [&] { return buildGrid(cloud, min_x, max_x, min_y, max_y, min_z, max_z, voxel); });
    if (!mgd) return core::code(mgd.status());

    int workingStatus = 0;
    status = packCloud(cloud, *mgd, fileBase, output, PackProfile{20, 70, 90, false}, workingStatus);
    if (status != QZ_OK) return status;

    const double seconds = (core::nowMilliseconds() - start) / 1000.0;
    core::messagef("Total Time = %.2lf seconds \r\n", seconds);

    if (!logPath.empty()) {
        const double q = static_cast<double>(platform::fileSize(output).value_or(0));
        const double s = static_cast<double>(platform::fileSize(input).value_or(0));
        const double qKB = q / 1024.0;
        const int compressedKB = static_cast<int>(std::ceil(qKB));
        // An empty archive has no ratio; 0 stands for it.
        const double ratio = qKB > 0.0 ? (s / 1024.0) / qKB : 0.0;
        const int ratioInt = ratio < 2147483647.0 ? static_cast<int>(ratio) : 2147483647;
        appendCompressionLog(logPath, overwrite, resolution, compressedKB, ratioInt, seconds);
    }
    core::progress(100);
    return workingStatus;
}

int compressArrays(const DoubleArray1Doffset* x, const DoubleArray1Doffset* y, const DoubleArray1Doffset* z,
                   const std::string& output, double resolution, double min_x, double min_y, double min_z,
                   double max_x, double max_y, double max_z) {
    core::resetStamps();
    core::takeStamp();
    core::progress(20);
    core::message("Start Compression............................................\r\n");
    if (x == nullptr || y == nullptr || z == nullptr) {
        core::message("No coordinate arrays given\r\n");
        return QZ_ERR_UNKNOWN;
    }
    if (!isValidResolution(resolution)) {
        core::messagef("Resolution must be a positive number (got %g)\r\n", resolution);
        return QZ_ERR_UNKNOWN;
    }
    const CloudView cloud = CloudView::of(*x, *y, *z);
    if (core::cancelRequested()) return core::code(core::Status::cancelled);

    core::Result<codec::MultiGD> mgd = timed(
        kGrid, [&] { return buildGrid(cloud, min_x, max_x, min_y, max_y, min_z, max_z, 3.0 * resolution); });
    if (!mgd) return core::code(mgd.status());
    core::takeStamp();
    core::progress(66);

    std::string fileBase;
    makeFileBase(fileBase);
    int workingStatus = 0;
    const int status = packCloud(cloud, *mgd, fileBase, output, PackProfile{20, 14, 95, true}, workingStatus);
    if (status != QZ_OK) return status;

    core::takeStamp();
    core::progress(100);
    core::messagef("Total Compression Time:\t%.2lf seconds\r\n", core::stampSeconds());
    return workingStatus;
}

}  // namespace

PackTimes packTimes() {
    const auto seconds = [](Stage s) { return static_cast<double>(stageNanoseconds[s].load()) / 1e9; };
    return PackTimes{seconds(kLoad), seconds(kGrid), seconds(kEncode), seconds(kDeflate), seconds(kWrite)};
}

void resetPackTimes() {
    for (auto& s : stageNanoseconds) s.store(0);
}

}  // namespace quillet::api

using namespace quillet;

int QZ_Compress(std::string input, std::string output, double resolution, std::string fileBase,
                std::string logPath, int overwriteLog, int inputType) {
    return api::guarded([&] {
        return api::exportedStatus(api::compressFile(std::move(input), std::move(output), resolution,
                                                     std::move(fileBase), logPath, overwriteLog, inputType));
    });
}

int QZ_CompressFromMemory(DoubleArray1Doffset* x, DoubleArray1Doffset* y, DoubleArray1Doffset* z,
                          std::string output, double resolution, double min_x, double min_y, double min_z,
                          double max_x, double max_y, double max_z) {
    return api::guarded([&] {
        return api::exportedStatus(
            api::compressArrays(x, y, z, output, resolution, min_x, min_y, min_z, max_x, max_y, max_z));
    });
}
