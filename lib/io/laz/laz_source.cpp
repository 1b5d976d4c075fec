/*
 * Turns the compressed points of a LAZ file into plain records, delivered in file order.
 * parseDescription() has to accept the description first, because the chunk decoder relies on its
 * items being known. LazSource::open() then locates the chunks, and read() pulls records through
 * nextDecoded(), which takes finished chunks from a window of asynchronous tasks and refills it.
 * File reads stay on the calling thread; tasks work on bytes already in memory. A file coded as
 * one unbroken stream bypasses the window and is decoded straight into the caller's buffer. The
 * first failure is kept and stops further chunks from being decoded.
 */
#include "io/laz/laz_source.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "format/bytes.h"

namespace quillet::io::laz {

using format::ByteReader;

namespace {

// Points decoded per step of a chunk: a damaged stream is caught within one
// step of running past its bytes, before it can claim much memory.
constexpr std::uint64_t kStepPoints = 8192;
// Points of a chunk decoded at once; a larger chunk is decoded piece by piece.
constexpr std::uint64_t kPiecePoints = std::uint64_t{1} << 16;
// Decoded bytes that the chunks in flight may hold together (at least one
// chunk is always in flight).
constexpr std::uint64_t kWindowBytes = std::uint64_t{128} << 20;
// Bytes a sound stream may ask for beyond its end: the coder's last bytes
// may leave the decoder's four-byte window short.
constexpr std::size_t kOverrunSlack = 4;
// Bytes a sound chunk may leave unread at its end.
constexpr std::size_t kTailSlack = 16;

std::string text(std::uint64_t v) { return std::to_string(v); }

bool seekTo(FILE* file, std::uint64_t at) { return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0; }

// A short read counts as failure. On success the file position is left just past the n bytes,
// which readChunkTable() uses to go on reading without another seek.
bool readAt(FILE* file, std::uint64_t at, unsigned char* to, std::size_t n) {
    return seekTo(file, at) && std::fread(to, 1, n, file) == n;
}

}  // namespace

// ---- description ---------------------------------------------------------------

std::uint32_t Description::recordLength() const {
    std::uint32_t n = 0;
    for (const auto& i : items) n += i.size;
    return n;
}

// Reads the fields in their stored order, then checks them. On false, `out` may be partly filled
// and must not be used.
bool parseDescription(const unsigned char* data, std::size_t size, Description& out, std::string& problem) {
    ByteReader in(data, size);
    std::uint16_t compressor = 0, count = 0;
    std::int64_t special_count = 0, special_offset = 0;
    // special_count and special_offset are read just to move past them to the item count.
    if (!in.get(compressor) || !in.get(out.coder) || !in.get(out.version_major) ||
        !in.get(out.version_minor) || !in.get(out.version_revision) || !in.get(out.options) ||
        !in.get(out.chunk_size) || !in.get(special_count) || !in.get(special_offset) || !in.get(count)) {
        problem = "the LAZ description record is cut short";
        return false;
    }
    out.items.clear();
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t type = 0, item_size = 0, version = 0;
        if (!in.get(type) || !in.get(item_size) || !in.get(version)) {
            problem = "the LAZ description record is cut short";
            return false;
        }
        out.items.push_back({static_cast<ItemType>(type), item_size, version});
    }
    // The range is checked before the cast, so that out.compressor never holds a value outside 1
    // to 3.
    if (compressor < 1 || compressor > 3) {
        problem = "LAZ compressor " + text(compressor) + " is not supported";
        return false;
    }
    out.compressor = static_cast<Compressor>(compressor);
    if (out.coder != 0) {
        problem = "LAZ coder " + text(out.coder) + " is not supported";
        return false;
    }
    if (out.items.empty()) {
        problem = "the LAZ description names no items";
        return false;
    }
    const bool layered = out.compressor == Compressor::layeredChunked;
    for (const auto& item : out.items) {
        // A decoder is built and dropped at once, merely to learn whether the factory knows this
        // type, size and version. ChunkDecoder uses what the factories return without testing for
        // null, so this check has to come first. The same item can be accepted for one compressor
        // and refused for another.
        const bool known = layered ? makeLayeredItem(item) != nullptr : makePointwiseItem(item) != nullptr;
        if (!known) {
            problem = "LAZ item " + text(static_cast<std::uint16_t>(item.type)) + " of " + text(item.size) +
                      " bytes, version " + text(item.version) + ", is not supported";
            return false;
        }
    }
    // With chunks of 0 points the chunk table could assign no points at all. The unchunked
    // compressor does not use the chunk size, so there it may be 0.
    if (out.compressor != Compressor::pointwise && out.chunk_size == 0) {
        problem = "the LAZ description gives chunks of 0 points";
        return false;
    }
    return true;
}

