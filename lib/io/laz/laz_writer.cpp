/*
 * Turns LAS data into LAZ, either whole in memory (compressLas) or as a stream that takes records
 * in batches (StreamWriter). Both paths start from lazHead, whose last 8 bytes are a slot for the
 * position of the chunk table, code chunks of records on the worker pool, append them in point
 * order and then add the table. The slot is filled only once the chunks' total size is known, so
 * the head is patched late. writeLazPointCloud drives the stream path from a temporary LAS file; a
 * stream is used in the order open, reserve or add, finish.
 */
#include "io/laz/laz_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/parallel.h"
#include "core/report.h"
#include "format/bytes.h"
#include "format/las_format.h"
#include "io/laz/item_coders.h"
#include "io/laz/laz_source.h"
#include "io/output_writers.h"

namespace quillet::io {

namespace laz {

namespace {

// The fields lazHead puts before the record's content: 2 reserved + 16 user id + 2 record id + 2
// length + 32 text = 54.
constexpr int kVlrHeaderBytes = 54;
constexpr std::size_t kEvlrStartAt = 235;  // in a LAS 1.4 header
constexpr std::size_t kEvlrCountAt = 243;
// Upper limit of the chunks a StreamWriter holds at once: 4 * 50000 = 200000 records, however many
// workers there are.
constexpr std::size_t kBatchChunks = 4;

// The bytes of the description record for `items` items.
int descriptionBytes(int items) { return 34 + 6 * items; }

// A LAS 1.4 header that counts EVLRs after the points.
bool countsEvlrs(const unsigned char* las, std::size_t size, const format::LASheader& h) {
    // The count lies past the end of a shorter header, so the size test has to stand before the
    // load.
    return h.version_minor >= 4 && h.header_size >= format::kHeader14Bytes &&
           size >= static_cast<std::size_t>(format::kHeader14Bytes) &&
           format::load<std::uint32_t>(las + kEvlrCountAt) > 0;
}

}  // namespace

// Formats 1 and 3 carry GPS time, 2 and 3 colour: format 3 sets both flags, format 0 neither.
PointwiseLayout RecordLayout::pointwise() const {
    return {format == 1 || format == 3, format == 2 || format == 3, extra};
}

LayeredLayout RecordLayout::layers() const { return {format >= 7, format == 8, extra}; }

std::vector<ItemSpec> RecordLayout::items() const {
    return layered() ? layers().items() : pointwise().items();
}

std::uint32_t RecordLayout::length() const { return layered() ? layers().length() : pointwise().length(); }

// Whatever the record length has beyond the format's own fields counts as extra bytes: format 1
// (28 bytes) with records of 30 gives extra = 2. layout is written only on success.
bool layoutOf(int pointFormat, int recordLength, RecordLayout& layout) {
    if (pointFormat < 0 || pointFormat > 8 || pointFormat == 4 || pointFormat == 5) return false;
    const int nominal = format::recordLengthOf(pointFormat);
    if (nominal == 0 || recordLength < nominal) return false;
    layout.format = pointFormat;
    layout.extra = static_cast<std::uint32_t>(recordLength - nominal);
    return true;
}

bool codesAttributes(const format::PointAttributes& attributes) {
    RecordLayout layout;
    const format::AttributeColumn* extra = attributes.find(format::kAttrExtra);
    if (!layoutOf(attributes.pointFormat,
                  format::recordLengthOf(attributes.pointFormat) + (extra != nullptr ? extra->width : 0),
                  layout))
        return false;
    // Point-wise formats and the bare format 6 core pass without a look at the points.
    if (!layout.layered() || (layout.format == 6 && layout.extra == 0)) return true;
    // The items after the core: only when no point changes the scanner
    // channel (bits 4 and 5 of the second byte of the returns), so that every
    // point is predicted from the point before it.
    const format::AttributeColumn* returns = attributes.find(format::kAttrReturns);
    // No returns column means no channel that could change; a column of another width cannot be
    // read as byte pairs and is refused.
    if (returns == nullptr || returns->width != 2) return returns == nullptr;
    const format::AttributeValues& v = returns->values;
    // v[1] belongs to point 0, and i = 3, 5, 7 to points 1, 2, 3. The XOR leaves the bits that
    // differ: 0x10 against 0x20 gives 0x30, a change of channel. An empty column never enters the
    // loop, so v[1] is not read then.
    for (std::size_t i = 3; i < v.size(); i += 2) {
        if (((v[i] ^ v[1]) & 0x30u) != 0) return false;
    }
    return true;
}

std::vector<unsigned char> compressChunk(const unsigned char* records, std::size_t n,
                                         const RecordLayout& layout) {
    return layout.layered() ? compressLayeredChunk(records, n, layout.layers())
                            : compressPointwiseChunk(records, n, layout.pointwise());
}

bool lazHead(const unsigned char* las, std::size_t size, std::vector<unsigned char>& laz,
             std::uint32_t chunkPoints) {
    if (las == nullptr || size < static_cast<std::size_t>(format::kHeaderBytes)) return false;
    format::LASheader h{};
    format::decodeHeader(las, h);
    RecordLayout layout;
    if (!layoutOf(h.point_data_format, h.point_data_record_length, layout)) return false;
    // The new record is appended at the end, so the head must end exactly where the points begin.
    // laz is still untouched when this fails.
    if (h.header_size < format::kHeaderBytes || h.header_size > size || h.offset_to_point_data != size)
        return false;
    const std::vector<ItemSpec> items = layout.items();
    const int description_bytes = descriptionBytes(static_cast<int>(items.size()));
    // Format 3 becomes 0x83. The layout had to be taken before, since layoutOf refuses numbers
    // above 8.
    h.point_data_format = static_cast<std::uint8_t>(0x80 | h.point_data_format);
    h.number_of_variable_length_records += 1;
    // Points at the 8-byte slot, not at the first chunk: a head of 227 bytes with two items gives
    // 227 + 54 + 46 = 327, and the chunks start at 335.
    h.offset_to_point_data = static_cast<std::uint32_t>(size + kVlrHeaderBytes + description_bytes);
    laz.assign(las, las + size);
    format::encodeHeader(h, laz.data());

    format::ByteWriter d;
    d.put<std::uint16_t>(0);  // reserved
    char user[16] = {};
    std::memcpy(user, kDescriptionUserId, std::strlen(kDescriptionUserId));
    d.putBytes(user, sizeof user);
    d.put<std::uint16_t>(kDescriptionRecordId);
    d.put<std::uint16_t>(static_cast<std::uint16_t>(description_bytes));
    char text[32] = "LAZ point data";
    d.putBytes(text, sizeof text);
    // From here the content is 2 + 2 + 1 + 1 + 2 + 4 + 4 + 8 + 8 + 2 = 34 bytes, then 6 for each
    // item, which must agree with descriptionBytes.
    d.put<std::uint16_t>(static_cast<std::uint16_t>(layout.layered() ? Compressor::layeredChunked
                                                                     : Compressor::pointwiseChunked));
    d.put<std::uint16_t>(0);  // arithmetic coder
    d.put<std::uint8_t>(layout.layered() ? 3 : 2);
    d.put<std::uint8_t>(layout.layered() ? 4 : 2);
    d.put<std::uint16_t>(0);
    d.put<std::uint32_t>(0);
    // The marker for variable chunks tells a reader to take the point counts from the chunk table.
    d.put<std::uint32_t>(chunkPoints == 0 ? kVariableChunks : chunkPoints);
    d.put<std::int64_t>(-1);
    d.put<std::int64_t>(-1);
    d.put<std::uint16_t>(static_cast<std::uint16_t>(items.size()));
    for (const ItemSpec& item : items) {
        d.put<std::uint16_t>(static_cast<std::uint16_t>(item.type));
        d.put<std::uint16_t>(item.size);
        d.put<std::uint16_t>(item.version);
    }
    laz.insert(laz.end(), d.bytes().begin(), d.bytes().end());
    // Zero until compressLas or StreamWriter::finish fills it; both find it as the last 8 bytes of
    // the head.
    laz.resize(laz.size() + 8);  // the offset of the chunk table
    return true;
}

// Two plain 32-bit words, a zero and the number of chunks, then the entries in one
// arithmetic-coded stream. A value is coded against the one before it: sizes 1000, 1010, 990 are
// predicted as 0, 1000, 1010. Without chunks the table is just the 8 plain bytes.
void appendChunkTable(std::vector<unsigned char>& laz, const std::vector<std::uint32_t>& bytes,
                      const std::vector<std::uint32_t>* counts) {
    const std::size_t chunks = bytes.size();
    format::ByteWriter table;
    table.put<std::uint32_t>(0);
    table.put<std::uint32_t>(static_cast<std::uint32_t>(chunks));
    laz.insert(laz.end(), table.bytes().begin(), table.bytes().end());
    if (chunks > 0) {
        ArithmeticEncoder enc(laz);
        IntegerCoder ic(32, 2);
        std::int32_t last_points = 0, last_bytes = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            if (counts != nullptr) {
                const auto n = static_cast<std::int32_t>((*counts)[c]);
                // Counts use context 0 and sizes context 1, with the count first; a reader has to
                // decode them in this order.
                ic.compress(enc, last_points, n, 0);
                last_points = n;
            }
            const auto size = static_cast<std::int32_t>(bytes[c]);
            ic.compress(enc, last_bytes, size, 1);
            last_bytes = size;
        }
        enc.done();
    }
}

bool compressLas(const std::vector<unsigned char>& las, std::vector<unsigned char>& laz,
                 const ChunkLayout& layout) {
    const bool variable = !layout.sizes.empty();
    // A step of 0 would keep the loop over fixed chunks from advancing.
    if (!variable && layout.points == 0) return false;
    if (las.size() < static_cast<std::size_t>(format::kHeaderBytes)) return false;
    format::LASheader h{};
    format::decodeHeader(las.data(), h);
    RecordLayout items;
    if (!layoutOf(h.point_data_format, h.point_data_record_length, items)) return false;
    const std::size_t record = items.length();
    std::uint64_t points = h.number_of_point_records;
    // A LAS 1.4 header has a 64-bit count, which takes precedence because the 32-bit one may be 0
    // there.
    if (h.version_minor >= 4 && h.header_size >= format::kHeader14Bytes &&
        las.size() >= static_cast<std::size_t>(format::kHeader14Bytes))
        points = format::load<std::uint64_t>(las.data() + format::kPointCount64Offset);
    const std::size_t start = h.offset_to_point_data;
    // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
    // overflowing: 100 bytes left and 20-byte records allow at most 5 points. The first test keeps
    // the subtraction from wrapping.
    if (start > las.size() || points > (las.size() - start) / record) return false;
    const unsigned char* records = las.data() + start;
    // The first point and count of every chunk.
    std::vector<std::size_t> firsts, counts;
    if (variable) {
        std::size_t at = 0;
        for (std::uint32_t n : layout.sizes) {
            if (n == 0) return false;
            firsts.push_back(at);
            counts.push_back(n);
            at += n;
        }
        // The given sizes must cover the points exactly, neither fewer nor more.
        if (at != points) return false;
    } else {
        // 120000 points in chunks of 50000 give firsts 0, 50000, 100000 and counts 50000, 50000,
        // 20000.
        for (std::size_t at = 0; at < points; at += layout.points) {
            firsts.push_back(at);
            counts.push_back(std::min<std::size_t>(layout.points, points - at));
        }
    }

    if (!lazHead(las.data(), start, laz, variable ? 0 : layout.points)) return false;

    // The chunks, coded on the pool.
    const std::size_t table_offset_at = laz.size() - 8;
    const std::size_t chunks = firsts.size();
    std::vector<std::vector<unsigned char>> coded(chunks);
    // A task writes only the elements of its own range, so no lock is needed, and the output order
    // does not depend on which chunk is done first.
    core::forChunks(chunks, core::chunkCount(chunks, 1),
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                        for (std::size_t c = begin; c < end; ++c) {
                            coded[c] = compressChunk(records + firsts[c] * record, counts[c], items);
                        }
                    });
    for (const auto& c : coded) laz.insert(laz.end(), c.begin(), c.end());
    // The table starts where the chunks end, so the size has to be taken before the table is
    // appended.
    format::store<std::int64_t>(laz.data() + table_offset_at, static_cast<std::int64_t>(laz.size()));

