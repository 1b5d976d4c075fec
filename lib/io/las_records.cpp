/*
 * Carries header fields and coordinate-system records from one LAS file over to the head and the
 * tail of another. readLasHeaderExtras fills a LasHeaderExtras; lasHeadOf sizes the output from
 * it, applyExtras puts those sizes into the header, and the append and write functions produce the
 * matching bytes. goesBeforePoints decides for sizing and writing alike whether a record becomes a
 * VLR or an EVLR, so the offsets in the header agree with the bytes. applyExtras has to run before
 * the header is encoded, and the EVLRs go out after the last point.
 */
#include "io/las_records.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "format/bytes.h"
#include "platform/platform.h"

namespace quillet::io {

using format::LasRecord;
using format::load;

namespace {

// 2 reserved bytes, 16 of user id, 2 of record id, 2 of payload length and 32 of description.
constexpr std::size_t kVlrHeaderBytes = 54;
// Six more than a VLR header: the payload length takes 8 bytes instead of 2, which moves the
// description from byte 22 to byte 28.
constexpr std::size_t kEvlrHeaderBytes = 60;
// The largest value the 16-bit length field of a VLR can hold.
constexpr std::uint64_t kMaxVlrPayload = 65535;
// The most bytes one EVLR kept here may hold.
constexpr std::uint64_t kMaxEvlrPayload = std::uint64_t{64} << 20;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// A short read counts as a failure. Zero bytes succeed without touching the stream, so an empty
// payload needs no valid buffer.
bool readAt(FILE* file, std::uint64_t at, void* into, std::size_t n) {
    if (n == 0) return true;
    if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return std::fread(into, 1, n, file) == n;
}

// A text that fills its field has no terminating zero, so the length is bounded by the field's
// width.
std::string textOf(const unsigned char* bytes, std::size_t width) {
    const char* c = reinterpret_cast<const char*>(bytes);
    return std::string(c, strnlen(c, width));
}

// In LAS 1.4 a record read as an EVLR stays one however small it is; in LAS 1.2 it becomes a VLR
// if it fits. An extended record of 100 bytes is thus an EVLR in 1.4 and a VLR in 1.2, while one
// of 65536 bytes is an EVLR in 1.4 and left out of 1.2.
bool goesBeforePoints(const LasRecord& r, bool v14) {
    return r.payload.size() <= kMaxVlrPayload && (!v14 || !r.extended);
}

// The field is cleared first so that a shorter text ends in zeros. Longer text is cut at width
// without a terminator, which textOf can read back.
void putText(unsigned char* at, const std::string& text, std::size_t width) {
    std::memset(at, 0, width);
    std::memcpy(at, text.data(), std::min(text.size(), width));
}

bool put(FILE* file, const void* bytes, std::size_t n) {
    return n == 0 || std::fwrite(bytes, 1, n, file) == n;
}

}  // namespace

// Reads the fixed header in one go, then walks the two chains of records. A failure before the
// walks gives nullopt; a failure within a chain ends only that chain, and the records gathered so
// far are kept.
std::optional<LasHeaderExtras> readLasHeaderExtras(const std::string& path) {
    if (platform::isDeviceOrPipe(path)) return std::nullopt;
    std::unique_ptr<FILE, FileCloser> owner(std::fopen(path.c_str(), "rb"));
    FILE* file = owner.get();
    if (file == nullptr) return std::nullopt;
    // Has room for a 1.4 header; a shorter file still passes if it holds the 227 bytes that all
    // versions handled here share.
    unsigned char head[format::kHeader14Bytes] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    if (got < static_cast<std::size_t>(format::kHeaderBytes) || std::memcmp(head, "LASF", 4) != 0)
        return std::nullopt;
    if (fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ftello(file);
    if (end < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end);

    format::LASheader h{};
    format::decodeHeader(head, h);
    LasHeaderExtras e;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    e.sourceName = path.substr(path.rfind('/') + 1);
    e.versionMajor = h.version_major;
    e.versionMinor = h.version_minor;
    // Keeps the low six bits: a stored 131 gives format 3.
    e.pointFormat = h.point_data_format & 0x3F;
    e.globalEncoding = h.global_encoding;
    e.systemIdentifier = h.system_identifier;
    e.generatingSoftware = h.generating_software;
    e.creationDay = h.file_creation_day;
    e.creationYear = h.file_creation_year;
    e.pointCount = h.number_of_point_records;
    // The version alone is not enough: the header must also declare the 1.4 size and that many
    // bytes must have been read, because the code below takes fields from the 1.4 part of head.
    const bool v14 = h.version_major == 1 && h.version_minor >= 4 &&
                     h.header_size >= format::kHeader14Bytes &&
                     got >= static_cast<std::size_t>(format::kHeader14Bytes);
    // The 32-bit count wins when it is not zero; the 64-bit one is only the fallback.
    if (v14 && e.pointCount == 0) e.pointCount = load<std::uint64_t>(head + format::kPointCount64Offset);
    const double axes[4][3] = {{h.x_scale_factor, h.y_scale_factor, h.z_scale_factor},
                               {h.x_offset, h.y_offset, h.z_offset},
                               {h.min_x, h.min_y, h.min_z},
                               {h.max_x, h.max_y, h.max_z}};
    for (int a = 0; a < 3; ++a) {
        e.scale[a] = axes[0][a];
        e.offset[a] = axes[1][a];
        e.low[a] = axes[2][a];
        e.high[a] = axes[3][a];
    }

    // VLRs: from the header's end up to the points.
    std::uint64_t at = h.header_size;
    // Limited to the file size, so an offset beyond the end cannot stretch the range in which VLRs
    // are accepted.
    const std::uint64_t points = std::min<std::uint64_t>(h.offset_to_point_data, size);
    for (std::uint32_t k = 0; k < h.number_of_variable_length_records; ++k) {
        unsigned char rh[kVlrHeaderBytes];
        if (at + kVlrHeaderBytes > points || !readAt(file, at, rh, sizeof rh)) break;
        const std::uint16_t length = load<std::uint16_t>(rh + 20);
        if (at + kVlrHeaderBytes + length > points) break;
        LasRecord r;
        r.reserved = load<std::uint16_t>(rh);
        r.userId = textOf(rh + 2, 16);
        r.recordId = load<std::uint16_t>(rh + 18);
        r.description = textOf(rh + 22, 32);
        // Other records are stepped over by their declared length without reading their payload.
        if (format::isCoordinateSystemRecord(r.userId, r.recordId)) {
            r.payload.resize(length);
            if (!readAt(file, at + kVlrHeaderBytes, r.payload.data(), length)) break;
            e.records.push_back(std::move(r));
        }
        at += kVlrHeaderBytes + length;
    }

    // EVLRs of LAS 1.4: from their start to the end of the file.
    if (v14) {
        // The start of the first EVLR and their number, at the places where appendLasHeadTail
        // stores them: 227 + 8 and 227 + 16.
        at = load<std::uint64_t>(head + 235);
        const std::uint32_t count = load<std::uint32_t>(head + 243);
        for (std::uint32_t k = 0; at != 0 && k < count; ++k) {
            unsigned char rh[kEvlrHeaderBytes];
            // The start can be any 64-bit value, so the room left is found by subtraction once at
            // is known to be within the file. A sum could wrap: 2^64 - 10 plus 60 gives 50 and
            // would pass.
            if (at > size || size - at < kEvlrHeaderBytes || !readAt(file, at, rh, sizeof rh)) break;
            const std::uint64_t length = load<std::uint64_t>(rh + 20);
            if (length > size - at - kEvlrHeaderBytes) break;
            LasRecord r;
            r.extended = true;
            r.reserved = load<std::uint16_t>(rh);
            r.userId = textOf(rh + 2, 16);
            r.recordId = load<std::uint16_t>(rh + 18);
            r.description = textOf(rh + 28, 32);
            // A coordinate-system record above the limit is left out, but the walk goes on with
            // the next one.
            if (format::isCoordinateSystemRecord(r.userId, r.recordId) && length <= kMaxEvlrPayload) {
                r.payload.resize(static_cast<std::size_t>(length));
                if (!readAt(file, at + kEvlrHeaderBytes, r.payload.data(), r.payload.size())) break;
                e.records.push_back(std::move(r));
            }
            at += kEvlrHeaderBytes + length;
        }
    }
    return e;
}

// In LAS 1.2 a record too large for a VLR is counted nowhere, just as the writing functions leave
// it out. One VLR with 100 bytes of payload gives vlrBytes 154.
LasHead lasHeadOf(const LasHeaderExtras& extras, bool v14) {
    LasHead head;
    if (v14) {
        head.versionMinor = 4;
        head.headerSize = format::kHeader14Bytes;
    }
    for (const LasRecord& r : extras.records) {
        if (goesBeforePoints(r, v14)) {
            ++head.vlrCount;
            head.vlrBytes += kVlrHeaderBytes + r.payload.size();
        } else if (v14) {
            ++head.evlrCount;
            head.evlrBytes += kEvlrHeaderBytes + r.payload.size();
        }
    }
    return head;
}

LasHead lasHeadOf(const LasHeaderExtras* extras) {
    if (extras == nullptr) return LasHead{};
    return lasHeadOf(*extras, extras->wkt());
}

void appendLasVlrs(std::vector<unsigned char>& out, const LasHeaderExtras& extras, bool v14) {
    for (const LasRecord& r : extras.records) {
        if (!goesBeforePoints(r, v14)) continue;
        unsigned char rh[kVlrHeaderBytes];
        format::store<std::uint16_t>(rh, r.reserved);
        putText(rh + 2, r.userId, 16);
        format::store<std::uint16_t>(rh + 18, r.recordId);
        // The cast loses nothing, since goesBeforePoints let through at most 65535 bytes.
        format::store<std::uint16_t>(rh + 20, static_cast<std::uint16_t>(r.payload.size()));
        putText(rh + 22, r.description, 32);
        out.insert(out.end(), rh, rh + sizeof rh);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
}

// Point counts, point format and record length stay as the caller set them.
void applyExtras(format::LASheader& header, const LasHeaderExtras* extras) {
    if (extras == nullptr) return;
    const LasHead head = lasHeadOf(extras);
    header.version_minor = static_cast<std::uint8_t>(head.versionMinor);
    header.header_size = static_cast<std::uint16_t>(head.headerSize);
    // A 1.4 header with one VLR of 100 payload bytes puts the points at 375 + 154 = 529.
    header.offset_to_point_data = static_cast<std::uint32_t>(head.headerSize + head.vlrBytes);
    header.number_of_variable_length_records = head.vlrCount;
    header.global_encoding = extras->outputEncoding();
    std::memset(header.system_identifier, 0, sizeof header.system_identifier);
    std::memset(header.generating_software, 0, sizeof header.generating_software);
    std::memcpy(header.system_identifier, extras->systemIdentifier.data(),
                std::min<std::size_t>(32, extras->systemIdentifier.size()));
    std::memcpy(header.generating_software, extras->generatingSoftware.data(),
                std::min<std::size_t>(32, extras->generatingSoftware.size()));
    header.file_creation_day = extras->creationDay;
    header.file_creation_year = extras->creationYear;
}

// Takes the version from the extras again, not from the header, but builds on the header's
// offset_to_point_data, so applyExtras must have set the header from the same extras.
void appendLasHeadTail(std::vector<unsigned char>& out, const format::LASheader& header,
                       const LasHeaderExtras& extras, std::uint64_t count, int recordLength) {
    const LasHead head = lasHeadOf(&extras);
    const bool v14 = head.versionMinor == 4;
    if (v14) {
        unsigned char tail[format::kHeader14Bytes - format::kHeaderBytes] = {};
        // EVLRs start right behind the last point: with points at 529 and 1000 records of 28
        // bytes, at 28529. Zero stands for no EVLRs, and readLasHeaderExtras takes it that way.
        const std::uint64_t evlrStart =
            head.evlrCount == 0
                ? 0
                : header.offset_to_point_data + count * static_cast<std::uint64_t>(recordLength);
        format::store<std::uint64_t>(tail + 0, 0);  // no waveform data packets
        format::store<std::uint64_t>(tail + 8, evlrStart);
        format::store<std::uint32_t>(tail + 16, head.evlrCount);
        format::store<std::uint64_t>(tail + 20, count);
        // Only five counts by return come from the header; the remaining 80 bytes of the tail stay
        // zero.
        for (int k = 0; k < 5; ++k)
            format::store<std::uint64_t>(tail + 28 + 8 * k, header.number_of_points_by_return[k]);
        out.insert(out.end(), tail, tail + sizeof tail);
    }
    appendLasVlrs(out, extras, v14);
}

bool writeLasHeadTail(FILE* file, const format::LASheader& header, const LasHeaderExtras& extras,
                      std::uint64_t count, int recordLength) {
    std::vector<unsigned char> tail;
    appendLasHeadTail(tail, header, extras, count, recordLength);
    return put(file, tail.data(), tail.size());
}

std::vector<unsigned char> lasHeadBytes(const format::LASheader& header, const LasHeaderExtras* extras,
                                        std::uint64_t count, int recordLength) {
    std::vector<unsigned char> out(format::kHeaderBytes);
    format::encodeHeader(header, out.data());
    if (extras != nullptr) appendLasHeadTail(out, header, *extras, count, recordLength);
    return out;
}

// Takes exactly the records that appendLasVlrs skips for LAS 1.4, in the same order, so that count
// and size match lasHeadOf.
std::vector<unsigned char> lasEvlrBytes(const LasHeaderExtras& extras, bool v14) {
    std::vector<unsigned char> out;
    if (!v14) return out;
    for (const LasRecord& r : extras.records) {
        if (goesBeforePoints(r, true)) continue;
        unsigned char rh[kEvlrHeaderBytes];
        format::store<std::uint16_t>(rh, r.reserved);
        putText(rh + 2, r.userId, 16);
        format::store<std::uint16_t>(rh + 18, r.recordId);
        format::store<std::uint64_t>(rh + 20, r.payload.size());
        putText(rh + 28, r.description, 32);
        out.insert(out.end(), rh, rh + sizeof rh);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

// Chooses the version by wkt(), as lasHeadOf does for a pointer; an output with another choice
// needs the overload below.
bool writeLasEvlrs(FILE* file, const LasHeaderExtras& extras) {
    return writeLasEvlrs(file, extras, extras.wkt());
}

bool writeLasEvlrs(FILE* file, const LasHeaderExtras& extras, bool v14) {
    const std::vector<unsigned char> bytes = lasEvlrBytes(extras, v14);
    return bytes.empty() || put(file, bytes.data(), bytes.size());
}

}  // namespace quillet::io