// ---- one chunk -------------------------------------------------------------------

ChunkDecoder::ChunkDecoder(const Description& description)
    : description_(description),
      record_length_(description.recordLength()),
      layered_(description.compressor == Compressor::layeredChunked) {
    // Each item's offset is the sum of the sizes before it: items of 20 and 8 bytes start at 0 and
    // 20. The layered path uses these offsets to give every item its own part of the record, while
    // the point-wise path hands over whole records.
    std::uint32_t at = 0;
    for (const auto& item : description.items) {
        offsets_.push_back(at);
        at += item.size;
        if (layered_) layered_items_.push_back(makeLayeredItem(item));
    }
    if (!layered_) pointwise_ = makePointwiseRecord(description.items);
    first_.resize(record_length_);
}

// Prepares the decoder for `count` points in `data`. The bytes are not copied, apart from the
// first point, so the caller must keep them alive and unmoved until the last decode().
bool ChunkDecoder::start(const unsigned char* data, std::size_t size, std::uint64_t count,
                         std::string& problem) {
    left_ = count;
    done_ = 0;
    first_pending_ = count > 0;
    if (count == 0) return true;
    ByteReader in(data, size);
    // The first point is stored uncompressed. It both seeds the item decoders and is itself the
    // first record that decode() hands out.
    if (!in.getBytes(first_.data(), record_length_)) {
        problem = "it is shorter than one point";
        return false;
    }
    if (!layered_) {
        pointwise_->init(first_.data());
        dec_.start(in.peek(), in.left());
        dec_end_ = in.left();
        return true;
    }
    std::uint32_t own = 0;
    if (!in.get(own)) {
        problem = "it ends before its point count";
        return false;
    }
    // Layered chunks carry their own point count after the first point. Should it disagree with
    // the chunk table, the layers cannot be matched to the expected points, so the chunk is
    // refused.
    if (own != count) {
        problem = "it holds " + text(own) + " points where " + text(count) + " were expected";
        return false;
    }
    // The size tables of all items come before the layers of any item, hence two separate passes
    // over the items.
    for (auto& item : layered_items_) {
        if (!item->readSizes(in)) {
            problem = "it ends inside its table of layer sizes";
            return false;
        }
    }
    for (auto& item : layered_items_) {
        if (!item->startLayers(in)) {
            problem = "its layers run past its end";
            return false;
        }
    }
    // The items are initialised in record order because the core item, placed first, sets the
    // scanner channel in context_ that the later items take up.
    context_ = 0;
    for (std::size_t i = 0; i < layered_items_.size(); ++i)
        layered_items_[i]->init(first_.data() + offsets_[i], context_);
    return true;
}

// Tells whether the decoders have left the bounds of their bytes. decode() has to lower left_
// before calling this, as the check for unread bytes applies just to a finished chunk.
bool ChunkDecoder::overran(std::string& problem) const {
    std::size_t over = 0;
    if (layered_) {
        for (const auto& item : layered_items_) over += item->overrun();
    } else {
        over = dec_.overrun();
    }
    if (over > kOverrunSlack) {
        problem = "its stream runs past its end";
        return true;
    }
    // A chunk's stream ends where the next chunk begins.
    if (left_ == 0 && description_.compressor == Compressor::pointwiseChunked &&
        dec_.consumed() + kTailSlack < dec_end_) {
        problem = "its stream ends " + text(dec_end_ - dec_.consumed()) + " bytes before the chunk does";
        return true;
    }
    return false;
}

// Writes the next min(n, left_) records to `out`, which must have room for them. On false the
// records of this call may be wrong and must be dropped, since damage is noticed after they were
// written.
bool ChunkDecoder::decode(unsigned char* out, std::uint64_t n, std::string& problem) {
    n = std::min(n, left_);
    if (n == 0) return true;
    // Asked for 3 points of a fresh chunk of 10, this copies one and leaves n at 2 for the item
    // decoders, after which left_ ends at 7.
    if (first_pending_) {
        std::memcpy(out, first_.data(), record_length_);
        out += record_length_;
        first_pending_ = false;
        --n;
        --left_;
        ++done_;
    }
    if (layered_) {
        for (std::uint64_t p = 0; p < n; ++p, out += record_length_) {
            // The order of the items matters here too: the first may change context_ for this
            // point, and the others read it.
            for (std::size_t i = 0; i < layered_items_.size(); ++i)
                layered_items_[i]->read(out + offsets_[i], context_);
        }
    } else {
        pointwise_->read(dec_, out, static_cast<std::size_t>(n));
    }
    left_ -= n;
    done_ += n;
    return !overran(problem);
}