    std::vector<std::uint32_t> sizes(chunks);
    for (std::size_t c = 0; c < chunks; ++c) sizes[c] = static_cast<std::uint32_t>(coded[c].size());
    const std::vector<std::uint32_t> chunkPoints(counts.begin(), counts.end());
    appendChunkTable(laz, sizes, variable ? &chunkPoints : nullptr);
    if (countsEvlrs(las.data(), las.size(), h)) {
        // The EVLRs follow the chunk table.
        const std::size_t tail = start + points * record;
        // The compressed points take another number of bytes, so the start copied from the LAS
        // header no longer holds. It is taken before the insert, when the size of laz is the
        // position the tail will get.
        format::store<std::uint64_t>(laz.data() + kEvlrStartAt, laz.size());
        laz.insert(laz.end(), las.begin() + static_cast<std::ptrdiff_t>(tail), las.end());
    }
    return true;
}

bool StreamWriter::open(FILE* file, const unsigned char* las, std::size_t size) {
    file_ = file;
    ok_ = false;
    format::LASheader h{};
    std::vector<unsigned char> head;
    // lazHead declares its default of kWriteChunkPoints here, the size writeChunks cuts by; the
    // two must stay equal.
    if (file == nullptr || !lazHead(las, size, head)) return false;
    format::decodeHeader(las, h);
    (void)layoutOf(h.point_data_format, h.point_data_record_length, layout_);
    evlrs_ = countsEvlrs(las, size, h);
    headBytes_ = head.size();
    // One chunk per worker within 1 to 4: 8 workers give 4 chunks, which for 20-byte records is a
    // buffer of 4000000 bytes.
    const std::size_t chunks = std::clamp<std::size_t>(core::workerCount(), 1, kBatchChunks);
    pending_.assign(chunks * kWriteChunkPoints * layout_.length(), 0);
    pendingRecords_ = 0;
    chunkBytes_.clear();
    records_ = 0;
    ok_ = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    bytes_ = head.size();
    return ok_;
}

