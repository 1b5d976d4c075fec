// The run-length items of a block file, shared by the dense and the sparse
// block readers and writers so that both produce and accept the same bytes.
// Items are 32-bit little-endian: a mask (> 0) for one cell, -n for n empty
// cells, 0 for one empty cell (written only as the last item, after a
// non-empty last cell). Cells are counted in file order, x fastest.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/tile_grid.h"

namespace quillet::codec::detail {

// Cells of a block's cell array, (nx + 1) (ny + 1) (nz + 1): 0 for an extent
// below 1, -1 when the array could not be held (its byte size beyond 32 bits).
std::int64_t blockCellCount(const GridBox& box);

inline std::uint32_t littleEndian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
    }
    return v;
}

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

struct VectorItemSink {
    std::vector<std::int32_t>& items;
    void put(std::int32_t item) { items.push_back(item); }
};

// Turns cells offered in file order into items.
template <class Sink>
class ItemEmitter {
public:
    explicit ItemEmitter(Sink& sink) : sink_(sink) {}
    void emptyCells(std::int64_t n) { run_ += n; }
    void cell(std::int32_t mask) {
        if (mask == 0) {
            ++run_;
            return;
        }
        if (run_ > 0) sink_.put(static_cast<std::int32_t>(-run_));
        run_ = 0;
        sink_.put(mask);
    }
    void finish() { sink_.put(static_cast<std::int32_t>(-run_)); }

private:
    Sink& sink_;
    std::int64_t run_ = 0;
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

struct MemoryItemSource {
    const std::int32_t* items;
    std::size_t count;
    std::size_t at = 0;
    bool next(std::int32_t& item) {
        if (at == count) return false;
        item = items[at++];
        return true;
    }
};

enum class ParseResult { ok, endsEarly, runTooLong };

// Reads items until total cells are covered, calling store(cell, value) for
// every non-zero value in file order. A run longer than the cells left is
// clipped; items that no cell needs are not read.
template <class Source, class Store>
ParseResult parseBlockItems(Source& source, std::int64_t total, Store&& store) {
    std::int64_t cell = 0;
    bool clipped = false;
    while (cell < total) {
        std::int32_t item = 0;
        if (!source.next(item)) return ParseResult::endsEarly;
        if (item < 0) {
            std::int64_t length = -static_cast<std::int64_t>(item);
            if (length > total - cell) {
                length = total - cell;
                clipped = true;
            }
            cell += length;
        } else {
            if (item != 0) store(cell, item);
            ++cell;
        }
    }
    return clipped ? ParseResult::runTooLong : ParseResult::ok;
}

// The console line for a parse that failed; false for those, true for ok.
bool reportParse(ParseResult result, const std::string& path);

}  // namespace quillet::codec::detail
