// The block functions: a Q3D archive kept in memory as its grid and the
// occupied cells of every block, behind a handle, and written out as LAS on
// request. A handle is an entry of the library's list of open blocks; handles
// that are not in that list are refused, never followed.
#include <memory>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/messages.h"
#include "api/run_services.h"
#include "api/unpacking.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "core/report.h"
#include "core/stamps.h"
#include "format/names.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// The grid of one archive and, in block order, the occupied cells of each of
// its blocks (held sparsely: memory follows the occupied cells).
struct Block {
    codec::MultiGD mgd;
    codec::BlockList blocks;
    std::vector<codec::SparseCells> cells;
};

QcListEntry* toEntry(unsigned int* handle) { return reinterpret_cast<QcListEntry*>(handle); }

// The open block a handle refers to, or nullptr.
Block* findBlock(unsigned int* handle) {
    QcListEntry* entry = toEntry(handle);
    if (entry == nullptr || !openBlocks().Contains(entry)) return nullptr;
    return static_cast<Block*>(entry->item);
}

int openInto(Block& block, const wchar_t* widePath) {
    core::progress(10);
    const double start = core::nowMilliseconds();
    std::string path = platform::toNarrow(widePath);
    makeAbsolutePath(path);
    if (!platform::pathExists(path)) {
        core::message("The input file is not exist.");
        return QZ_ERR_NO_INPUT;
    }
    // The block files are read from the archive where they lie; nothing is
    // extracted.
    Unpacked unpacked;
    int status = openAndLocate(path, unpacked, nullptr);
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};

    core::messagef("Input File : %s\r\n", path.c_str());
    core::messagef("File Base : %s\r\n", unpacked.fileBase.c_str());
    core::messagef("Log File : %s\r\n", "");
    core::messagef("Resolution : %.2lf\r\n", 1.0);
    core::messagef("Overwrite Log : %d\r\n", 0);

    const core::Outcome r = readGrid(unpacked, block.mgd);
    status = descriptorStatus(unpacked.descriptor, block.mgd, DescriptorTexts::Block, r);
    if (status != QZ_OK) return status;

    block.blocks = codec::buildBlockList(block.mgd);
    const int n = static_cast<int>(block.blocks.I.size());
    block.cells.resize(static_cast<std::size_t>(n));
    for (int b = 0; b < n; ++b)
        readBlock(unpacked, block.mgd, block.blocks, b, block.cells[static_cast<std::size_t>(b)]);
    removeWorkingDirectory(unpacked, L"QZ_Decompress");

    core::messagef("%d points extracted from compressed data\r\n", 0);
    core::messagef("Total time = %.2lf seconds\r\n", (core::nowMilliseconds() - start) / 1000.0);
    return QZ_OK;
}

int openBlock(const wchar_t* path, unsigned int*& handle) {
    handle = nullptr;
    auto block = std::make_unique<Block>();
    const int status = openInto(*block, path);
    if (status != QZ_OK) return status;
    QcListEntry* entry = openBlocks().AddTail(block.get());
    block.release();
    handle = reinterpret_cast<unsigned int*>(entry);
    return QZ_OK;
}

int blockToLas(unsigned int* handle, const wchar_t* widePath) {
    const Block* block = findBlock(handle);
    if (block == nullptr) return QZ_ERR_UNKNOWN;
    // The pipelines' offsets: coordinates stay precise far from the origin.
    DoubleArray1Doffset x, y, z;
    if (!codec::prepareOutputArrays(block->mgd, x, y, z)) return QZ_ERR_NO_MEMORY;
    int count = 0;
    for (std::size_t b = 0; b < block->cells.size(); ++b) {
        const codec::GridBox& box = codec::blockBox(block->mgd, block->blocks, static_cast<int>(b));
        if (!codec::decodeBlockSparse(x, y, z, block->cells[b], box, count)) {
            core::message("Failed to allocate memory\r\n");
            return QZ_ERR_NO_MEMORY;
        }
    }
    const std::string path = platform::toNarrow(widePath);
    if (!writeCloud(path, 1, x, y, z, count, block->mgd.voxelSize / 3.0)) return QZ_ERR_UNKNOWN;
    return QZ_OK;
}

int closeBlock(unsigned int* handle) {
    if (handle == nullptr) return QZ_OK;
    Block* block = findBlock(handle);
    if (block == nullptr) return QZ_ERR_UNKNOWN;
    openBlocks().Remove(toEntry(handle));
    delete block;
    return QZ_OK;
}

}  // namespace

}  // namespace quillet::api

using namespace quillet;

int QZ_OpenBlock(const wchar_t* path, unsigned int*& handle) {
    handle = nullptr;
    return api::guarded([&] { return api::exportedStatus(api::openBlock(path, handle)); });
}

int QZ_BlockToLas(unsigned int*& handle, const wchar_t* path) {
    return api::guarded([&] { return api::blockToLas(handle, path); });
}

int QZ_CloseBlock(unsigned int* handle) {
    return api::guarded([&] { return api::closeBlock(handle); });
}

int QZ_SaveBlock(unsigned int*, const wchar_t*, int) { return 1; }

int QZ_LasToBlock(const wchar_t*, unsigned int*& handle) {
    handle = nullptr;
    return 1;
}
