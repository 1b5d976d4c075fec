#include "api/unpacking.h"

#include "api/exports.h"
#include "api/file_moves.h"
#include "api/messages.h"
#include "archive/zipper.h"
#include "codec/grid_files.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/names.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "platform/platform.h"

namespace quillet::api {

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
    // the unzipper; what could be extracted stays for the descriptor search.
    (void)unzipper.ExtractAllInParallel(unpacked.work.prefix, core::workerCount());
    unzipper.CloseArchive();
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

namespace {

// Removes everything below folder (ending in "/"), depth first, then folder.
// Extraction makes only files and folders there.
bool removeTree(const std::string& folder) {
    if (const auto names = platform::listDirectory(folder)) {
        for (const std::string& name : *names) {
            const std::string path = folder + name;
            if (platform::isDirectory(path)) {
                (void)removeTree(path + "/");
            } else {
                (void)platform::removeFile(path);
            }
        }
    }
    return platform::removeDirectory(folder);
}

}  // namespace

void removeWorkingDirectory(const Unpacked& unpacked, const wchar_t* functionName) {
    if (unpacked.work.prefix.empty() || !platform::isDirectory(unpacked.work.prefix)) return;
    if (!removeTree(unpacked.work.prefix)) TraceLastError(functionName);
}

bool writeCloud(const std::string& path, int outputType, const DoubleArray1Doffset& x,
                const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count) {
    const auto write = [&](const std::string& target) {
        if (outputType == 1) return io::writeLasPointCloud(x, y, z, count, target) == 0;
        if (outputType == 2) return io::writeXyzBinaryPointCloud(target, x, y, z, count);
        if (outputType == 4) return io::writeLazPointCloud(x, y, z, count, target) == 0;
        return io::writeXyzAsciiPointCloud(x, y, z, count, target);
    };
    // A link, a device or a pipe (say /dev/stdout) is written as it is; a plain
    // file is replaced only by a complete new one.
    const bool inPlace =
        platform::isSymbolicLink(path) || (platform::pathExists(path) && !platform::isRegularFile(path));
    if (inPlace) {
        if (write(path)) return true;
    } else {
        const std::string temporary = siblingTemporaryPath(path);
        if (write(temporary) && moveReplacing(temporary, path)) return true;
        platform::removeFile(temporary);
    }
    core::messagef("Failed to write %s\r\n", path.c_str());
    return false;
}

}  // namespace quillet::api
