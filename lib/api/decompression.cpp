// The decompression pipelines: a Q3D archive becomes a point file or the
// caller's arrays. Both open the archive the same way (api/unpacking.h) and
// decode block by block, holding one block's cells at a time.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "api/exports.h"
#include "api/file_moves.h"
#include "api/guard.h"
#include "api/run_services.h"
#include "api/unpacking.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "format/names.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

constexpr const char* kMemoryLogName = "cvnubrix.log";

// One block read and decoded on a worker thread.
struct DecodedBlock {
    BlockRead read = BlockRead::whole;
    codec::BlockPoints points;
};

std::unique_ptr<DecodedBlock> readAndDecode(const Unpacked& unpacked, const codec::MultiGD& mgd,
                                            const codec::BlockList& blocks, int b,
                                            const double (&offsets)[3]) {
    auto out = std::make_unique<DecodedBlock>();
    if (core::cancelRequested()) return out;
    codec::SparseCells cells;
    out->read = readBlockEntry(unpacked, mgd, blocks, b, cells);
    if (out->read == BlockRead::damaged) return out;
    out->points = codec::decodeBlockAlone(cells, codec::blockBox(mgd, blocks, b), offsets);
    return out;
}

// Decodes every block into x, y, z, reporting progress after each. A block
// the archive does not hold yields no points after its message; a block it
// holds that cannot be read whole fails the run (QZ_ERR_UNKNOWN after the same
// message). QZ_ERR_NO_MEMORY (after the message) when the arrays cannot grow;
// Status::cancelled on a cancel request. Blocks are read and decoded ahead on
// worker threads, a few at a time, and appended, reported and cleaned up here
// in block order.
template <class Progress>
int decodeAllBlocks(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                    DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, int& count,
                    const wchar_t* functionName, Progress&& progressAfter) {
    const int n = static_cast<int>(blocks.I.size());
    const std::size_t window = core::windowSize();
    const double offsets[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    std::deque<core::Task<std::unique_ptr<DecodedBlock>>> pending;
    // Tasks still in flight are waited for when pending goes (Task's
    // destructor), before the caller removes the working directory.
    int next = 0;
    for (int b = 0; b < n; ++b) {
        while (next < n && pending.size() < window) {
            const int ahead = next++;
            pending.push_back(
                core::runAsync([&, ahead] { return readAndDecode(unpacked, mgd, blocks, ahead, offsets); }));
        }
        const std::unique_ptr<DecodedBlock> block = pending.front().get();
        pending.pop_front();
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        if (block->read != BlockRead::whole) reportDamagedBlock(unpacked, blocks, b);
        if (block->read == BlockRead::damaged) return QZ_ERR_UNKNOWN;
        if (!codec::appendDecoded(block->points, x, y, z, count)) {
            core::message("Failed to allocate memory\r\n");
            return QZ_ERR_NO_MEMORY;
        }
        progressAfter(b);
        cleanUpAfterBlock(unpacked, blocks, b, functionName);
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
    }
    return QZ_OK;
}

// Removes the working directory of a run that ends early, whatever the reason.
struct WorkingDirectoryGuard {
    const Unpacked& unpacked;
    ~WorkingDirectoryGuard() {
        if (!unpacked.work.prefix.empty() && platform::isDirectory(unpacked.work.prefix))
            (void)removeFolderTree(unpacked.work.prefix);
    }
};

int decompressFile(std::string input, std::string output, const std::string& logPath, int overwrite,
                   int outputType) {
    const double start = core::nowMilliseconds();
    makeAbsolutePath(input);
    makeAbsolutePath(output);
    announceRunLog(logPath, overwrite);
    if (!platform::pathExists(input)) {
        core::message("The input file is not exist.");
        return QZ_ERR_NO_INPUT;
    }
    core::progress(0);

    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    Unpacked unpacked;
    int status = openAndExtract(input, unpacked, [] { core::progress(5); });
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", output.c_str());
    core::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Overwrite Log : %d\r\n", overwrite);

    codec::MultiGD mgd;
    const core::Outcome r = codec::readMultiGDdata(unpacked.descriptor, mgd, format::kVersionText);
    core::progress(10);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;

    DoubleArray1Doffset x, y, z;
    if (!codec::prepareOutputArrays(mgd, x, y, z)) return QZ_ERR_NO_MEMORY;
    int count = 0;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    core::progress(30);

    const int n = static_cast<int>(blocks.I.size());
    if (n > 0) {
        const int step = 60 / n;
        status = decodeAllBlocks(unpacked, mgd, blocks, x, y, z, count, L"QZ_Decompress",
                                 [&](int b) { core::progress((b + 1) * step); });
        if (status != QZ_OK) return status;
    }

    removeWorkingDirectory(unpacked, L"QZ_Decompress");

    core::messagef("%d points extracted from compressed data\r\n", count);
    core::messagef("Printing point cloud to %s\r\n", output.c_str());
    core::messagef("Outputfile type %i\r\n", outputType);
    core::progress(95);
    if (!writeCloud(output, outputType, x, y, z, count, mgd.voxelSize / 3.0)) {
        return core::cancelRequested() ? core::code(core::Status::cancelled) : QZ_ERR_UNKNOWN;
    }

    const double seconds = (core::nowMilliseconds() - start) / 1000.0;
    core::messagef("Total time = %.2lf seconds\r\n", seconds);
    if (!logPath.empty()) appendDecompressionLog(logPath, overwrite, mgd.voxelSize / 3.0, count, seconds);
    core::progress(100);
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
    core::resetStamps();
    core::takeStamp();
    core::progress(0);
    core::message("Starting Decompress.........................................................\r\n");
    if (count == nullptr || x == nullptr || y == nullptr || z == nullptr) {
        core::message("No point count or coordinate arrays given\r\n");
        return QZ_ERR_UNKNOWN;
    }

    if (core::cancelRequested()) return core::code(core::Status::cancelled);
    Unpacked unpacked;
    int status = openAndExtract(input, unpacked, [] {
        core::takeStamp();
        core::progress(5);
    });
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};

    core::messagef("Input File : %s\r\n", input.c_str());
    core::messagef("Output File : %s\r\n", outputName.c_str());
    core::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    core::messagef("Log File : %s\r\n", logPath.c_str());
    core::messagef("Overwrite Log : %d\r\n", 1);

    core::takeStamp();
    core::progress(10);
    codec::MultiGD mgd;
    const core::Outcome r = codec::readMultiGDdata(unpacked.descriptor, mgd, format::kVersionText);
    core::takeStamp();
    core::progress(15);
    status = descriptorStatus(unpacked.descriptor, mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;

    if (!codec::prepareOutputArrays(mgd, *x, *y, *z)) return QZ_ERR_NO_MEMORY;
    *count = 0;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    core::takeStamp();
    core::progress(20);

    const int n = static_cast<int>(blocks.I.size());
    if (n > 0) {
        const double step = 80.0 / n;
        status = decodeAllBlocks(unpacked, mgd, blocks, *x, *y, *z, *count, L"QZ_DecompressFromMemory",
                                 [&](int b) {
                                     core::takeStamp();
                                     core::progress(static_cast<int>((b + 1) * step));
                                 });
        if (status != QZ_OK) {
            // No partial cloud passes for the archive's.
            *count = 0;
            return status;
        }
    }
    removeWorkingDirectory(unpacked, L"QZ_DecompressFromMemory");
    core::takeStamp();
    core::progress(100);
    core::messagef("%d points extracted from compressed data\r\n", *count);
    core::message(
        "Done!\r\nYou want to get more high quality output,\r\n Please change the value of the resolution of "
        "compression section\r\n(High Quality:0.1~ Low Quality:4.0)\r\n");
    core::message("-------------------------------------------------------------\r\n");
    core::messagef("Total Decompression Time:\t%.2lf seconds\r\n", core::stampSeconds());
    return QZ_OK;
}

}  // namespace

}  // namespace quillet::api

using namespace quillet;

int QZ_Decompress(std::string input, std::string output, std::string logPath, int overwriteLog,
                  int outputType) {
    return api::guarded([&] {
        return api::exportedStatus(
            api::decompressFile(std::move(input), std::move(output), logPath, overwriteLog, outputType));
    });
}

int QZ_DecompressToMemory(std::string input, int* count, DoubleArray1Doffset* x, DoubleArray1Doffset* y,
                          DoubleArray1Doffset* z) {
    return api::guarded(
        [&] { return api::exportedStatus(api::decompressToArrays(std::move(input), count, x, y, z)); });
}
