// The decompression pipelines: a Q3D archive becomes a point file or the
// caller's arrays. Both open the archive the same way (api/unpacking.h) and
// decode block by block, holding one block's cells at a time.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include "api/exports.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/report.h"
#include "api/run_services.h"
#include "api/unpacking.h"
#include "codec/detail/parallel.h"
#include "codec/grid_files.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

constexpr const char* kMemoryLogName = "cvnubrix.log";

// One block read and decoded on a worker thread, into arrays of its own that
// carry the output's offsets, so that its floats are the ones decoding into
// the output would store.
struct DecodedBlock {
    bool read = false;
    bool decoded = false;
    int points = 0;
    int lastCellPoints = 0;  // points of the last cell decoding visits
    DoubleArray1Doffset x, y, z;
};

// The points of the cell that decoding visits last (ix, then iy, then iz
// highest) among the non-empty cells inside the block.
int lastCellPoints(const codec::SparseCells& cells, const codec::GridBox& box) {
    const std::uint64_t nx = static_cast<std::uint64_t>(std::max(box.nx, 0));
    const std::uint64_t ny = static_cast<std::uint64_t>(std::max(box.ny, 0));
    const std::uint64_t nz = static_cast<std::uint64_t>(std::max(box.nz, 0));
    std::uint64_t best = 0;
    int points = 0;
    bool found = false;
    const std::size_t n = std::min(cells.index.size(), cells.mask.size());
    for (std::size_t c = 0; c < n; ++c) {
        if (cells.mask[c] <= 0) continue;
        const std::uint64_t f = cells.index[c];
        const std::uint64_t ix = f % (nx + 1), row = f / (nx + 1), iy = row % (ny + 1), iz = row / (ny + 1);
        if (ix >= nx || iy >= ny || iz >= nz) continue;
        const std::uint64_t key = (ix * (ny + 1) + iy) * (nz + 1) + iz;
        if (!found || key > best) {
            best = key;
            points = std::popcount(static_cast<std::uint32_t>(cells.mask[c]) & 0x7FFFFFFu);
            found = true;
        }
    }
    return points;
}

std::unique_ptr<DecodedBlock> readAndDecode(const Unpacked& unpacked, const codec::MultiGD& mgd,
                                            const codec::BlockList& blocks, int b, const double (&offsets)[3]) {
    auto out = std::make_unique<DecodedBlock>();
    codec::SparseCells cells;
    out->read = readBlockFile(unpacked, mgd, blocks, b, cells);
    long bound = 0;
    for (std::size_t c = 0; c < cells.mask.size(); ++c) {
        if (cells.mask[c] > 0) bound += std::popcount(static_cast<std::uint32_t>(cells.mask[c]) & 0x7FFFFFFu);
    }
    // Room for every point and the 27 that decoding keeps free: it never grows.
    const long room = bound + 64;
    if (room > 0x7FFFFFFFL) return out;
    out->x.initialize(room);
    out->y.initialize(room);
    out->z.initialize(room);
    if (out->x.getSize() != room || out->y.getSize() != room || out->z.getSize() != room) return out;
    out->x.setOffset(offsets[0]);
    out->y.setOffset(offsets[1]);
    out->z.setOffset(offsets[2]);
    const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
    out->decoded = codec::decodeBlockSparse(out->x, out->y, out->z, cells, box, out->points);
    out->lastCellPoints = lastCellPoints(cells, box);
    return out;
}

