// Block-file items to and from files: buffered, little-endian, for the
// item emitter and parser of format/block_items.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/tile_grid.h"
#include "format/block_items.h"
#include "format/bytes.h"

namespace quillet::codec::detail {

using format::littleEndian;
using format::ParseResult;

// Cells of a block's cell array, (nx + 1) (ny + 1) (nz + 1): 0 for an extent
// below 1, -1 when the array could not be held (its byte size beyond 32 bits).
std::int64_t blockCellCount(const GridBox& box);

// Buffered items to a file; ok() turns false at the first failed write.
class FileItemSink {
public:
    explicit FileItemSink(const std::string& path);
    ~FileItemSink();
    FileItemSink(const FileItemSink&) = delete;
    FileItemSink& operator=(const FileItemSink&) = delete;
    bool opened() const { return file_ != nullptr; }
    void put(std::int32_t item) {
        buffer_.push_back(littleEndian(static_cast<std::uint32_t>(item)));
        if (buffer_.size() == kBuffer) flush();
    }
    // Flushes and closes; true when every item reached the file.
    bool close();

private:
    static constexpr std::size_t kBuffer = 16384;
    void flush();
    std::FILE* file_ = nullptr;
    std::vector<std::uint32_t> buffer_;
    bool ok_ = true;
};

// Buffered items from a file; a trailing partial item counts as missing.
class FileItemSource {
public:
    explicit FileItemSource(const std::string& path);
    ~FileItemSource();
    FileItemSource(const FileItemSource&) = delete;
    FileItemSource& operator=(const FileItemSource&) = delete;
    bool opened() const { return file_ != nullptr; }
    bool next(std::int32_t& item) {
        if (at_ == end_ && !refill()) return false;
        item = static_cast<std::int32_t>(littleEndian(buffer_[at_++]));
        return true;
    }

private:
    bool refill();
    std::FILE* file_ = nullptr;
    std::vector<std::uint32_t> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

// The console line for a parse that failed; false for those, true for ok.
bool reportParse(ParseResult result, const std::string& path);

}  // namespace quillet::codec::detail
