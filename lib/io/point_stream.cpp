/*
 * Takes points in batches and writes them as a LAS file (type 1), an XYZ binary file (type 2), a
 * LAZ file (type 4) or, for other types, text lines. Opening fixes the header and the rounding
 * step; each batch then has its offsets added in double precision and goes out through a shared
 * buffer, the LAS writer or the LAZ writer. For LAS and LAZ the work can also be split: encode
 * makes records without changing the stream, and writeEncoded appends them. A failure stays set
 * until the stream is closed, and closing succeeds only if exactly the announced number of points
 * was written.
 */
#include "io/point_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/bytes.h"
#include "format/las_format.h"
#include "io/las_records.h"
#include "io/las_writer.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "platform/platform.h"

namespace quillet::io {

namespace {

// Fill level at which the shared buffer goes to disk, and the measure for how many LAS records are
// encoded at once. It is no hard limit: a single larger request makes the buffer grow.
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

// A LAZ file's least bytes: its head (the LAS output's head, the description
// record, the offset of the chunk table), a plain first point per chunk, the
// table's 8 bytes and what follows the LAS output's points.
constexpr std::uint64_t kLazTableBytes = 8;

// The chunk count is rounded up, so one point more than a full chunk makes two chunks and no
// points make none. Compressed sizes are unknown in advance, hence a lower bound.
std::uint64_t lazBytes(std::uint64_t lasHeadAndTail, std::uint64_t n, std::uint64_t length, int items) {
    const std::uint64_t chunks = (n + laz::kWriteChunkPoints - 1) / laz::kWriteChunkPoints;
    return lasHeadAndTail + laz::lazHeadExtraBytes(items) + chunks * length + kLazTableBytes;
}

// Records first ... first + m - 1 with their attributes (encodeAttributedRecords),
// stride bytes each, made on the pool in chunks of at least kAttributedChunk.
constexpr std::size_t kAttributedChunk = std::size_t{1} << 14;
// Each pool chunk writes its own range of records, so the chunks need no locking. Attributes are
// looked up by first + from, the point's place in the whole file, while coordinates are indexed
// from the start of the batch. A negative m counts as zero.
void encodeAttributedOnPool(const float* x, const float* y, const float* z, const double (&o)[3], int m,
                            const LASheader& header, const format::PointAttributes& attributes,
                            std::uint64_t first, unsigned char* records, std::size_t stride) {
    const auto n = static_cast<std::size_t>(std::max(m, 0));
    const std::size_t chunks = core::chunkCount(n, kAttributedChunk);
    core::forChunks(n, chunks, [&](std::size_t, std::size_t from, std::size_t to) {
        const float* const d[3] = {x + from, y + from, z + from};
        encodeAttributedRecords(d, o, static_cast<int>(to - from), header, attributes, first + from,
                                records + from * stride);
    });
}

}  // namespace

// Exact for types 1 and 2, a lower bound for LAZ and text. Ten points of type 2 take 4 + 24 * 10 =
// 244 bytes. A negative count is taken as zero.
std::uint64_t outputBytes(int outputType, std::int64_t count, const format::LasHeaderExtras* extras) {
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
    if (outputType == 1) {
        const LasHead head = lasHeadOf(extras);
        return head.headerSize + head.vlrBytes + kLasRecordBytes * n + head.evlrBytes;
    }
    if (outputType == 2) return 4 + 24 * n;
    // Asking for a LAS file of zero points leaves just its head and tail, to which lazBytes adds
    // the compressed part.
    if (outputType == 4) return lazBytes(outputBytes(1, 0, extras), n, kLasRecordBytes, 1);
    return 9 * n;  // "0  0  0\r\n"
}

// As above, but with the longer records that attributes bring. If no LAZ layout exists for their
// point format and record length, the estimate falls back to plain records.
std::uint64_t outputBytes(const StreamHead& head) {
    if (head.outputType == 1 && head.attributes != nullptr)
        return attributedLasBytes(*head.attributes, head.count, head.extras);
    laz::RecordLayout layout;
    if (head.outputType == 4 && head.attributes != nullptr &&
        laz::layoutOf(head.attributes->pointFormat, attributedRecordLength(*head.attributes), layout))
        return lazBytes(attributedLasBytes(*head.attributes, 0, head.extras),
                        static_cast<std::uint64_t>(std::max(head.count, 0)), layout.length(),
                        static_cast<int>(layout.items().size()));
    return outputBytes(head.outputType, head.count, head.extras);
}

struct PointStream::State {
    std::string path;
    // A copy of the head, but its attributes and extras are still pointers to the caller's
    // objects, which must live until close has returned.
    StreamHead head;
    FILE* file = nullptr;
    LASwriter las;
    LASheader header{};
    int decimals = 2;
    // Bytes waiting to be written. The plain LAS path uses it as scratch space instead and empties
    // it after each piece.
    std::vector<unsigned char> buffer;
    // Counts the points handed in, including those of a failed batch; it also gives the attribute
    // index of the next point.
    long written = 0;
    // Once false it is never set back, so later calls skip their output and close reports the
    // failure.
    bool ok = true;
    // LAZ: the chunks written as their records come; a device or a pipe
    // gets the file from an unnamed temporary one when it is complete (the
    // chunk table's offset is written last, into the head).
    laz::StreamWriter laz;
    // Empty unless the LAZ output had to be diverted to a temporary file.
    std::string device;

