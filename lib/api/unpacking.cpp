#include "api/unpacking.h"

#include <algorithm>
#include <cmath>

#include "api/exports.h"
#include "api/file_moves.h"
#include "api/messages.h"
#include "archive/zipper.h"
#include "codec/grid_files.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/names.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// An entry name that the descriptor search would take (a top-level ".gd").
bool isDescriptorName(const std::string& name) {
    return name.size() > 3 && name.find('/') == std::string::npos &&
           name.compare(name.size() - 3, 3, ".gd") == 0;
}

}  // namespace

int openAndExtract(const std::string& input, Unpacked& unpacked,
                   const std::function<void()>& afterWorkingDirectory) {
    archive::QcUnzipper unzipper;
    unzipper.setEntrySizeLimit(kMaxEntryBytes);
    if (!unzipper.OpenArchive(input)) {
        core::message("Critial Error!!!");
        return QZ_ERR_OPEN_Q3D;
    }
    unpacked.work = makeWorkingDirectory();
    if (unpacked.work.prefix.empty()) {
        core::message("Failed to make a working directory in the temporary directory\r\n");
        return QZ_ERR_UNKNOWN;
    }
    if (afterWorkingDirectory) afterWorkingDirectory();
    // Entries that would land outside the working directory are refused by
    // the unzipper; what could be extracted stays for the descriptor search,
    // and what could not is remembered, so that a damaged entry never passes
    // for one the archive does not hold.
    (void)unzipper.ExtractAllInParallel(unpacked.work.prefix, core::workerCount());
    unpacked.unextracted = {unzipper.failedEntries().begin(), unzipper.failedEntries().end()};
    unpacked.everyEntryTried = unzipper.everyEntryTried();
    unzipper.CloseArchive();
    if (core::cancelRequested()) {
        (void)removeFolderTree(unpacked.work.prefix);
        return core::code(core::Status::cancelled);
    }
    for (const std::string& name : unpacked.unextracted) {
        if (isDescriptorName(name)) {
            core::messagef("Failed to load header file : %s\r\n", name.c_str());
            (void)removeFolderTree(unpacked.work.prefix);
            return QZ_ERR_Q3D_HEADER;
        }
    }
    (void)GetFileBase(unpacked.work.prefix, unpacked.fileBase);  // no descriptor shows as status 8 below
    unpacked.descriptor = format::descriptorPath(unpacked.work.prefix, unpacked.fileBase);
    return QZ_OK;
}

int descriptorStatus(const std::string& path, const codec::MultiGD& mgd, DescriptorTexts texts,
                     const core::Outcome& read) {
    using core::Status;
    switch (read.status()) {
        case Status::ok:
            return QZ_OK;
        case Status::archiveVersion:
            if (texts == DescriptorTexts::Block) {
                core::out("%s Incorrect Version. Expected %s\n", mgd.version, format::kVersionText);
                core::messagef("Incorret Version(GDm=%s). Expected=%s\r\n", mgd.version,
                               format::kVersionText);
            } else {
                core::messagef("Incorret Version(GDm=%s). Expected=%s\r\nStopped Decompression!\\r\n",
                               mgd.version, format::kVersionText);
            }
            return QZ_ERR_Q3D_VERSION;
        case Status::noMemory:
            core::message("Failed to allocate memory in mbGD\r\n");
            return QZ_ERR_NO_MEMORY;
        default:
            core::messagef("Failed to load header file : %s\r\n", path.c_str());
            return QZ_ERR_Q3D_HEADER;
    }
}

