// The run-length items of a block file, the one coding of them that every
// reader and writer of block files uses. Items are 32-bit little-endian: a mask (> 0) for one cell, -n for n
// empty cells, 0 for one empty cell (written only as the last item, after a non-empty last cell). Cells are
// counted in file order, x fastest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::format {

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

}  // namespace quillet::format