// ---- the whole file -------------------------------------------------------------

LazSource::LazSource(FILE* file, Description description)
    : file_(file), description_(std::move(description)), record_length_(description_.recordLength()) {}

LazSource::~LazSource() = default;

// Keeps the first problem, as later ones tend to be its consequences, and drops the queued chunks.
// It returns false so that callers can end with `return fail(...)`.
bool LazSource::fail(std::string problem) {
    if (!failed_) {
        failed_ = true;
        problem_ = std::move(problem);
    }
    window_.clear();
    return false;
}

// Finds the chunks without decoding any point. A file of 0 points succeeds before its data is
// looked at, so it needs no chunk table.
bool LazSource::open(std::uint64_t data_start, std::uint64_t file_size, std::uint64_t points) {
    file_size_ = file_size;
    points_ = points;
    if (points_ == 0) return true;
    if (file_size_ <= data_start) return fail("the LAZ point data lies beyond the end of the file");
    const std::uint64_t data_bytes = file_size_ - data_start;
    try {
        // Without chunks there is nothing to decode in parallel, so the whole stream is loaded.
        // The sequential decoder points into stream_, which must therefore not be resized or freed
        // while that decoder is in use.
        if (description_.compressor == Compressor::pointwise) {
            stream_.resize(static_cast<std::size_t>(data_bytes));
            if (!readAt(file_, data_start, stream_.data(), stream_.size()))
                return fail("the LAZ point data cannot be read");
            sequential_ = std::make_unique<ChunkDecoder>(description_);
            std::string problem;
            if (!sequential_->start(stream_.data(), stream_.size(), points_, problem))
                return fail("the LAZ point data is damaged: " + problem);
            chunks_.push_back({data_start, data_bytes, points_});
            return true;
        }
        // The first 8 bytes of the point data hold the offset of the chunk table, and the chunks
        // follow: with data_start 1000 the first chunk begins at 1008.
        unsigned char at[8];
        if (!readAt(file_, data_start, at, 8))
            return fail("the LAZ point data ends before its chunk table offset");
        std::int64_t table_at = format::load<std::int64_t>(at);
        if (table_at == -1) {
            // Written to a stream that could not go back: the offset ends the file.
            if (file_size_ < data_start + 16 || !readAt(file_, file_size_ - 8, at, 8))
                return fail("the LAZ chunk table offset is missing");
            table_at = format::load<std::int64_t>(at);
        }
        // The lower bound keeps `table_at - first_chunk` in readChunkTable() from wrapping below
        // zero, and the upper one guarantees that the table's 8-byte head fits in the file.
        if (table_at < 0 || static_cast<std::uint64_t>(table_at) < data_start + 8 ||
            static_cast<std::uint64_t>(table_at) + 8 > file_size_)
            return fail("the LAZ chunk table lies outside the file (the file may be cut short)");
        return readChunkTable(data_start + 8, static_cast<std::uint64_t>(table_at));
    } catch (const std::bad_alloc&) {
        return fail("no memory for the LAZ point data");
    }
}

