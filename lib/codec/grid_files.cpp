/*
 * Carries a grid to and from its descriptor bytes, and moves run-length items through file
 * buffers. On the way out, descriptorBytes() checks the tables against the tile counts and encodes
 * a copy, which writeMultiGDdata() puts in a file. On the way in, readMultiGDdata() parses a file
 * while gridFromDescriptor() takes a parsed descriptor; both bound the block count with blocksOf()
 * before rebuild() fills the grid. An item sink needs close() after the last put(): the destructor
 * does not write what is still buffered.
 */
#include "codec/grid_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/detail/file_items.h"
#include "core/byte_size.h"
#include "core/report.h"
#include "format/grid_descriptor.h"
#include "format/names.h"
#include "platform/platform.h"

namespace quillet::codec {

namespace detail {

std::int64_t blockCellCount(const GridBox& box) {
    // An extent of 0 still has its one extra layer; only a negative one makes the array empty.
    // Extents 2, 3 and 4 give 3 * 4 * 5 = 60 cells.
    if (box.nx < 0 || box.ny < 0 || box.nz < 0) return 0;
    const std::int64_t n = (static_cast<std::int64_t>(box.nx) + 1) * (static_cast<std::int64_t>(box.ny) + 1);
    // Capping the first product at 2^31 keeps the next one at or below 2^62, so the 64-bit total
    // cannot overflow before its byte size is checked.
    if (n > (std::int64_t{1} << 31)) return -1;
    const std::int64_t total = n * (static_cast<std::int64_t>(box.nz) + 1);
    return core::checkedByteSize(total, sizeof(std::int32_t)) < 0 ? -1 : total;
}

FileItemSink::FileItemSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    buffer_.reserve(kBuffer);
}

FileItemSink::~FileItemSink() {
    if (file_ != nullptr) std::fclose(file_);
}

void FileItemSink::flush() {
    // A short write turns ok_ false for good, while the buffer is emptied either way, so later
    // put() calls stay within the reserved memory.
    if (file_ != nullptr && !buffer_.empty() &&
        std::fwrite(buffer_.data(), sizeof(std::uint32_t), buffer_.size(), file_) != buffer_.size())
        ok_ = false;
    buffer_.clear();
}

bool FileItemSink::close() {
    if (file_ == nullptr) return false;
    flush();
    // fclose() writes out what stdio still holds, so a full disk may show only here. Clearing
    // file_ afterwards keeps the destructor from closing it twice.
    if (std::fclose(file_) != 0) ok_ = false;
    file_ = nullptr;
    return ok_;
}

FileItemSource::FileItemSource(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

FileItemSource::~FileItemSource() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FileItemSource::refill() {
    if (file_ == nullptr) return false;
    buffer_.resize(16384);
    // fread() counts whole items: a file of 10 bytes yields 2, and the odd 2 bytes are dropped. At
    // the end both positions are 0, so next() returns false.
    end_ = std::fread(buffer_.data(), sizeof(std::uint32_t), buffer_.size(), file_);
    at_ = 0;
    return end_ > 0;
}

bool reportParse(ParseResult result, const std::string& path) {
    switch (result) {
        case ParseResult::ok:
            return true;
        case ParseResult::endsEarly:
            core::out("%s ends before the last cell of its block\n", path.c_str());
            return false;
        case ParseResult::runTooLong:
            core::out("%s has a run past the last cell of its block\n", path.c_str());
            return false;
    }
    return false;
}

}  // namespace detail

namespace {

// The most blocks a descriptor may describe: a few bytes of elevation range
// must not stand for millions of them.
constexpr double kMaxDescriptorBlocks = kMaxGridBlocks;

using format::GridDescriptor;
using Descriptor = format::GridDescriptor;

core::Outcome fillTable(DoubleArray2D& table, int rows, int cols, const std::vector<double>& values) {
    if (auto r = table.initialize(rows, cols); !r) return r;
    // The length comes from values, so it must not exceed rows * cols. An empty vector may have a
    // null data pointer, which memcpy() must not be given.
    if (!values.empty()) std::memcpy(table.data(), values.data(), sizeof(double) * values.size());
    return {};
}

// The whole content of a file; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::vector<unsigned char>& bytes) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    unsigned char chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + n);
        // A short count means end of file or an error, and ferror() tells which.
        if (n < sizeof chunk) return std::ferror(file.get()) == 0;
    }
}