// A full buffer reports its whole capacity, because the next reserve empties it first. After a
// successful open the result is therefore never 0, and loops that take room() records at a time
// advance.
std::size_t StreamWriter::room() const {
    const std::size_t capacity = pending_.size() / layout_.length();
    return pendingRecords_ == capacity ? capacity : capacity - pendingRecords_;
}

unsigned char* StreamWriter::reserve(std::size_t n) {
    const std::size_t capacity = pending_.size() / layout_.length();
    // The capacity is a whole number of chunks, so this codes all that is pending and leaves the
    // buffer empty.
    if (pendingRecords_ == capacity) writeChunks(false);
    if (n > capacity - pendingRecords_) n = capacity - pendingRecords_;
    unsigned char* at = pending_.data() + pendingRecords_ * layout_.length();
    pendingRecords_ += n;
    // The records count as given at once, before the caller has filled them in.
    records_ += n;
    return at;
}

void StreamWriter::add(const unsigned char* records, std::size_t n) {
    const std::size_t length = layout_.length();
    while (n > 0) {
        const std::size_t m = std::min(n, room());
        std::memcpy(reserve(m), records, m * length);
        records += m * length;
        n -= m;
    }
}

void StreamWriter::writeChunks(bool last) {
    const std::size_t length = layout_.length();
    const std::size_t chunkRecords = kWriteChunkPoints;
    const std::size_t records = pendingRecords_;
    // 120000 pending records give 2 chunks, or 3 when last is set. Only the end of the file may
    // have a short chunk, since the head declares a fixed size.
    const std::size_t chunks = last ? (records + chunkRecords - 1) / chunkRecords : records / chunkRecords;
    if (chunks == 0) return;
    std::vector<std::vector<unsigned char>> coded(chunks);
    core::forChunks(chunks, chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t n = std::min(chunkRecords, records - c * chunkRecords);
            coded[c] = compressChunk(pending_.data() + c * chunkRecords * length, n, layout_);
        }
    });
    for (const auto& c : coded) {
        // After a failed write nothing more is written, but ok_ stays false and finish reports it.
        if (ok_ && std::fwrite(c.data(), 1, c.size(), file_) != c.size()) ok_ = false;
        chunkBytes_.push_back(static_cast<std::uint32_t>(c.size()));
        bytes_ += c.size();
    }
    // On the last call the chunks may span more than there is: 3 * 50000 against 120000 records,
    // so the smaller number is used and the rest is 0.
    const std::size_t used = std::min(records, chunks * chunkRecords);
    std::memmove(pending_.data(), pending_.data() + used * length, (records - used) * length);
    pendingRecords_ = records - used;
}