bool LazSource::readChunkTable(std::uint64_t first_chunk, std::uint64_t table_at) {
    unsigned char head[8];
    if (!readAt(file_, table_at, head, 8)) return fail("the LAZ chunk table cannot be read");
    const std::uint32_t version = format::load<std::uint32_t>(head);
    const std::uint32_t count = format::load<std::uint32_t>(head + 4);
    if (version != 0) return fail("LAZ chunk table version " + text(version) + " is not supported");
    // Every chunk starts with one plain point.
    const std::uint64_t room = (table_at - first_chunk) / std::max<std::uint32_t>(1, record_length_);
    if (count == 0 || count > room)
        return fail("the LAZ chunk table lists " + text(count) + " chunks where the data holds room for " +
                    text(room));
    const bool variable = description_.chunk_size == kVariableChunks;
    const std::uint64_t stream_bytes =
        std::min<std::uint64_t>(file_size_ - table_at - 8, std::uint64_t{count} * 20 + 64);
    std::vector<unsigned char> stream(static_cast<std::size_t>(stream_bytes));
    // Continues where readAt() stopped, directly after the 8-byte head.
    if (std::fread(stream.data(), 1, stream.size(), file_) != stream.size())
        return fail("the LAZ chunk table cannot be read");
    ArithmeticDecoder dec;
    dec.start(stream.data(), stream.size());
    IntegerCoder ic(32, 2);
    chunks_.resize(count);
    std::int32_t last_points = 0, last_bytes = 0;
    std::uint64_t start = first_chunk;
    for (std::uint32_t i = 0; i < count; ++i) {
        Chunk& c = chunks_[i];
        if (variable) {
            // Each entry is coded against the one before it, the first against 0. Point counts use
            // context 0 and byte counts context 1, and for every chunk the point count comes
            // first; another order would put the decoder out of step.
            last_points = ic.decompress(dec, i ? last_points : 0, 0);
            c.points = static_cast<std::uint32_t>(last_points);
        } else {
            c.points = description_.chunk_size;
        }
        last_bytes = ic.decompress(dec, i ? last_bytes : 0, 1);
        // The cast to 32 bits unsigned comes before the widening, so a negative value becomes a
        // large size that the check below can reject, not a sign-extended 64-bit one.
        c.bytes = static_cast<std::uint32_t>(last_bytes);
        c.start = start;
        start += c.bytes;
        if (start > table_at)
            return fail("LAZ chunk " + text(i + 1) + " of " + text(count) + " runs past the chunk table");
    }
    if (dec.overrun() > kOverrunSlack) return fail("the LAZ chunk table is damaged");
    // The last chunk of a file with a fixed chunk size holds the rest.
    std::uint64_t remaining = points_;
    // For 120000 points in chunks of 50000 this gives 50000, 50000 and 20000. Surplus chunks get 0
    // points and are skipped by fillWindow(); points that no chunk covers are reported by read()
    // when the chunks run out.
    for (auto& c : chunks_) {
        c.points = std::min(c.points, remaining);
        remaining -= c.points;
    }
    return true;
}

// Reads chunks from the file in order and queues a decoding task for each, until the limit on
// tasks or on decoded bytes is reached.
void LazSource::fillWindow() {
    std::uint64_t in_flight = 0;
    for (const auto& f : window_) in_flight += f.bytes;
    // Twice the pool's window: a chunk decoded but not yet taken still counts,
    // and the reader itself may be decoding one while it waits, so that a
    // window of the pool's size would leave workers idle.
    const std::size_t tasks = 2 * core::windowSize();
    while (!failed_ && next_chunk_ < chunks_.size() && window_.size() < tasks) {
        Chunk& c = chunks_[next_chunk_];
        if (c.points == 0) {
            ++next_chunk_;
            continue;
        }
        // A task decodes no more than the first piece of its chunk, so just that piece is counted.
        // A full piece of 28-byte records takes 1835008 bytes, so the byte limit admits 73 of
        // them.
        const std::uint64_t bytes = std::min(c.points, kPiecePoints) * record_length_;
        // An empty window accepts a chunk of whatever size; otherwise one above the limit would
        // never be decoded.
        if (!window_.empty() && in_flight + bytes > kWindowBytes) break;
        std::vector<unsigned char> data;
        try {
            data.resize(static_cast<std::size_t>(c.bytes));
        } catch (const std::bad_alloc&) {
            fail("no memory for LAZ chunk " + text(next_chunk_ + 1));
            return;
        }
        if (!readAt(file_, c.start, data.data(), data.size())) {
            fail("LAZ chunk " + text(next_chunk_ + 1) + " of " + text(chunks_.size()) + " cannot be read");
            return;
        }
        const std::uint64_t points = c.points;
        auto shared = std::make_shared<const std::vector<unsigned char>>(std::move(data));
        // The task copies the index, because next_chunk_ moves on before it runs, and shares
        // ownership of the compressed bytes. Of this object it just reads description_ and
        // record_length_, so tasks need no lock between them. Running out of memory is turned into
        // a problem text in the result, to be reported when the chunk's turn comes.
        auto task = core::runAsync([this, points, index = next_chunk_, shared]() {
            Decoded d;
            d.index = index;
            d.data = shared;
            try {
                d.rest = std::make_shared<ChunkDecoder>(description_);
                if (!d.rest->start(shared->data(), shared->size(), points, d.problem)) {
                    d.ok = false;
                    return d;
                }
            } catch (const std::bad_alloc&) {
                d.ok = false;
                d.problem = "there is no memory to decode it";
                return d;
            }
            decodePiece(d);
            return d;
        });
        window_.push_back({bytes, std::move(task)});
        in_flight += bytes;
        ++next_chunk_;
    }
}

