// The compression pipelines: a cloud (from a file or from the caller's arrays)
// becomes a Q3D archive. Both exports share one packing core; they differ in
// where the cloud comes from, the texts they report, their progress schedule
// and their use of the stamp list.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "api/archive_extras.h"
#include "api/attributes_run.h"
#include "api/block_coding.h"
#include "api/exports.h"
#include "api/file_moves.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/pack_times.h"
#include "api/pipeline.h"
#include "api/run_services.h"
#include "archive/deflater.h"
#include "archive/zipper.h"
#include "codec/block_list.h"
#include "codec/block_slabs.h"
#include "codec/dense_blocks.h"
#include "codec/grid_files.h"
#include "codec/point_groups.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "format/entry_sizes.h"
#include "format/las_extras.h"
#include "format/names.h"
#include "io/las_records.h"
#include "io/output_writers.h"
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

// What an archive holds beside the grid's files and how its entries are dated.
struct PackExtras {
    const std::vector<unsigned char>* crs = nullptr;      // the "BASE.x.crs" entry's bytes
    std::optional<std::int64_t> entryTime;                // fixed entry times, else the time of the run
    const format::PointAttributes* attributes = nullptr;  // of the cloud's points; one entry a kind
};

// An entry made on a worker thread: its deflated content, or why it could
// not be had, and for a block file the points it decodes to (when asked).
struct PackedEntry {
    core::Status status = core::Status::ok;
    archive::DeflatedEntry entry;
    long points = -1;
    std::string name;  // of a block file: its entry's name
};

PackedEntry failedEntry(core::Status status) {
    PackedEntry failed;
    failed.status = status;
    return failed;
}

// With mayStore, content that deflating cannot shrink is stored as it is.
PackedEntry deflated(const std::vector<unsigned char>& bytes, bool mayStore = false) {
    const StageTimer timer(kDeflate);
    PackedEntry packed;
    packed.entry = archive::DeflateEntry(bytes.data(), bytes.size(), mayStore);
    return packed;
}

// The points of every block: their cells, or for a run that keeps
// attributes their indices (the attributes' groups need them).
struct RunBins {
    codec::CellBins cells;
    codec::PointBins points;
    bool byCells = true;

    std::size_t countOf(int b) const { return byCells ? cells.countOf(b) : points.countOf(b); }
    int blocks() const { return byCells ? cells.blocks() : points.blocks(); }
    core::Result<codec::SparseCells> encode(const CloudView& cloud, const codec::GridBox& box, int b) const {
        if (byCells) return codec::encodeBinnedBlock(*cloud.x, *cloud.y, *cloud.z, cells, b, box);
        return codec::encodeBlockSparse(*cloud.x, *cloud.y, *cloud.z, points.pointsOf(b), points.countOf(b),
                                        box);
    }
    core::Result<std::vector<unsigned char>> encodeFile(const CloudView& cloud, const codec::GridBox& box,
                                                        int b) const {
        if (byCells) return codec::encodeBinnedBlockFile(*cloud.x, *cloud.y, *cloud.z, cells, b, box);
        return codec::encodeBlockFile(*cloud.x, *cloud.y, *cloud.z, points.pointsOf(b), points.countOf(b), box);
    }
};

// The entry of block b: the bytes of its block file in the coding of the
// run, deflated; with countPoints also the points the block decodes to.
PackedEntry packBlock(const CloudView& cloud, const RunBins& bins, const codec::GridBox& box, int b, bool dense,
                      bool countPoints) {
    if (!dense && !countPoints) {
        const core::Result<std::vector<unsigned char>> bytes =
            timed(kEncode, [&] { return bins.encodeFile(cloud, box, b); });
        if (!bytes) return failedEntry(bytes.status());
        return deflated(*bytes);
    }
    long points = -1;
    const core::Result<std::vector<unsigned char>> bytes =
        timed(kEncode, [&]() -> core::Result<std::vector<unsigned char>> {
            const core::Result<codec::SparseCells> cells = bins.encode(cloud, box, b);
            if (!cells) return cells.failure();
            if (countPoints) points = codec::blockPointCount(*cells, box);
            if (!dense) return codec::sparseBlockBytes(*cells, box);
            std::vector<unsigned char> coded = codec::encodeBlockDense(*cells, box);
            if (coded.empty())
                return core::Result<std::vector<unsigned char>>::fail(core::Status::noMemory,
                                                                      "block too large for a cell array");
            return coded;
        });
    if (!bytes) return failedEntry(bytes.status());
    // A dense block is coded to near its entropy already: stored as it is
    // when deflating cannot shrink it (readers of the default coding alone
    // never open such an archive).
    PackedEntry packed = deflated(*bytes, dense);
    packed.points = points;
    return packed;
}