    bool lazStream() const { return head.outputType == 4; }
    // The last chunks, the table, what follows the points, the offsets in
    // the head; then a device's copy.
    void finishLaz() {
        const std::vector<unsigned char> tail =
            head.attributes != nullptr ? attributedLasTail(*head.attributes, head.extras)
            : head.extras != nullptr   ? lasEvlrBytes(*head.extras, head.extras->wkt())
                                       : std::vector<unsigned char>{};
        // The tail goes in through the LAZ writer, since it must follow the chunk table. The copy
        // to a device starts only after this has succeeded.
        if (!laz.finish(tail.data(), tail.size())) ok = false;
        if (ok && !device.empty()) ok = copyToDevice();
    }
    bool copyToDevice() {
        // C requires a flush or a seek between writing and reading the same stream, and the copy
        // has to start at the first byte.
        if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
        FILE* out = std::fopen(device.c_str(), "wb");
        if (out == nullptr) return false;
        std::vector<unsigned char> piece(std::size_t{1} << 20);
        bool copied = true;
        for (std::size_t got; copied && (got = std::fread(piece.data(), 1, piece.size(), file)) > 0;)
            copied = std::fwrite(piece.data(), 1, got, out) == got;
        // fread returns 0 both at the end and on an error; ferror tells the two apart.
        copied = copied && std::ferror(file) == 0;
        // fclose stands first so that the output is closed even when the copy failed. It can also
        // report a late write error.
        return std::fclose(out) == 0 && copied;
    }