bool readBlockFile(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
                   codec::SparseCells& cells) {
    const std::string path =
        format::blockFilePath(unpacked.work.prefix, unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    return codec::readBlockDataSparse(path, codec::blockBox(mgd, blocks, b), cells);
}

BlockRead readBlockEntry(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                         int b, codec::SparseCells& cells) {
    const std::string name = format::blockFileName(unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    const std::string path = unpacked.work.prefix + name;
    const bool present = platform::pathExists(path);
    if (readBlockFile(unpacked, mgd, blocks, b, cells)) return BlockRead::whole;
    if (present || unpacked.unextracted.count(name) != 0 || !unpacked.everyEntryTried)
        return BlockRead::damaged;
    return BlockRead::absent;
}

void reportDamagedBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b) {
    const std::string name = format::blockFileName(unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    core::messagef("Block file %s is missing or damaged\r\n", name.c_str());
}

void readBlock(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
               codec::SparseCells& cells) {
    if (!readBlockFile(unpacked, mgd, blocks, b, cells)) reportDamagedBlock(unpacked, blocks, b);
}

void cleanUpAfterBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b,
                       const wchar_t* functionName) {
    platform::removeFile(format::blockFilePath(unpacked.work.prefix, unpacked.fileBase, blocks.I[b],
                                               blocks.J[b], blocks.K[b]));
    platform::removeFile(unpacked.descriptor);
    if (!platform::removeDirectory(unpacked.work.prefix)) TraceLastError(functionName);
}

void removeWorkingDirectory(const Unpacked& unpacked, const wchar_t* functionName) {
    if (unpacked.work.prefix.empty() || !platform::isDirectory(unpacked.work.prefix)) return;
    if (!removeFolderTree(unpacked.work.prefix)) TraceLastError(functionName);
}

double writtenErrorBound(double resolution, double step, const DoubleArray1Doffset& x,
                         const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count) {
    double rounding = 0.0;
    for (const DoubleArray1Doffset* a : {&x, &y, &z}) {
        // The loaders' offsets (min_x, min_y, 0) leave an original coordinate
        // at most r from the distance of its centre from the grid's offset.
        const double floats = io::floatRounding(*a, count, resolution);
        // The sums in double around the floats: a few units in the last place
        // of a coordinate as large as offset plus extent.
        const double largest = std::fabs(a->getOffset()) + std::ldexp(floats, 24);
        rounding = std::max(rounding, floats + std::ldexp(largest, -50));
    }
    return io::statedBound(resolution, step, rounding);
}

bool writeCloud(const std::string& path, int outputType, const DoubleArray1Doffset& x,
                const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count, double resolution) {
    double step = 0.0;
    const auto write = [&](const std::string& target) {
        if (outputType == 1) {
            double scales[3] = {0.0, 0.0, 0.0};
            const bool ok = io::writeLasPointCloud(x, y, z, count, target, resolution, scales) == 0;
            step = std::max({scales[0], scales[1], scales[2]});
            return ok;
        }
        if (outputType == 2) return io::writeXyzBinaryPointCloud(target, x, y, z, count);
        if (outputType == 4) {
            double scales[3] = {0.0, 0.0, 0.0};
            const bool ok = io::writeLazPointCloud(x, y, z, count, target, resolution, scales) == 0;
            step = std::max({scales[0], scales[1], scales[2]});
            return ok;
        }
        step = io::outputStep(resolution).scale;
        return io::writeXyzAsciiPointCloud(x, y, z, count, target, resolution);
    };
    const auto written = [&] {
        if (resolution > 0.0) {
            const double bound = writtenErrorBound(resolution, step, x, y, z, count);
            core::messagef("Error bound of the output : %.4g\r\n", bound);
        }
        return true;
    };
    // A device or a pipe (say /dev/stdout) is written as it is; anything else,
    // a link included, is replaced only by a complete new file.
    if (platform::isDeviceOrPipe(path)) {
        if (write(path)) return written();
        core::messagef("Failed to write %s: %s\r\n", path.c_str(), lastErrorText().c_str());
        return false;
    }
    if (core::cancelRequested()) return false;
    const std::string temporary = siblingTemporaryPath(path);
    if (write(temporary) && !core::cancelRequested() && placeOutput(temporary, path)) return written();
    const std::string why = lastErrorText();
    platform::removeFile(temporary);
    if (core::cancelRequested()) return false;
    core::messagef("Failed to write %s: %s\r\n", path.c_str(), why.c_str());
    return false;
}

}  // namespace quillet::api