// Work of a block, counted in points: its points and a fixed share for the
// block itself (its cells, its entry, its deflater's set-up).
constexpr std::size_t kBlockWork = 2048;
// The least work of one task on the pool.
constexpr std::size_t kRunWork = std::size_t{1} << 13;
// The most bytes of deflated blocks held while the descriptor is deflated,
// and what one held entry is counted for beside its bytes.
constexpr std::size_t kHeldRunBytes = std::size_t{64} << 20;
constexpr std::size_t kHeldEntryBytes = 96;

// The blocks cut into runs of consecutive blocks of at least kRunWork each
// (the last may have less): run r is blocks [runs[r], runs[r + 1]).
std::vector<int> blockRuns(const RunBins& bins) {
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
// written, in block order, on the calling thread. The extras' attributes (of
// the cloud's points, may be null) are stored after the block files, one
// entry a kind, and then the coordinate-system entry.
int packCloud(const CloudView& cloud, codec::MultiGD& mgd, codec::PointTiles& tiles,
              const std::string& fileBase, const std::string& output, const PackProfile& profile,
              int& workingStatus, const PackExtras& extras = {}) {
    const format::PointAttributes* attributes = extras.attributes;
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
    // Every entry carries the time its content was made, or the fixed time
    // of a reproducible archive.
    const archive::LocalFileTime made =
        extras.entryTime ? archive::UtcFileTime(*extras.entryTime) : archive::CurrentLocalTime();
    const bool dense = compressionCoding() == format::BlockCoding::dense;
    if (dense) std::memcpy(mgd.version, format::kDenseVersionText, format::kVersionLength + 1);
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
    // The descriptor is made and deflated while the points are binned and
    // the first blocks encoded; the grid is only read meanwhile.
    std::string descriptorProblem;
    core::Task<PackedEntry> descriptorEntry = core::runAsync([&] {
        const core::Result<std::vector<unsigned char>> descriptor =
            timed(kEncode, [&] { return codec::descriptorBytes(mgd); });
        if (!descriptor) {
            descriptorProblem = descriptor.problem();
            return failedEntry(descriptor.status());
        }
        return deflated(*descriptor);
    });

    const codec::BlockList blocks = timed(kGrid, [&] { return codec::buildBlockList(mgd); });
    const int n = static_cast<int>(blocks.I.size());
    // Every point is binned once into the blocks whose boxes hold it; each
    // block is then encoded from its own points only. The binning takes the
    // points' tiles; without blocks they are let go here.
    RunBins bins;
    bins.byCells = attributes == nullptr;
    timed(kGrid, [&] {
        if (n == 0) {
            codec::PointTiles().of.swap(tiles.of);
            return;
        }
        if (bins.byCells) {
            bins.cells = codec::binCells(*cloud.x, *cloud.y, *cloud.z, cloud.count, mgd, blocks, &tiles);
        } else {
            bins.points = codec::binPoints(*cloud.x, *cloud.y, *cloud.z, cloud.count, mgd, blocks, &tiles);
        }
    });

    // A point in no block would be left out of the archive: the caller's
    // extent (from memory) does not hold it.
    if (const std::uint64_t lost = bins.byCells ? bins.cells.unbinned() : bins.points.unbinned(); lost > 0) {
        core::messagef("Points outside the grid's extent: no block holds %llu of the %d points\r\n",
                       static_cast<unsigned long long>(lost), cloud.count);
        return QZ_ERR_UNKNOWN;
    }
    memoryStage(profile, 72);
    // The descriptor, first in the archive, is added once its deflating has
    // ended; the blocks are encoded meanwhile and held until then.
    bool descriptorAdded = false;
    const auto addDescriptor = [&]() -> int {
        descriptorAdded = true;
        const PackedEntry entry = descriptorEntry.get();
        if (entry.status != core::Status::ok) {
            core::messagef("Failed to write %s: %s\r\n", format::descriptorName(fileBase).c_str(),
                           descriptorProblem.c_str());
            return QZ_ERR_CREATE_Q3D;
        }
        const int status = addEntry(format::descriptorName(fileBase), entry);
        memoryStage(profile, 75);
        memoryStage(profile, 78);
        memoryStage(profile, 81);
        return status;
    };
    if (n == 0) {
        if (const int status = addDescriptor(); status != QZ_OK) return status;
    }

    std::vector<NamedBytes> attributeEntriesMade;
    if (n > 0) {
        // The input points behind every decoded point, checked block by
        // block against the encoded cells.
        core::Result<codec::SubCellGroups> groups = codec::SubCellGroups{};
        if (attributes != nullptr) {
            groups = codec::groupBySubCell(*cloud.x, *cloud.y, *cloud.z, mgd, blocks, bins.points);
            if (!groups) {
                reportNoMemory();
                return QZ_ERR_NO_MEMORY;
            }
        }
        const int step = profile.progressBudget / n;
        double p = profile.progressStart;
        // Runs of consecutive blocks are encoded and deflated ahead on the
        // pool, a bounded window of runs at a time; each block is added and
        // reported here, in block order.
        const std::vector<int> runs = blockRuns(bins);
        const std::size_t window = 2 * core::windowSize();
        std::deque<core::Task<std::vector<PackedEntry>>> pending;
        std::size_t nextRun = 0;
        const auto packRun = [&](int from, int to) {
            return core::runAsync([&, from, to] {
                std::vector<PackedEntry> packed;
                packed.reserve(static_cast<std::size_t>(to - from));
                for (int b = from; b < to; ++b) {
                    packed.push_back(packBlock(cloud, bins, codec::blockBox(mgd, blocks, b), b, dense,
                                               attributes != nullptr));
                    const auto at = static_cast<std::size_t>(b);
                    packed.back().name = format::blockFileName(fileBase, blocks.I[at], blocks.J[at], blocks.K[at]);
                }
                return packed;
            });
        };
        // The runs launched together are queued largest first, so that a
        // few large blocks at the end of the queue do not keep one thread
        // busy after the others have run out of work; they are still added
        // in block order.
        const auto launch = [&] {
            const std::size_t first = nextRun;
            while (nextRun + 1 < runs.size() && pending.size() + (nextRun - first) < window) ++nextRun;
            const std::size_t count = nextRun - first;
            if (count == 0) return;
            std::vector<std::size_t> order(count);
            std::vector<std::size_t> work(count, 0);
            for (std::size_t k = 0; k < count; ++k) {
                order[k] = k;
                for (int b = runs[first + k]; b < runs[first + k + 1]; ++b) work[k] += bins.countOf(b) + kBlockWork;
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return work[a] > work[b]; });
            std::vector<std::optional<core::Task<std::vector<PackedEntry>>>> launched(count);
            for (const std::size_t k : order) launched[k].emplace(packRun(runs[first + k], runs[first + k + 1]));
            for (auto& task : launched) pending.push_back(std::move(*task));
        };
        // Runs finished before the descriptor's deflating, up to a bound on
        // their bytes, wait here for it in block order.
        std::deque<std::vector<PackedEntry>> held;
        std::size_t heldBytes = 0;
        int b = 0;
        while (b < n) {
            if (core::cancelRequested()) return cancelled();
            launch();
            if (!descriptorAdded &&
                (descriptorEntry.ready() || heldBytes >= kHeldRunBytes || pending.empty())) {
                if (const int status = addDescriptor(); status != QZ_OK) return status;
            }
            std::vector<PackedEntry> packed;
            if (descriptorAdded && !held.empty()) {
                packed = std::move(held.front());
                held.pop_front();
            } else {
                packed = pending.front().get();
                pending.pop_front();
                if (!descriptorAdded) {
                    for (const PackedEntry& entry : packed)
                        heldBytes += entry.entry.data.size() + kHeldEntryBytes;
                    held.push_back(std::move(packed));
                    continue;
                }
            }
            for (const PackedEntry& entry : packed) {
                const auto at = static_cast<std::size_t>(b);
                if (attributes != nullptr && entry.status == core::Status::ok &&
                    entry.points != groups->blockPoints[at]) {
                    core::messagef(
                        "Failed to keep the attributes: block %d holds %ld points, its attributes %lld\r\n",
                        b + 1, entry.points, static_cast<long long>(groups->blockPoints[at]));
                    return QZ_ERR_UNKNOWN;
                }
                if (const int status = addEntry(entry.name, entry); status != QZ_OK) return status;
                ++b;
                if (profile.fromMemory) core::takeStamp();
                p += static_cast<double>(step);
                core::progress(static_cast<int>(p));
            }
        }
        if (attributes != nullptr) {
            const int written = attributeEntries(*attributes, groups->groups, fileBase, attributeEntriesMade);
            if (written != QZ_OK) return written;
        }
    }

    core::progress(profile.progressAfterEncoding);
    if (core::cancelRequested()) return cancelled();
    // The attribute entries are deflated on the pool and added in order.
    std::vector<core::Task<PackedEntry>> attributeDeflates;
    for (const NamedBytes& entry : attributeEntriesMade)
        attributeDeflates.push_back(core::runAsync([&entry] { return deflated(entry.bytes); }));
    for (std::size_t e = 0; e < attributeEntriesMade.size(); ++e) {
        const NamedBytes& entry = attributeEntriesMade[e];
        const PackedEntry packed = attributeDeflates[e].get();
        if (!timed(kWrite, [&] { return zipper.AddDeflatedToZip(entry.name, packed.entry, made); })) {
            core::messagef("Failed to add %s to the archive\r\n", entry.name.c_str());
            return QZ_ERR_CREATE_Q3D;
        }
    }
    if (extras.crs != nullptr) {
        const std::string name = format::extraEntryName(fileBase, "crs");
        if (!timed(kWrite, [&] {
                return zipper.AddBytesToZip(name, extras.crs->data(), extras.crs->size(), made);
            })) {
            core::messagef("Failed to add %s to the archive\r\n", name.c_str());
            return QZ_ERR_CREATE_Q3D;
        }
    }
    memoryStage(profile, 99);
    if (core::cancelRequested()) return core::code(core::Status::cancelled);

    if (!timed(kWrite, [&] { return zipper.CloseArchive(); })) {
        core::messagef("Failed to write %s: %s\r\n", archivePath.c_str(), lastErrorText().c_str());
        return QZ_ERR_CREATE_Q3D;
    }
    if (core::cancelRequested()) return cancelled();
    // The archive takes the output's place in one step: an earlier file there
    // is kept until the new one is complete.
    // A finished archive reaches the disk before it replaces anything: its
    // input may be deleted once the run has said it succeeded.
    if (!timed(kWrite, [&] { return placeOutput(archivePath, output, true); })) {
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

// Where the cloud's coordinates are so large that a double steps by more
// than kDoubleStepsPerResolution-th of the resolution (at about 2^42
// resolutions from 0 and beyond), the grid's sub-cells, and the points
// placed in them, would follow the rounding rather than the coordinates:
// points would leave their bound, or their blocks. Such a cloud is refused.
// magnitude is the largest coordinate (rounded out as the grid rounds its
// extent), step a double's step there and resolution the finest that works
// there; magnitude 0 when the resolution works (or a bound is not finite,
// which the grid's own checks refuse).
constexpr double kDoubleStepsPerResolution = 1024.0;

struct CoarseDoubles {
    double magnitude = 0.0, step = 0.0, resolution = 0.0;
};

CoarseDoubles coarseDoublesAt(double resolution, std::initializer_list<double> bounds) {
    double largest = 0.0;
    for (const double b : bounds) {
        if (!std::isfinite(b)) return {};
        largest = std::max(largest, std::max(std::fabs(std::floor(b)), std::fabs(std::ceil(b))));
    }
    if (largest == 0.0) return {};
    // A double in [2^e, 2^(e+1)) steps by 2^(e-52).
    const double step = std::ldexp(1.0, std::ilogb(largest) - 52);
    if (step * kDoubleStepsPerResolution <= resolution) return {};
    return {largest, step, step * kDoubleStepsPerResolution};
}

// A grid whose tables cannot be had (a resolution far too fine for the
// extent) fails as an allocation would: a grid too large for a reader is
// refused before anything is allocated, with the table's text and a line
// naming its size and the finest resolution that fits the extent.
core::Result<codec::MultiGD> buildGrid(const CloudView& cloud, double min_x, double max_x, double min_y,
                                       double max_y, double min_z, double max_z, double voxel,
                                       codec::PointTiles& tiles) {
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
    if (const CoarseDoubles coarse = coarseDoublesAt(voxel / 3.0, {min_x, max_x, min_y, max_y, min_z, max_z});
        coarse.magnitude > 0.0) {
        core::messagef(
            "The coordinates reach %g, where doubles step by %g, too coarse for a resolution of %g; the "
            "finest resolution that works there is %g\r\n",
            coarse.magnitude, coarse.step, voxel / 3.0, coarse.resolution);
        return core::Outcome::fail(core::Status::unknown, "coordinates too large for the resolution").failure();
    }
    core::Result<codec::MultiGD> mgd = codec::buildMultiGD(
        *cloud.x, *cloud.y, *cloud.z, cloud.count, std::floor(min_x), std::ceil(max_x), std::floor(min_y),
        std::ceil(max_y), std::floor(min_z), std::ceil(max_z), voxel, &tiles);
    if (!mgd) {
        reportNoMemory();
        if (mgd.status() == core::Status::noMemory && !mgd.problem().empty())
            core::messagef("The grid cannot be built: %s; choose a coarser resolution\r\n",
                           mgd.problem().c_str());
    }
    return mgd;
}

int compressFile(std::string input, std::string output, double resolution, std::string fileBase,
                 const std::string& logPath, int overwrite, int inputType, const ArchiveExtras& extras = {}) {
    const double start = core::nowMilliseconds();
    core::progress(10);
    makeAbsolutePath(input);
    makeAbsolutePath(output);
    makeFileBase(fileBase);
    PackExtras pack;
    if (extras.reproducible && isValidResolution(resolution)) {
        if (const auto derived = digestFileBase(input, resolution, inputType, extras)) fileBase = *derived;
        pack.entryTime = reproducibleEntryTime(input);
    }

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", output.c_str());
    core::messagef("File Base : %s\r\n", fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Resolution : %.2lf\r\n", resolution);
    core::messagef("Overwrite Log : %d\r\n", overwrite);
    announceRunLog(logPath, overwrite);

    // The archive would take the place of the cloud it is made from.
    if (sameFolderEntry(input, output)) {
        core::messagef("Failed to write %s: it is the input itself\r\n", output.c_str());
        return QZ_ERR_CREATE_Q3D;
    }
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

    format::PointAttributes attributes;
    const bool keeping = extras.keep != 0 && inputType == 1;
    if (keeping) {
        status = loadAttributes(input, extras.keep, cloud.count, attributes);
        if (status != QZ_OK) return status;
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
    }

    codec::PointTiles tiles;
    core::Result<codec::MultiGD> mgd = timed(
        kGrid, [&] { return buildGrid(cloud, min_x, max_x, min_y, max_y, min_z, max_z, voxel, tiles); });
    if (!mgd) return core::code(mgd.status());

    std::vector<unsigned char> crs;
    if (extras.keepCrs && inputType == 1) {
        if (const auto header = io::readLasHeaderExtras(input)) {
            crs = format::encodeCrsEntry(*header);
            pack.crs = &crs;
        }
    }

    int workingStatus = 0;
    if (keeping && !attributes.columns.empty()) pack.attributes = &attributes;
    status =
        packCloud(cloud, *mgd, tiles, fileBase, output, PackProfile{20, 70, 90, false}, workingStatus, pack);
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

    codec::PointTiles tiles;
    core::Result<codec::MultiGD> mgd = timed(kGrid, [&] {
        return buildGrid(cloud, min_x, max_x, min_y, max_y, min_z, max_z, 3.0 * resolution, tiles);
    });
    if (!mgd) return core::code(mgd.status());
    // Such a point lies in no cell: it would be lost without a word, as the
    // loaders refuse it in a file (a grid too large for the extent is told
    // first).
    if (const long bad = io::firstNonFinitePoint(*x, *y, *z, cloud.count); bad >= 0) {
        core::messagef("Point %ld has a coordinate that is not a finite number\r\n", bad);
        return QZ_ERR_UNKNOWN;
    }
    core::takeStamp();
    core::progress(66);

    std::string fileBase;
    makeFileBase(fileBase);
    int workingStatus = 0;
    const int status =
        packCloud(cloud, *mgd, tiles, fileBase, output, PackProfile{20, 14, 95, true}, workingStatus);
    if (status != QZ_OK) return status;

    core::takeStamp();
    core::progress(100);
    core::messagef("Total Compression Time:\t%.2lf seconds\r\n", core::stampSeconds());
    return workingStatus;
}

}  // namespace

int compressKeeping(const std::string& input, const std::string& output, double resolution, int inputType,
                    const ArchiveExtras& extras) {
    return guarded([&] {
        ArchiveExtras kept = extras;
        kept.keep &= format::kKeepAll;
        return exportedStatus(
            compressFile(input, output, resolution, std::string(), std::string(), 0, inputType, kept));
    });
}

std::optional<std::string> digestFileBase(const std::string& input, double resolution, int inputType,
                                          const ArchiveExtras& extras) {
    // A pipe or device would be used up by the digest before it is loaded.
    if (!platform::isRegularFile(input)) return std::nullopt;
    const std::optional<archive::FileDigest> digest = archive::crc32OfFile(input);
    if (!digest) return std::nullopt;
    const std::uint32_t crc = digest->crc;
    const std::uint64_t size = digest->size;
    // FNV-1a over the content's digest, its size and the options.
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) {
            h ^= v & 0xFF;
            h *= 1099511628211ull;
        }
    };
    std::uint64_t r = 0;
    std::memcpy(&r, &resolution, sizeof r);
    mix(crc);
    mix(size);
    mix(r);
    mix(static_cast<std::uint64_t>(inputType));
    mix(extras.keepCrs ? 1 : 0);
    mix(extras.keep);
    mix(static_cast<std::uint64_t>(compressionCoding()));
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(h % 10000));
    return std::string(format::versionText(compressionCoding())) + digits;
}

std::int64_t reproducibleEntryTime(const std::string& input) {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(epoch, &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0' && v >= 0) return v;
    }
    return static_cast<std::int64_t>(platform::lastWriteTime(input).value_or(0));
}

int compressFileWith(std::string input, std::string output, double resolution, const std::string& logPath,
                     int overwrite, int inputType, const ArchiveExtras& extras) {
    return compressFile(std::move(input), std::move(output), resolution, std::string(), logPath, overwrite,
                        inputType, extras);
}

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

int QZ_CompressWith(std::string input, std::string output, double resolution, std::string logPath,
                    int overwriteLog, int inputType, int keep) {
    return api::guarded([&] {
        api::ArchiveExtras extras;
        extras.keepCrs = (keep & QZ_KEEP_CRS) != 0;
        extras.reproducible = (keep & QZ_KEEP_REPRODUCIBLE) != 0;
        return api::exportedStatus(api::compressFileWith(std::move(input), std::move(output), resolution,
                                                         logPath, overwriteLog, inputType, extras));
    });
}