    // After a failure the bytes are dropped rather than kept, so the buffer does not grow while
    // the caller goes on.
    void flush() {
        if (!buffer.empty() && ok && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size())
            ok = false;
        buffer.clear();
    }
    // Returns room for n bytes that the caller must fill completely. The pointer holds only until
    // the next reserve or flush, since either may move or empty the buffer.
    unsigned char* reserve(std::size_t n) {
        if (buffer.size() + n > kBufferBytes) flush();
        const std::size_t at = buffer.size();
        buffer.resize(at + n);
        return buffer.data() + at;
    }
};

PointStream::PointStream() = default;

// Only releases the handle. Buffered bytes, the LAZ chunk table and the LAS tail are written by
// close, so a stream destroyed without it leaves an incomplete file.
PointStream::~PointStream() {
    if (state_ && state_->file != nullptr) std::fclose(state_->file);
}

// Must succeed before points are written. Where it fails after the file was opened, the handle
// stays in State for the destructor or close to release.
bool PointStream::open(const std::string& path, const StreamHead& head) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.path = path;
    s.head = head;
    s.decimals = outputStep(head.resolution).decimals;
    s.buffer.reserve(kBufferBytes);
    if (head.outputType == 4 && platform::isDeviceOrPipe(path)) {
        s.device = path;
        // tmpfile opens for reading and writing, so the same handle serves for the copy, and the
        // file vanishes when closed.
        s.file = std::tmpfile();
    } else {
        s.file = std::fopen(path.c_str(), "wb");
    }
    if (s.file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    if (head.outputType == 2) {
        // The count is written before any point has arrived, which is one reason close insists on
        // exactly that many.
        format::store(s.reserve(4), static_cast<std::int32_t>(head.count));
        return true;
    }
    if (head.outputType != 1 && head.outputType != 4) return true;
    double lows[3], highs[3];
    for (int a = 0; a < 3; ++a) {
        // Converted to double before adding, because a float cannot hold large coordinates finely
        // enough: near 4500000 its steps are 0.5, so 0.25 + 4500000 would lose the quarter.
        lows[a] = static_cast<double>(head.low[a]) + head.offsets[a];
        highs[a] = static_cast<double>(head.high[a]) + head.offsets[a];
    }
    if (head.outputType == 4) {
        // The head and records of the LAS output, in chunks.
        s.header = decompressedLasHeader(head.count, lows, highs, head.resolution, head.extras);
        const std::vector<unsigned char> bytes =
            head.attributes != nullptr
                ? attributedLasHead(s.header, *head.attributes, head.count, head.extras)
                : lasHeadBytes(s.header, head.extras, static_cast<std::uint64_t>(head.count),
                               static_cast<int>(kLasRecordBytes));
        // An empty head means it could not be built for these points and attributes, so it is
        // refused before anything reaches the LAZ writer.
        if (bytes.empty() || !s.laz.open(s.file, bytes.data(), bytes.size())) {
            core::out("%s could not be compressed\n", path.c_str());
            s.ok = false;
            return false;
        }
        return true;
    }
    s.header = decompressedLasHeader(head.count, lows, highs, head.resolution, head.extras);
    if (head.attributes != nullptr) {
        const std::vector<unsigned char> bytes =
            attributedLasHead(s.header, *head.attributes, head.count, head.extras);
        if (bytes.empty()) {
            core::out("%s: the attributes do not fit the points\n", path.c_str());
            s.ok = false;
            return false;
        }
        // The head goes into the shared buffer, ahead of the records that write adds to it.
        std::memcpy(s.reserve(bytes.size()), bytes.data(), bytes.size());
        return true;
    }
    if (!s.las.open(s.file, &s.header, head.extras)) {
        core::err("ERROR: could not open laswriter\n");
        s.ok = false;
        return false;
    }
    return true;
}

// Batches must come in file order, since attributes are matched by position. Big batches are cut
// into pieces so that memory use stays bounded.
bool PointStream::write(const float* x, const float* y, const float* z, int n) {
    if (!state_ || state_->file == nullptr) return false;
    State& s = *state_;
    const double(&o)[3] = s.head.offsets;
    if (s.head.outputType == 1 && s.head.attributes != nullptr) {
        const auto stride = static_cast<std::size_t>(attributedRecordLength(*s.head.attributes));
        // With 34-byte records, for example, 4194304 / 34 gives 123361 records per piece, which
        // just fit into the buffer.
        const int perChunk = static_cast<int>(kBufferBytes / stride);
        // Tested for the whole batch before encoding: with 90 of 100 points written, a batch of 20
        // is refused entirely.
        if (s.written + n > s.head.count) s.ok = false;  // the attributes end at the count
        for (int start = 0; s.ok && start < n; start += perChunk) {
            const int m = std::min(perChunk, n - start);
            // s.written is raised only after the loop, so start has to be added to get the index
            // of the piece's first point.
            encodeAttributedOnPool(x + start, y + start, z + start, o, m, s.header, *s.head.attributes,
                                   static_cast<std::uint64_t>(s.written + start),
                                   s.reserve(static_cast<std::size_t>(m) * stride), stride);
        }
    } else if (s.lazStream()) {
        // Straight into the records of the batch.
        for (int start = 0; s.ok && start < n;) {
            // A piece never exceeds the room left in the LAZ writer's current batch, so records
            // are encoded in place without an extra copy.
            const int m =
                static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n - start), s.laz.room()));
            const float* const d[3] = {x + start, y + start, z + start};
            if (s.head.attributes != nullptr) {
                if (s.written + start + m > s.head.count) {
                    s.ok = false;  // the attributes end at the count
                    break;
                }
                encodeAttributedOnPool(x + start, y + start, z + start, o, m, s.header, *s.head.attributes,
                                       static_cast<std::uint64_t>(s.written + start),
                                       s.laz.reserve(static_cast<std::size_t>(m)),
                                       static_cast<std::size_t>(attributedRecordLength(*s.head.attributes)));
            } else {
                encodeLasRecords(d, o, m, s.header, s.laz.reserve(static_cast<std::size_t>(m)));
            }
            if (!s.laz.ok()) s.ok = false;
            start += m;
        }
    } else if (s.head.outputType == 1) {
        constexpr int kPerChunk = static_cast<int>(kBufferBytes / kLasRecordBytes);
        for (int start = 0; s.ok && start < n; start += kPerChunk) {
            const int m = std::min(kPerChunk, n - start);
            const float* const d[3] = {x + start, y + start, z + start};
            s.buffer.resize(static_cast<std::size_t>(m) * kLasRecordBytes);
            encodeLasRecords(d, o, m, s.header, s.buffer.data());
            s.ok = s.las.write_raw_records(s.buffer.data(), m);
            // Left empty so that the flush in close does not write these records a second time.
            s.buffer.clear();
        }
    } else if (s.head.outputType == 2) {
        for (int i = 0; i < n; ++i) {
            unsigned char* p = s.reserve(24);
            format::store(p, static_cast<double>(x[i]) + o[0]);
            format::store(p + 8, static_cast<double>(y[i]) + o[1]);
            format::store(p + 16, static_cast<double>(z[i]) + o[2]);
        }
    } else {
        const float* const d[3] = {x, y, z};
        char line[kXyzLineRoom];
        for (int i = 0; i < n; ++i) {
            // The length of a line is known only once it is formatted, so it is built on the stack
            // and then copied at its exact size.
            const int len = formatXyzLine(d, o, i, s.decimals, line);
            std::memcpy(s.reserve(static_cast<std::size_t>(len)), line, static_cast<std::size_t>(len));
        }
    }
    s.written += n;
    return s.ok;
}