// Appends a decoded block to the output. The output grows exactly as decoding
// into it cell by cell would: by 2000000 whenever a cell starts with fewer
// than 28 free places, which after the block's last cell leaves capacity C +
// 2000000 k, the least that keeps that cell's start 28 places short of it.
bool appendBlock(const DecodedBlock& block, DoubleArray1Doffset& x, DoubleArray1Doffset& y,
                 DoubleArray1Doffset& z, int& count) {
    if (block.points <= 0) return true;
    constexpr long kStep = 2000000;
    const long total = static_cast<long>(count) + block.points;
    if (total > 0x7FFFFFFFL) return false;
    const long lastStart = total - block.lastCellPoints;
    long capacity = x.getSize();
    while (lastStart >= capacity - 27) capacity += kStep;
    if (capacity != x.getSize()) {
        if (capacity > 0x7FFFFFFFL || !x.resize(capacity) || !y.resize(capacity) || !z.resize(capacity)) return false;
    }
    if (std::min({x.getSize(), y.getSize(), z.getSize()}) < total) return false;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(block.points);
    std::memcpy(x.data() + count, block.x.data(), bytes);
    std::memcpy(y.data() + count, block.y.data(), bytes);
    std::memcpy(z.data() + count, block.z.data(), bytes);
    count = static_cast<int>(total);
    return true;
}