// Writes forward to the end first and then seeks back to patch the head, because the positions of
// table and tail are known only by then.
bool StreamWriter::finish(const unsigned char* tail, std::size_t tailSize) {
    if (file_ == nullptr) return false;
    writeChunks(true);
    std::vector<unsigned char> table;
    appendChunkTable(table, chunkBytes_, nullptr);
    const std::uint64_t tableAt = bytes_;
    if (ok_ && std::fwrite(table.data(), 1, table.size(), file_) != table.size()) ok_ = false;
    const std::uint64_t tailAt = tableAt + table.size();
    if (ok_ && tailSize > 0 && std::fwrite(tail, 1, tailSize, file_) != tailSize) ok_ = false;
    unsigned char offset[8];
    format::store(offset, static_cast<std::int64_t>(tableAt));
    if (ok_ && (std::fseek(file_, static_cast<long>(headBytes_ - 8), SEEK_SET) != 0 ||
                std::fwrite(offset, 1, 8, file_) != 8))
        ok_ = false;
    if (ok_ && evlrs_) {
        format::store(offset, tailAt);
        if (std::fseek(file_, static_cast<long>(kEvlrStartAt), SEEK_SET) != 0 ||
            std::fwrite(offset, 1, 8, file_) != 8)
            ok_ = false;
    }
    // Leaves the stream at the end of the file rather than inside the head just patched.
    if (ok_ && std::fseek(file_, 0, SEEK_END) != 0) ok_ = false;
    // Frees the batch; another open is needed before more records can be taken.
    pending_ = {};
    return ok_;
}

}  // namespace laz

int writeLazPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path, double resolution,
                       double* scalesUsed, const format::PointAttributes* attributes,
                       const format::LasHeaderExtras* extras) {
    // The LAS output first, into an unnamed temporary file (gone with the
    // process whatever happens), so that both outputs hold the same records;
    // then its head, its records a batch of chunks at a time, and what
    // follows them (the EVLRs of LAS 1.4) go into the LAZ file.
    std::unique_ptr<FILE, int (*)(FILE*)> las(std::tmpfile(), &std::fclose);
    if (!las) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    if (attributes != nullptr && !laz::codesAttributes(*attributes)) {
        core::out("%s could not be compressed\n", path.c_str());
        return 1;
    }
    // On Linux this path opens the unnamed file again, so a writer that takes a path can fill it.
    // The second stream has its own position, hence the seeks on las below.
    if (writeLasPointCloud(x, y, z, count, "/proc/self/fd/" + std::to_string(fileno(las.get())), resolution,
                           scalesUsed, attributes, extras) != 0)
        return 1;
    const auto fail = [&path] {
        core::out("%s could not be compressed\n", path.c_str());
        return 1;
    };
    if (std::fseek(las.get(), 0, SEEK_END) != 0) return fail();
    const long size = std::ftell(las.get());
    // The comparison also catches the -1 that ftell returns on failure.
    if (size < format::kHeaderBytes || std::fseek(las.get(), 0, SEEK_SET) != 0) return fail();
    unsigned char header[format::kHeaderBytes];
    if (std::fread(header, 1, sizeof header, las.get()) != sizeof header) return fail();
    format::LASheader h{};
    format::decodeHeader(header, h);
    std::vector<unsigned char> head(h.offset_to_point_data);
    if (head.size() < sizeof header || head.size() > static_cast<std::size_t>(size)) return fail();
    std::memcpy(head.data(), header, sizeof header);
    if (std::fread(head.data() + sizeof header, 1, head.size() - sizeof header, las.get()) !=
        head.size() - sizeof header)
        return fail();
    std::uint64_t points = h.number_of_point_records;
    if (h.version_minor >= 4 && head.size() >= static_cast<std::size_t>(format::kHeader14Bytes))
        points = format::load<std::uint64_t>(head.data() + format::kPointCount64Offset);

    // The output is opened only now, so a failure up to here leaves an existing file at path as it
    // was.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    laz::StreamWriter writer;
    bool written = writer.open(out, head.data(), head.size());
    const std::size_t length = writer.recordLength();
    // Ensures that the records lie within the temporary file, and so that the subtraction for the
    // tail below cannot wrap.
    if (written && points > (static_cast<std::uint64_t>(size) - head.size()) / length) written = false;
    for (std::uint64_t left = points; written && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, writer.room()));
        written = std::fread(writer.reserve(n), length, n, las.get()) == n;
        left -= n;
    }
    std::vector<unsigned char> tail;
    if (written) {
        const std::size_t rest = static_cast<std::size_t>(size) - head.size() - points * length;
        tail.resize(rest);
        written = std::fread(tail.data(), 1, rest, las.get()) == rest;
    }
    written = written && writer.finish(tail.data(), tail.size());
    // fclose stands first so that it runs even after a failure; it writes out buffered bytes and
    // can fail itself.
    if (std::fclose(out) != 0 || !written) {
        core::out("%s could not be written completely\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace quillet::io