// Sizes out to fit and encodes into it. The check for a negative n comes first, as the cast to
// size_t would turn it into a huge size.
bool PointStream::encode(const float* x, const float* y, const float* z, int n,
                         std::vector<unsigned char>& out, std::uint64_t first) const {
    if (!encodes() || n < 0) return false;
    out.resize(static_cast<std::size_t>(n) * recordBytes());
    return encode(x, y, z, n, out.data(), first);
}

bool PointStream::encodes() const {
    return state_ && state_->file != nullptr &&
           (state_->head.outputType == 1 || state_->head.outputType == 4);
}

// Zero when the stream makes no records, that is, before opening, after closing or for types other
// than LAS and LAZ.
std::size_t PointStream::recordBytes() const {
    if (!encodes()) return 0;
    const format::PointAttributes* a = state_->head.attributes;
    return a != nullptr ? static_cast<std::size_t>(attributedRecordLength(*a)) : kLasRecordBytes;
}

// out must have room for n * recordBytes() bytes. first is the index in the file of the first
// point and matters only with attributes. The stream itself is not changed, so the result has to
// be passed to writeEncoded.
bool PointStream::encode(const float* x, const float* y, const float* z, int n, unsigned char* out,
                         std::uint64_t first) const {
    if (!encodes() || n < 0) return false;
    const State& s = *state_;
    const float* const d[3] = {x, y, z};
    if (s.head.attributes != nullptr) {
        // The attributes end at the count.
        if (first + static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::max(s.head.count, 0)))
            return false;
        encodeAttributedRecords(d, s.head.offsets, n, s.header, *s.head.attributes, first, out);
    } else {
        encodeLasRecords(d, s.head.offsets, n, s.header, out);
    }
    return true;
}