// The blocks that rebuilding will make, counted as buildTileBlocks does (a
// NaN range is left to it), up to just past the most a descriptor may have.
double blocksOf(const Descriptor& d) {
    const double tileSize = static_cast<double>(d.cellsPerTile) * d.voxelSize;
    double blocks = 0.0;
    for (std::size_t t = 0; t < d.used.size() && blocks <= kMaxDescriptorBlocks; ++t) {
        if (d.used[t] == 0) continue;
        // A height range of 10 with tiles of 4 counts ceil(2.5) = 3 blocks, and a flat tile counts
        // 1. Staying in double lets a huge or infinite quotient reach the limit instead of
        // overflowing an integer.
        const double q = std::ceil((d.zHigh[t] - d.zLow[t]) / tileSize);
        blocks += q > 1.0 ? q : 1.0;
    }
    return blocks;
}

// Moves a checked descriptor into mgd and rebuilds its blocks.
core::Outcome rebuild(Descriptor& d, MultiGD& mgd) {
    // The steps below can fail midway, when the earlier header values are already overwritten, so
    // after a failure mgd is not the old grid.
    mgd.releaseBlocks();
    mgd.xMin = d.xMin;
    mgd.xMax = d.xMax;
    mgd.yMin = d.yMin;
    mgd.yMax = d.yMax;
    mgd.zMin = d.zMin;
    mgd.zMax = d.zMax;
    mgd.tilesX = d.tilesX;
    mgd.tilesY = d.tilesY;
    mgd.reservedA = d.reservedA;
    mgd.reservedB = d.reservedB;
    mgd.voxelSize = d.voxelSize;
    mgd.tileSize = d.tileSize;
    mgd.cellsPerTile = d.cellsPerTile;
    mgd.xEdges = std::move(d.xEdges);
    mgd.yEdges = std::move(d.yEdges);
    if (auto r = fillTable(mgd.tileZMax, d.tilesX, d.tilesY, d.zHigh); !r) return r;
    if (auto r = fillTable(mgd.tileZMin, d.tilesX, d.tilesY, d.zLow); !r) return r;
    if (auto r = mgd.tileUsed.initialize(d.tilesX, d.tilesY); !r) return r;
    std::copy(d.used.begin(), d.used.end(), mgd.tileUsed.data());
    mgd.name = std::move(d.name);

    const std::int64_t tiles = static_cast<std::int64_t>(d.tilesX) * d.tilesY;
    if (core::checkedByteSize(tiles, sizeof(MultiGD::TileBlocks)) < 0)
        return core::Outcome::fail(core::Status::noMemory, "more tiles than the grid's tables can hold");
    mgd.mbGD.resize(static_cast<std::size_t>(d.tilesX));
    for (auto& row : mgd.mbGD) row.resize(static_cast<std::size_t>(d.tilesY));
    // Replaces the stored tile size with the product blocksOf() used, so that building starts from
    // the size the count was based on.
    mgd.tileSize = static_cast<double>(mgd.cellsPerTile) * mgd.voxelSize;
    if (auto r = mgd.blockCount.initialize(d.tilesX, d.tilesY); !r) return r;
    return mgd.buildAllTileBlocks();
}

}  // namespace