// Decodes every block into x, y, z, reporting progress after each; false
// (after the message) when the arrays cannot grow. Blocks are read and
// decoded ahead on worker threads, a few at a time, and appended, reported
// and cleaned up here in block order.
template <class Progress>
bool decodeAllBlocks(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                     DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, int& count,
                     const wchar_t* functionName, Progress&& progressAfter) {
    const int n = static_cast<int>(blocks.I.size());
    const unsigned workers = codec::detail::workerCount();
    const std::size_t window = workers <= 1 ? 1 : static_cast<std::size_t>(workers) + 1;
    const double offsets[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    std::deque<std::future<std::unique_ptr<DecodedBlock>>> pending;
    int next = 0;
    for (int b = 0; b < n; ++b) {
        while (next < n && pending.size() < window) {
            const int ahead = next++;
            pending.push_back(std::async(workers <= 1 ? std::launch::deferred : std::launch::async,
                                         [&, ahead] { return readAndDecode(unpacked, mgd, blocks, ahead, offsets); }));
        }
        const std::unique_ptr<DecodedBlock> block = pending.front().get();
        pending.pop_front();
        if (!block->read) reportDamagedBlock(unpacked, blocks, b);
        if (!block->decoded || !appendBlock(*block, x, y, z, count)) {
            report::message("Failed to allocate memory\r\n");
            return false;
        }
        progressAfter(b);
        cleanUpAfterBlock(unpacked, blocks, b, functionName);
    }
    return true;
}

int decompressFile(std::string input, std::string output, const std::string& logPath, int overwrite,
                   int outputType) {
    const double start = nowMilliseconds();
    makeAbsolutePath(input);
    makeAbsolutePath(output);
    announceRunLog(logPath, overwrite);
    if (!platform::pathExists(input)) {
        report::message("The input file is not exist.");
        return QZ_ERR_NO_INPUT;
    }
    report::progress(0);

    Unpacked unpacked;
    int status = openAndExtract(input, unpacked, [] { report::progress(5); });
    if (status != QZ_OK) return status;

    report::messagef("Input File : %s\r\n", input.c_str());
    report::messagef("Output File : %s\r\n", output.c_str());
    report::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    report::messagef("Log File : %s\r\n", logPath.c_str());
    report::messagef("Overwrite Log : %d\r\n", overwrite);

    codec::MultiGD mgd;
    const int r = codec::readMultiGDdata(unpacked.descriptor, mgd, kVersionText);
    report::progress(10);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;

    DoubleArray1Doffset x, y, z;
    if (!prepareOutputArrays(mgd, x, y, z)) return QZ_ERR_NO_MEMORY;
    int count = 0;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    report::progress(30);

    const int n = static_cast<int>(blocks.I.size());
    if (n > 0) {
        const int step = 60 / n;
        if (!decodeAllBlocks(unpacked, mgd, blocks, x, y, z, count, L"QZ_Decompress",
                             [&](int b) { report::progress((b + 1) * step); })) {
            return QZ_ERR_NO_MEMORY;
        }
    }

    removeWorkingDirectory(unpacked, L"QZ_Decompress");

    report::messagef("%d points extracted from compressed data\r\n", count);
    report::messagef("Printing point cloud to %s\r\n", output.c_str());
    report::messagef("Outputfile type %i\r\n", outputType);
    report::progress(95);
    if (!writeCloud(output, outputType, x, y, z, count)) return QZ_ERR_UNKNOWN;

    const double seconds = (nowMilliseconds() - start) / 1000.0;
    report::messagef("Total time = %.2lf seconds\r\n", seconds);
    if (!logPath.empty()) appendDecompressionLog(logPath, overwrite, mgd.voxelSize / 3.0, count, seconds);
    report::progress(100);
    return QZ_OK;
}

int decompressToArrays(std::string input, int* count, DoubleArray1Doffset* x, DoubleArray1Doffset* y,
                       DoubleArray1Doffset* z) {
    if (!platform::pathExists(input)) return QZ_ERR_NO_INPUT;
    const std::string logPath = kMemoryLogName;
    std::string outputName;
    makeAbsolutePath(input);
    makeAbsolutePath(outputName);
    announceRunLog(logPath, 1);
    resetStamps();
    takeStamp();
    report::progress(0);
    report::message("Starting Decompress.........................................................\r\n");
    if (count == nullptr || x == nullptr || y == nullptr || z == nullptr) {
        report::message("No point count or coordinate arrays given\r\n");
        return QZ_ERR_UNKNOWN;
    }

    Unpacked unpacked;
    int status = openAndExtract(input, unpacked, [] {
        takeStamp();
        report::progress(5);
    });
    if (status != QZ_OK) return status;
    const int workingStatus = unpacked.work.status;

    report::messagef("Input File : %s\r\n", input.c_str());
    report::messagef("Output File : %s\r\n", outputName.c_str());
    report::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    report::messagef("Log File : %s\r\n", logPath.c_str());
    report::messagef("Overwrite Log : %d\r\n", 1);

    takeStamp();
    report::progress(10);
    codec::MultiGD mgd;
    const int r = codec::readMultiGDdata(unpacked.descriptor, mgd, kVersionText);
    takeStamp();
    report::progress(15);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;

    if (!prepareOutputArrays(mgd, *x, *y, *z)) return QZ_ERR_NO_MEMORY;
    *count = 0;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    takeStamp();
    report::progress(20);

    const int n = static_cast<int>(blocks.I.size());
    if (n > 0) {
        const double step = 80.0 / n;
        if (!decodeAllBlocks(unpacked, mgd, blocks, *x, *y, *z, *count, L"QZ_DecompressFromMemory", [&](int b) {
                takeStamp();
                report::progress(static_cast<int>((b + 1) * step));
            })) {
            return QZ_ERR_NO_MEMORY;
        }
    }
    removeWorkingDirectory(unpacked, L"QZ_DecompressFromMemory");
    takeStamp();
    report::progress(100);
    report::messagef("%d points extracted from compressed data\r\n", *count);
    if (workingStatus == 0) {
        report::message(
            "Done!\r\nYou want to get more high quality output,\r\n Please change the value of the resolution of "
            "compression section\r\n(High Quality:0.1~ Low Quality:4.0)\r\n");
    }
    report::message("-------------------------------------------------------------\r\n");
    report::messagef("Total Decompression Time:\t%.2lf seconds\r\n", stampSeconds());
    return workingStatus;
}

}  // namespace

}  // namespace quillet::api

using namespace quillet;

int QZ_Decompress(std::string input, std::string output, std::string logPath, int overwriteLog, int outputType) {
    return api::guarded([&] {
        return api::decompressFile(std::move(input), std::move(output), logPath, overwriteLog, outputType);
    });
}

int QZ_DecompressToMemory(std::string input, int* count, DoubleArray1Doffset* x, DoubleArray1Doffset* y,
                          DoubleArray1Doffset* z) {
    return api::guarded([&] { return api::decompressToArrays(std::move(input), count, x, y, z); });
}
