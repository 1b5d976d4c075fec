// The decompression pipelines: a Q3D archive becomes a point file or the
// caller's arrays. Both open the archive the same way (api/unpacking.h) and
// decode block by block, holding one block's cells at a time.
#include <string>

#include "api/exports.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/report.h"
#include "api/run_services.h"
#include "api/unpacking.h"
#include "codec/grid_files.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

constexpr const char* kMemoryLogName = "cvnubrix.log";

// Decodes every block into x, y, z, reporting progress after each; false
// (after the message) when the arrays cannot grow.
template <class Progress>
bool decodeAllBlocks(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                     DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, int& count,
                     const wchar_t* functionName, Progress&& progressAfter) {
    const int n = static_cast<int>(blocks.I.size());
    for (int b = 0; b < n; ++b) {
        codec::SparseCells cells;
        readBlock(unpacked, mgd, blocks, b, cells);
        if (!codec::decodeBlockSparse(x, y, z, cells, codec::blockBox(mgd, blocks, b), count)) {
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