core::Result<std::vector<unsigned char>> descriptorBytes(const MultiGD& mgd) {
    const std::int64_t tiles = static_cast<std::int64_t>(mgd.tilesX) * mgd.tilesY;
    // Signs are tested separately because two negative counts have a positive product.
    if (mgd.tilesX < 0 || mgd.tilesY < 0)
        return core::Result<std::vector<unsigned char>>::fail(core::Status::createArchive,
                                                              "negative tile count");
    // Both dimensions are compared, not just the size: 2 x 6 and 3 x 4 tables hold 12 tiles each
    // but lay them out differently. Without tiles, no table element is read.
    if (tiles > 0 && (mgd.tileZMin.rows() != mgd.tilesX || mgd.tileZMin.cols() != mgd.tilesY ||
                      mgd.tileZMax.rows() != mgd.tilesX || mgd.tileZMax.cols() != mgd.tilesY ||
                      mgd.tileUsed.rows() != mgd.tilesX || mgd.tileUsed.cols() != mgd.tilesY))
        return core::Result<std::vector<unsigned char>>::fail(core::Status::createArchive,
                                                              "tile tables do not match the tile counts");
    Descriptor d;
    std::memcpy(d.version, mgd.version, format::kVersionLength);
    d.xMin = mgd.xMin;
    d.xMax = mgd.xMax;
    d.yMin = mgd.yMin;
    d.yMax = mgd.yMax;
    d.zMin = mgd.zMin;
    d.zMax = mgd.zMax;
    d.tilesX = mgd.tilesX;
    d.tilesY = mgd.tilesY;
    d.reservedA = mgd.reservedA;
    d.reservedB = mgd.reservedB;
    d.voxelSize = mgd.voxelSize;
    d.tileSize = mgd.tileSize;
    d.cellsPerTile = mgd.cellsPerTile;
    d.xEdges = mgd.xEdges;
    d.yEdges = mgd.yEdges;
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(tiles, 0));
    d.zLow.assign(mgd.tileZMin.data(), mgd.tileZMin.data() + n);
    d.zHigh.assign(mgd.tileZMax.data(), mgd.tileZMax.data() + n);
    d.used.assign(mgd.tileUsed.data(), mgd.tileUsed.data() + n);
    d.name = mgd.name;
    auto bytes = format::encodeDescriptor(d);
    if (!bytes)
        return core::Result<std::vector<unsigned char>>::fail(core::Status::createArchive, bytes.problem());
    return bytes;
}

core::Outcome writeMultiGDdata(const MultiGD& mgd, const std::string& path) {
    // Encoding comes before the file is opened, so a grid that cannot be encoded leaves an
    // existing file untouched.
    const auto bytes = descriptorBytes(mgd);
    if (!bytes) return bytes.outcome();

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return core::Outcome::fail(core::Status::createArchive, platform::errorText(errno));
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), file) == bytes->size();
    // Saved because fclose() may change errno. The close runs first in the condition below, so the
    // file is closed even after a failed write.
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written)
        return core::Outcome::fail(core::Status::createArchive,
                                   platform::errorText(written ? errno : writeError));
    return {};
}

core::Outcome gridFromDescriptor(format::GridDescriptor descriptor, MultiGD& mgd) {
    std::memcpy(mgd.version, descriptor.version, format::kVersionLength);
    mgd.version[format::kVersionLength] = '\0';
    if (blocksOf(descriptor) > kMaxDescriptorBlocks)
        return core::Outcome::fail(core::Status::noMemory,
                                   "grid descriptor implies more blocks than a grid may have");
    return rebuild(descriptor, mgd);
}

core::Outcome readMultiGDdata(const std::string& path, MultiGD& mgd, const char* expected) {
    std::vector<unsigned char> bytes;
    if (!readWholeFile(path, bytes)) {
        core::out("failed to open\n");
        return core::Outcome::fail(core::Status::archiveHeader, "failed to open");
    }
    Descriptor d;
    const core::Outcome parsed = format::parseDescriptor(bytes.data(), bytes.size(), expected, d);
    // Copied before the result is looked at, so that a caller told of a version mismatch can read
    // the version found.
    std::memcpy(mgd.version, d.version, format::kVersionLength);
    mgd.version[format::kVersionLength] = '\0';
    if (!parsed) {
        if (!parsed.problem().empty()) core::out("%s\n", parsed.problem().c_str());
        return parsed;
    }
    // Swapping with an empty vector frees the file's bytes before the blocks are built; clear()
    // would keep the capacity.
    std::vector<unsigned char>().swap(bytes);
    const core::Outcome built =
        blocksOf(d) > kMaxDescriptorBlocks ? core::Outcome::fail(core::Status::noMemory) : rebuild(d, mgd);
    if (!built) core::out("mbGD failed to allocate in 'readMultiGDdata'\n");
    return built;
}

}  // namespace quillet::codec
