// LAZ point data: the description record that names the items and the chunk
// layout, the decoding of one chunk into plain LAS records, and the source
// that hands out the records of a whole file in order, decoding chunks on
// the worker pool a few ahead of the reader. Memory stays bounded by the
// chunks in flight; counts read from the file are never trusted beyond what
// the file can hold. A chunk that does not decode cleanly stops the source
// with a problem text that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "io/laz/item_coders.h"

namespace quillet::io::laz {

// The description record's user id and record id.
inline constexpr const char* kDescriptionUserId = "laszip encoded";
inline constexpr std::uint16_t kDescriptionRecordId = 22204;

enum class Compressor : std::uint16_t { none = 0, pointwise = 1, pointwiseChunked = 2, layeredChunked = 3 };

// Points per chunk that a description gives when chunks vary in size.
inline constexpr std::uint32_t kVariableChunks = 0xFFFFFFFFu;

struct Description {
    Compressor compressor = Compressor::none;
    std::uint16_t coder = 0;
    std::uint8_t version_major = 0, version_minor = 0;
    std::uint16_t version_revision = 0;
    std::uint32_t options = 0;
    std::uint32_t chunk_size = 0;
    std::vector<ItemSpec> items;

    // The bytes of one record: the sum of the item sizes.
    std::uint32_t recordLength() const;
};

// Parses the description record's payload; false with a problem text when
// it is malformed or names what this decoder does not read.
bool parseDescription(const unsigned char* data, std::size_t size, Description& out, std::string& problem);

// Decodes the points of one chunk, from its bytes, into records. The first
// point is stored plainly, the rest in one stream (point-wise) or in layers.
class ChunkDecoder {
public:
    explicit ChunkDecoder(const Description& description);
    // Starts on a chunk of `count` points; false with a problem text when
    // the chunk cannot be started (too short, or its own count differs).
    bool start(const unsigned char* data, std::size_t size, std::uint64_t count, std::string& problem);
    // The next n points (n at most those left) into out, n records. False
    // with a problem text when the stream ran past the chunk's bytes.
    bool decode(unsigned char* out, std::uint64_t n, std::string& problem);
    std::uint64_t left() const { return left_; }

private:
    bool overran(std::string& problem) const;

    const Description& description_;
    std::uint32_t record_length_;
    bool layered_;
    std::unique_ptr<PointwiseRecord> pointwise_;
    std::vector<std::unique_ptr<LayeredItem>> layered_items_;
    std::vector<std::uint32_t> offsets_;
    ArithmeticDecoder dec_;
    std::vector<unsigned char> first_;
    bool first_pending_ = false;
    std::uint32_t context_ = 0;
    std::uint64_t left_ = 0;
    std::uint64_t done_ = 0;
    std::size_t dec_end_ = 0;  // bytes of the point-wise stream
};

// The records of a LAZ file, in order.
class LazSource {
public:
    LazSource(FILE* file, Description description);
    ~LazSource();
    LazSource(const LazSource&) = delete;
    LazSource& operator=(const LazSource&) = delete;

    // The stream stands at the first byte of the point data, `data_start`
    // in the file, which is `file_size` bytes long (0 when unknown); `points`
    // records are announced. Reads the chunk table when there is one. False
    // with problem() when the layout cannot be read.
    bool open(std::uint64_t data_start, std::uint64_t file_size, std::uint64_t points);
    // Up to max_records further records into buffer; fewer only at the end
    // of the points or on a failure (then failed() and problem()).
    std::size_t read(unsigned char* buffer, std::size_t max_records);
    bool failed() const { return failed_; }
    const std::string& problem() const { return problem_; }
    std::uint32_t recordLength() const { return record_length_; }

private:
    struct Chunk {
        std::uint64_t start = 0, bytes = 0, points = 0;
    };
    // Points of one chunk, decoded a piece at a time: a chunk of more points
    // than one piece keeps its decoder (and bytes) for the pieces after.
    struct Decoded {
        std::size_t index = 0;
        std::vector<unsigned char> records;
        std::uint64_t points = 0;
        bool ok = true;
        std::string problem;
        std::shared_ptr<const std::vector<unsigned char>> data;
        std::shared_ptr<ChunkDecoder> rest;
    };
    // The next piece of d's chunk into d.records; false on damage.
    bool decodePiece(Decoded& d) const;
    struct InFlight {
        std::uint64_t bytes;
        core::Task<Decoded> task;
    };
    bool readChunkTable(std::uint64_t first_chunk, std::uint64_t table_at);
    bool fail(std::string problem);
    void fillWindow();
    bool nextDecoded();

    FILE* file_;
    Description description_;
    std::uint32_t record_length_;
    std::uint64_t file_size_ = 0;
    std::uint64_t points_ = 0;
    std::uint64_t delivered_ = 0;
    bool failed_ = false;
    std::string problem_;

    // Chunked files: the table, the next chunk to read and those in flight.
    std::vector<Chunk> chunks_;
    std::size_t next_chunk_ = 0;
    std::deque<InFlight> window_;
    Decoded current_;
    std::size_t current_at_ = 0;

    // Not chunked: the whole stream, decoded on the caller's thread.
    std::vector<unsigned char> stream_;
    std::unique_ptr<ChunkDecoder> sequential_;
};

}  // namespace quillet::io::laz