// Appends records made by encode. Calls must follow the order of the points, since nothing here
// can tell that a batch is out of place. The byte count must be exactly n records, otherwise the
// stream fails; an empty batch changes nothing.
bool PointStream::writeEncoded(const std::vector<unsigned char>& bytes, int n) {
    if (!encodes()) return false;
    State& s = *state_;
    if (n == 0 && bytes.empty()) return s.ok;
    if (s.ok && n >= 0 && static_cast<std::size_t>(n) * recordBytes() == bytes.size()) {
        if (s.lazStream()) {
            s.laz.add(bytes.data(), static_cast<std::size_t>(n));
        } else if (s.head.attributes != nullptr) {
            if (s.written + n > s.head.count) {
                s.ok = false;  // the attributes end at the count
            } else {
                // The head, or records from write, may still be in the buffer; writing past them
                // directly would put these records in front.
                s.flush();
                s.ok = s.ok && std::fwrite(bytes.data(), 1, bytes.size(), s.file) == bytes.size();
            }
        } else {
            s.ok = s.las.write_raw_records(bytes.data(), n);
        }
    } else
        s.ok = false;
    s.written += n;
    return s.ok;
}

// True when a record depends on its point's place in the file, so that encode needs the right
// first.
bool PointStream::recordsNumbered() const { return state_ && state_->head.attributes != nullptr; }

long PointStream::written() const { return state_ ? state_->written : 0; }

// Works once per open; afterwards the handle is null and further calls to close or write return
// false. The buffer is flushed first because the tail must come after the last record.
bool PointStream::close() {
    if (!state_ || state_->file == nullptr) return false;
    State& s = *state_;
    s.flush();
    // A LAZ stream that is short of points is not finished, so it gets no chunk table and a device
    // receives nothing.
    if (s.lazStream() && s.written == s.head.count) s.finishLaz();
    if (s.lazStream() && !s.laz.ok()) s.ok = false;
    if (s.head.outputType == 1 && s.head.attributes == nullptr) s.las.close();
    if (s.head.outputType == 1 && s.head.attributes != nullptr && s.head.extras != nullptr &&
        !writeAttributedLasTail(s.file, *s.head.attributes, s.head.extras))
        s.ok = false;
    const bool failed = std::fflush(s.file) != 0 || std::ferror(s.file) != 0;
    // Closed whatever went wrong before, so the handle is never kept.
    const bool closed = std::fclose(s.file) == 0;
    s.file = nullptr;
    const bool ok = s.ok && !failed && closed && s.written == s.head.count;
    // A stream left short by a cancel request says nothing of its own: the
    // run reports the stop and removes the file.
    if (!ok && !core::cancelRequested()) core::out("%s failed to write\n", s.path.c_str());
    return ok;
}

// The coarsest spacing of the written coordinates: the largest of the three scale factors for LAS
// and LAZ, and for text the scale belonging to the decimals chosen in open. XYZ binary stores
// doubles unrounded, hence 0.
double PointStream::step() const {
    if (!state_) return 0.0;
    if (state_->head.outputType == 1 || state_->head.outputType == 4)
        return std::max(
            {state_->header.x_scale_factor, state_->header.y_scale_factor, state_->header.z_scale_factor});
    if (state_->head.outputType == 2) return 0.0;
    return outputStep(state_->head.resolution).scale;
}

}  // namespace quillet::io