// Replaces d.records with the next piece of the chunk. A chunk of 150000 points comes in pieces of
// 65536, 65536 and 18928, the last decoded in steps of 8192, 8192 and 2544. The first piece is
// decoded in the task, the later ones on the reader's thread through nextDecoded().
bool LazSource::decodePiece(Decoded& d) const {
    d.records.clear();
    d.points = 0;
    try {
        const std::uint64_t piece = std::min(d.rest->left(), kPiecePoints);
        d.records.reserve(static_cast<std::size_t>(piece) * record_length_);
        while (d.points < piece) {
            const std::uint64_t n = std::min(piece - d.points, kStepPoints);
            const std::size_t at = d.records.size();
            d.records.resize(at + static_cast<std::size_t>(n) * record_length_);
            if (!d.rest->decode(d.records.data() + at, n, d.problem)) {
                d.ok = false;
                return false;
            }
            d.points += n;
        }
    } catch (const std::bad_alloc&) {
        d.ok = false;
        d.problem = "there is no memory to decode it";
        return false;
    }
    // The decoder is released before the compressed bytes it points into. An empty d.rest is also
    // how nextDecoded() knows that the chunk is finished.
    if (d.rest->left() == 0) {
        d.rest.reset();
        d.data.reset();
    }
    return true;
}

// Makes the next piece current: first the rest of the current chunk, then the chunk at the front
// of the window. False means either a failure or no chunks left, and read() tells the two apart by
// failed_.
bool LazSource::nextDecoded() {
    if (failed_) return false;
    if (sequential_) return false;
    if (current_.rest) {
        current_at_ = 0;
        if (!decodePiece(current_)) {
            return fail("LAZ chunk " + text(current_.index + 1) + " of " + text(chunks_.size()) +
                        " is damaged: " + current_.problem);
        }
        return true;
    }
    fillWindow();
    if (window_.empty()) return false;
    // Waits for the oldest task, even if later ones are done already; this keeps the points in
    // file order.
    current_ = window_.front().task.get();
    window_.pop_front();
    current_at_ = 0;
    if (!current_.ok) {
        return fail("LAZ chunk " + text(current_.index + 1) + " of " + text(chunks_.size()) +
                    " is damaged: " + current_.problem);
    }
    // Refilling right after the removal keeps the workers busy while the caller copies this piece.
    fillWindow();
    return true;
}

// Copies up to max_records records and returns how many. Once all announced points are delivered
// the limit drops to 0, so the result is 0 without a failure.
std::size_t LazSource::read(unsigned char* buffer, std::size_t max_records) {
    std::size_t got = 0;
    if (delivered_ + max_records > points_) max_records = static_cast<std::size_t>(points_ - delivered_);
    if (sequential_) {
        const std::uint64_t n = std::min<std::uint64_t>(max_records, sequential_->left());
        if (failed_ || n == 0) return 0;
        std::string problem;
        // The decoder writes directly into the caller's buffer, so after a failure the buffer may
        // hold unusable records, and 0 is returned for all of them.
        if (!sequential_->decode(buffer, n, problem)) {
            fail("the LAZ point data is damaged: " + problem);
            return 0;
        }
        delivered_ += n;
        return static_cast<std::size_t>(n);
    }
    while (got < max_records) {
        if (current_at_ >= current_.points) {
            if (!nextDecoded()) break;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(max_records - got, current_.points - current_at_);
        std::memcpy(buffer + got * record_length_, current_.records.data() + current_at_ * record_length_,
                    n * record_length_);
        current_at_ += n;
        got += n;
    }
    delivered_ += got;
    // max_records was already cut to the points still due, so a shortfall without an earlier
    // failure means the chunks ran out: 90000 points in the chunks against 100000 announced ends
    // here. The records copied so far are still returned.
    if (got < max_records && !failed_) {
        fail("the LAZ chunks hold " + text(delivered_) + " of the " + text(points_) + " points announced");
    }
    return got;
}

}  // namespace quillet::io::laz
