/*
 * Turns LAS bytes into a complete LAZ file in memory and then writes that file out. The entry
 * point has the LAS writer fill a temporary file, reads it back and hands the bytes to
 * compressLas, which lays down the head, the coded chunks and the chunk table, in that order. The
 * head ends in an 8-byte slot for the table's offset, which is known only once the last chunk has
 * been appended, so the slot is filled afterwards. Everything grows in one vector that starts at
 * the file's first byte, so a size of that vector is also a file position.
 */
#include "io/laz/laz_writer.h"

#include <unistd.h>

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

constexpr int kVlrHeaderBytes = 54;
constexpr int kCore = 20;
constexpr int kGpsTime = 8;

// The bytes of the description record for `items` items.
int descriptionBytes(int items) { return 34 + 6 * items; }

}  // namespace

// The record length alone selects the items: 28 is above 20 and adds the GPS time, 20 codes the
// core by itself.
std::vector<unsigned char> compressChunk(const unsigned char* records, std::size_t n, int length) {
    return compressPointwiseChunk(records, n, length > kCore);
}

// The header comes by value because it is rewritten for LAZ before being encoded. For format 0 the
// point data offset is 227 + 54 + 40 = 321, for format 1 it is 327; the 8-byte slot begins there,
// so the first chunk starts at 329 or 335. A refused format leaves laz untouched, otherwise its
// old content is replaced.
bool lazHead(format::LASheader h, std::vector<unsigned char>& laz, bool variable) {
    const int point_format = h.point_data_format;
    const int record = point_format == 0 ? kCore : kCore + kGpsTime;
    if ((point_format != 0 && point_format != 1) || h.point_data_record_length != record) return false;
    const int items = point_format == 0 ? 1 : 2;
    const int description_bytes = descriptionBytes(items);
    // The high bit marks the points as compressed while the low bits keep the format, so 1 becomes
    // 0x81.
    h.point_data_format = static_cast<std::uint8_t>(0x80 | point_format);
    h.number_of_variable_length_records = 1;
    h.offset_to_point_data = format::kHeaderBytes + kVlrHeaderBytes + description_bytes;
    laz.assign(h.offset_to_point_data, 0);
    format::encodeHeader(h, laz.data());

    unsigned char* vlr = laz.data() + format::kHeaderBytes;
    std::memcpy(vlr + 2, kDescriptionUserId, std::strlen(kDescriptionUserId));
    format::store<std::uint16_t>(vlr + 18, kDescriptionRecordId);
    format::store<std::uint16_t>(vlr + 20, description_bytes);
    std::memcpy(vlr + 22, "LAZ point data", 14);
    format::ByteWriter d;
    // These fields must add up to descriptionBytes: 34 bytes up to and including the item count,
    // then 6 for each item (type, size and version, 2 bytes apiece). The copy below takes exactly
    // that many bytes from d.
    d.put<std::uint16_t>(static_cast<std::uint16_t>(Compressor::pointwiseChunked));
    d.put<std::uint16_t>(0);  // arithmetic coder
    d.put<std::uint8_t>(2);
    d.put<std::uint8_t>(2);
    d.put<std::uint16_t>(0);
    d.put<std::uint32_t>(0);
    d.put<std::uint32_t>(variable ? kVariableChunks : kWriteChunkPoints);
    d.put<std::int64_t>(-1);
    d.put<std::int64_t>(-1);
    d.put<std::uint16_t>(static_cast<std::uint16_t>(items));
    d.put<std::uint16_t>(static_cast<std::uint16_t>(ItemType::point10));
    d.put<std::uint16_t>(kCore);
    d.put<std::uint16_t>(2);
    if (items > 1) {
        d.put<std::uint16_t>(static_cast<std::uint16_t>(ItemType::gpstime11));
        d.put<std::uint16_t>(kGpsTime);
        d.put<std::uint16_t>(2);
    }
    std::memcpy(vlr + kVlrHeaderBytes, d.bytes().data(), description_bytes);

    laz.resize(laz.size() + 8);  // the offset of the chunk table
    return true;
}

// Two plain 32-bit words come first and the coded values follow. With no chunks the table is just
// those 8 bytes and no coder is started.
void appendChunkTable(std::vector<unsigned char>& laz, const std::vector<std::uint32_t>& bytes,
                      const std::vector<std::uint32_t>* counts) {
    const std::size_t chunks = bytes.size();
    format::ByteWriter table;
    table.put<std::uint32_t>(0);
    table.put<std::uint32_t>(static_cast<std::uint32_t>(chunks));
    laz.insert(laz.end(), table.bytes().begin(), table.bytes().end());
    if (chunks > 0) {
        ArithmeticEncoder enc(laz);
        // Each value is coded against the previous one of its kind, with context 0 for point
        // counts and context 1 for byte counts. A reader has to take them in the same order, count
        // before size.
        IntegerCoder ic(32, 2);
        std::int32_t last_points = 0, last_bytes = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            if (counts != nullptr) {
                const auto n = static_cast<std::int32_t>((*counts)[c]);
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
    // A fixed size of zero would keep the splitting loop below from ever advancing.
    if (!variable && layout.points == 0) return false;
    if (las.size() < static_cast<std::size_t>(format::kHeaderBytes)) return false;
    format::LASheader h{};
    format::decodeHeader(las.data(), h);
    const int point_format = h.point_data_format;
    const int record = point_format == 0 ? kCore : kCore + kGpsTime;
    if ((point_format != 0 && point_format != 1) || h.point_data_record_length != record ||
        h.offset_to_point_data != format::kHeaderBytes)
        return false;
    const std::size_t points = h.number_of_point_records;
    // Bytes after the last record are accepted and left out of the LAZ file.
    if (las.size() < format::kHeaderBytes + points * record) return false;
    const unsigned char* records = las.data() + format::kHeaderBytes;
    // The first point and count of every chunk.
    std::vector<std::size_t> firsts, counts;
    if (variable) {
        std::size_t at = 0;
        for (std::uint32_t n : layout.sizes) {
            // Empty chunks are refused, and the sizes must use up the points exactly: 30, 50 and
            // 20 start at 0, 30 and 80 and fit only a file of 100 points.
            if (n == 0) return false;
            firsts.push_back(at);
            counts.push_back(n);
            at += n;
        }
        if (at != points) return false;
    } else {
        // For example, 120000 points at 50000 per chunk start at 0, 50000 and 100000, and the last
        // chunk holds 20000. No points give no chunks.
        for (std::size_t at = 0; at < points; at += layout.points) {
            firsts.push_back(at);
            counts.push_back(std::min<std::size_t>(layout.points, points - at));
        }
    }

    if (!lazHead(h, laz, variable)) return false;
    if (!variable && layout.points != kWriteChunkPoints) {
        // Fixed chunks of another size: the description says which.
        format::store<std::uint32_t>(laz.data() + format::kHeaderBytes + kVlrHeaderBytes + 12, layout.points);
    }

    // The chunks, coded on the pool.
    const std::size_t table_offset_at = laz.size() - 8;
    const std::size_t chunks = firsts.size();
    // Each chunk has its own slot, so the tasks share no output and the chunks can be joined in
    // point order whichever finishes first.
    std::vector<std::vector<unsigned char>> coded(chunks);
    core::forChunks(chunks, core::chunkCount(chunks, 1),
                    [&](std::size_t, std::size_t begin, std::size_t end) {
                        for (std::size_t c = begin; c < end; ++c) {
                            coded[c] = compressChunk(records + firsts[c] * record, counts[c], record);
                        }
                    });
    for (const auto& c : coded) laz.insert(laz.end(), c.begin(), c.end());
    // The slot is found again by index because the inserts may have moved the vector's storage. At
    // this moment the size of laz is where the table will begin.
    format::store<std::int64_t>(laz.data() + table_offset_at, static_cast<std::int64_t>(laz.size()));

    std::vector<std::uint32_t> sizes(chunks);
    for (std::size_t c = 0; c < chunks; ++c) sizes[c] = static_cast<std::uint32_t>(coded[c].size());
    const std::vector<std::uint32_t> chunkPoints(counts.begin(), counts.end());
    appendChunkTable(laz, sizes, variable ? &chunkPoints : nullptr);
    return true;
}

}  // namespace laz

int writeLazPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path, double resolution,
                       double* scalesUsed) {
    // The LAS output first, into an unnamed temporary file (gone with the
    // process whatever happens), so that both outputs hold the same records.
    std::unique_ptr<FILE, int (*)(FILE*)> las(std::tmpfile(), &std::fclose);
    if (!las) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    // Opening the unnamed file again through this path gives the LAS writer a stream of its own to
    // close, while `las` keeps the file alive for reading back. The path is one that Linux
    // provides.
    if (writeLasPointCloud(x, y, z, count, "/proc/self/fd/" + std::to_string(fileno(las.get())), resolution,
                           scalesUsed) != 0)
        return 1;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> laz;
    if (std::fseek(las.get(), 0, SEEK_END) != 0) return 1;
    const long size = std::ftell(las.get());
    if (size < 0 || std::fseek(las.get(), 0, SEEK_SET) != 0) return 1;
    bytes.resize(static_cast<std::size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), las.get()) != bytes.size() ||
        !laz::compressLas(bytes, laz)) {
        core::out("%s could not be compressed\n", path.c_str());
        return 1;
    }
    // The target is opened only after compression has succeeded, so an earlier failure leaves an
    // existing file at that path as it was.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    const bool written = std::fwrite(laz.data(), 1, laz.size(), out) == laz.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may fail
    // only at that point.
    if (std::fclose(out) != 0 || !written) {
        core::out("%s could not be written completely\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace quillet::io
