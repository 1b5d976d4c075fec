/*
 * Moves attribute values between LAS records, per-kind columns and checksummed archive entries,
 * and merges the values of grouped points. Field positions and widths depend on the point format,
 * and extraction, placement and decoding all take them from the same small tables and functions.
 * Encoding splits a column into byte planes, with GPS times as differences first, and decoding
 * checks the entry before it undoes both steps. Aggregation, encoding and decoding run in chunks
 * on the pool, each chunk writing only its own range of points, so no locks are needed.
 */
#include "format/point_attributes.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/parallel.h"
#include "format/bytes.h"

namespace quillet::format {

namespace {

// Indexed by AttributeKind, so the order must follow the enum. The words are matched by
// parseKeepList and are part of entry names, so a changed word no longer matches entries already
// written.
constexpr const char* kWords[kAttributeKinds] = {"class", "intensity", "returns", "time", "rgb",
                                                 "nir",   "angle",     "source",  "user", "extra"};
constexpr const char* kTitles[kAttributeKinds] = {
    "classification", "intensity",  "return numbers",  "GPS time",  "colour",
    "near infrared",  "scan angle", "point source ID", "user data", "extra bytes"};

// Nominal record lengths of formats 0 to 10, the waveform fields included. Extra bytes start right
// after them, at byte 34 in format 3 for example.
constexpr int kLengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// Formats 0 to 5 share one layout of the leading fields and 6 to 10 another; this choice decides
// most offsets and the packing of bytes 15 and 16.
bool legacy(int f) { return f >= 0 && f <= 5; }
bool known(int f) { return f >= 0 && f <= 10; }
bool hasTime(int f) { return f == 1 || f == 3 || f == 4 || f == 5 || (f >= 6 && f <= 10); }
bool hasRgb(int f) { return f == 2 || f == 3 || f == 5 || f == 7 || f == 8 || f == 10; }
bool hasNir(int f) { return f == 8 || f == 10; }

// Where the kind's bytes start in a record (for the fields copied whole).
int offsetOf(int kind, int f) {
    switch (kind) {
        case kAttrIntensity:
            return 12;
        case kAttrTime:
            return legacy(f) ? 20 : 22;
        case kAttrRgb:
            // Format 2 has no GPS time, so colour follows the 20 common bytes. Elsewhere the 8
            // bytes of time come first: 20 + 8 = 28 in formats 3 and 5, 22 + 8 = 30 in the later
            // ones.
            return f == 2 ? 20 : legacy(f) ? 28 : 30;
        case kAttrNir:
            // Only formats 8 and 10 have this field, right behind colour: 30 + 6 = 36.
            return 36;
        case kAttrAngle:
            return legacy(f) ? 16 : 18;
        case kAttrSource:
            return legacy(f) ? 18 : 20;
        case kAttrUser:
            return 17;
        case kAttrExtra:
            return kLengths[f];
        // Classification and return numbers share bytes with other fields and are handled by
        // extractAttribute and placeAttribute themselves; unknown kinds have width 0, so this
        // offset is not used for a copy.
        default:
            return 0;
    }
}

// The CRC-32 of zip and PNG (reflected, polynomial 0xEDB88320), libdeflate's:
// several gigabytes a second, so even a large entry takes it on one thread.
std::uint32_t crc32(const unsigned char* p, std::size_t n) { return libdeflate_crc32(0, p, n); }

// How a column's values are turned before they are cut into planes.
enum Filter : std::uint8_t {
    kFilterNone = 0,
    kFilterDelta = 1,  // each value (a little-endian integer of width bytes) minus the previous one
};

// Encoder and decoder both ask this function, and the decoder refuses an entry whose filter byte
// differs from the answer. A changed rule therefore makes existing entries unreadable unless the
// layout version is handled with it.
Filter filterFor(int kind, int width) { return kind == kAttrTime && width == 8 ? kFilterDelta : kFilterNone; }

// The sum of the fields encodeAttributeEntry writes: tag 4, version 2, kind 1, format 1, width 2,
// filter 1, a zero byte 1, count 8, description length 4.
constexpr std::size_t kFixedHeader = 24;

// Values of this width and wider are gathered point by point, each from all
// its planes at once; narrower ones plane by plane, which is faster for them.
constexpr std::size_t kPointMajorWidth = 8;

// These kinds consist of 16-bit channels, which aggregateColumn averages one by one: three for
// colour, one for the others.
bool takesMean(int kind) { return kind == kAttrIntensity || kind == kAttrRgb || kind == kAttrNir; }

}  // namespace

const char* attributeWord(int kind) { return kind >= 0 && kind < kAttributeKinds ? kWords[kind] : ""; }
const char* attributeTitle(int kind) { return kind >= 0 && kind < kAttributeKinds ? kTitles[kind] : ""; }

std::optional<unsigned> parseKeepList(const std::string& list, std::string* unknown) {
    unsigned bits = 0;
    std::size_t from = 0;
    // The bound includes list.size() so that the last word, which has no comma after it, is still
    // handled; from then becomes size + 1 and the loop ends.
    while (from <= list.size()) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        std::string word = list.substr(from, comma - from);
        // For a blank word find_first_not_of gives npos and everything is erased; the next line
        // then computes npos + 1 = 0 and erases nothing more.
        word.erase(0, word.find_first_not_of(" \t"));
        word.erase(word.find_last_not_of(" \t") + 1);
        from = comma + 1;
        // Empty words are skipped, so "time,,rgb" gives 8 + 16 = 24 and an empty list gives 0,
        // which is a valid result and not a failure.
        if (word.empty()) continue;
        if (word == "all") {
            bits |= kKeepAll;
            continue;
        }
        int kind = 0;
        while (kind < kAttributeKinds && word != kWords[kind]) ++kind;
        if (kind == kAttributeKinds) {
            // One unknown word rejects the whole list, the bits gathered so far included.
            if (unknown != nullptr) *unknown = word;
            return std::nullopt;
        }
        bits |= 1u << kind;
    }
    return bits;
}

int formatWithoutWaveform(int pointFormat) {
    switch (pointFormat) {
        case 4:
            return 1;
        case 5:
            return 3;
        case 9:
            return 6;
        case 10:
            return 8;
        default:
            // Formats without waveform packets map to themselves. decodeAttributeEntry relies on
            // this to tell whether a stored format is one an entry may carry.
            return known(pointFormat) ? pointFormat : -1;
    }
}

// A width of 0 means that there is nothing to store: callers skip the kind, and the copying
// functions below then copy nothing.
int attributeWidth(int kind, int f, int extraBytes) {
    if (!known(f)) return 0;
    switch (kind) {
        case kAttrClass:
        case kAttrUser:
            return 1;
        case kAttrIntensity:
        case kAttrReturns:
        case kAttrSource:
            return 2;
        case kAttrTime:
            return hasTime(f) ? 8 : 0;
        case kAttrRgb:
            return hasRgb(f) ? 6 : 0;
        case kAttrNir:
            return hasNir(f) ? 2 : 0;
        case kAttrAngle:
            return legacy(f) ? 1 : 2;
        case kAttrExtra:
            return std::max(extraBytes, 0);
        default:
            return 0;
    }
}

void extractAttribute(int kind, int f, int extraBytes, const unsigned char* record, unsigned char* value) {
    switch (kind) {
        case kAttrClass:
            // In formats 0 to 5 byte 15 holds the class in its low five bits and flags in the
            // upper three. The flags travel with the return numbers: 0xA2 gives class 2 here and
            // 0xA0 as the second byte of kAttrReturns.
            value[0] = legacy(f) ? static_cast<unsigned char>(record[15] & 0x1Fu) : record[16];
            return;
        case kAttrReturns:
            value[0] = record[14];
            value[1] = legacy(f) ? static_cast<unsigned char>(record[15] & 0xE0u) : record[15];
            return;
        default:
            break;
    }
    const int w = attributeWidth(kind, f, extraBytes);
    if (w > 0) std::memcpy(value, record + offsetOf(kind, f), static_cast<std::size_t>(w));
}

void placeAttribute(int kind, int f, int extraBytes, const unsigned char* value, unsigned char* record) {
    switch (kind) {
        case kAttrClass:
            if (legacy(f)) {
                // Only the class bits are replaced, and the return numbers below replace only the
                // other three, so the two kinds can be placed in either order: 0xA0 with class 2
                // becomes 0xA2.
                record[15] = static_cast<unsigned char>((record[15] & 0xE0u) | (value[0] & 0x1Fu));
            } else {
                record[16] = value[0];
            }
            return;
        case kAttrReturns:
            record[14] = value[0];
            record[15] =
                legacy(f) ? static_cast<unsigned char>((record[15] & 0x1Fu) | (value[1] & 0xE0u)) : value[1];
            return;
        default:
            break;
    }
    const int w = attributeWidth(kind, f, extraBytes);
    if (w > 0) std::memcpy(record + offsetOf(kind, f), value, static_cast<std::size_t>(w));
}

// The pointer refers into columns and is invalid once a column is added or the vector is otherwise
// reallocated.
const AttributeColumn* PointAttributes::find(int kind) const {
    for (const AttributeColumn& c : columns) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

unsigned PointAttributes::keptBits() const {
    unsigned bits = 0;
    for (const AttributeColumn& c : columns) bits |= 1u << c.kind;
    return bits;
}

namespace {

// The values of outputs [first, last) of one column.
void aggregateColumn(const AttributeColumn& in, const PointGroups& groups, std::uint64_t first, std::uint64_t last,
                     AttributeColumn& column) {
    const auto w = static_cast<std::size_t>(in.width);
    // Shared by all groups of this call to save clearing 256 counters for each output; a class is
    // one byte, so the index always fits.
    std::uint32_t counts[256] = {};
    for (std::uint64_t o = first; o < last; ++o) {
        unsigned char* to = column.values.data() + o * w;
        const std::uint64_t from = groups.start[o], end = groups.start[o + 1];
        if (from >= end) continue;  // a group without points keeps zeros
        if (in.kind == kAttrClass) {
            // counts is all 0 between groups: only the classes met are counted and cleared.
            int best = in.values[groups.members[from]];
            for (std::uint64_t m = from; m < end; ++m) ++counts[in.values[groups.members[m]]];
            // A higher count wins, and on equal counts the lower class, whatever the order of the
            // members: classes 6, 2, 2, 6 give 2.
            for (std::uint64_t m = from; m < end; ++m) {
                const int c = in.values[groups.members[m]];
                if (counts[c] > counts[best] || (counts[c] == counts[best] && c < best)) best = c;
            }
            for (std::uint64_t m = from; m < end; ++m) counts[in.values[groups.members[m]]] = 0;
            to[0] = static_cast<unsigned char>(best);
        } else if (takesMean(in.kind)) {
            const std::uint64_t k = end - from;
            for (std::size_t ch = 0; ch + 1 < w; ch += 2) {
                std::uint64_t sum = 0;
                for (std::uint64_t m = from; m < end; ++m)
                    sum += load<std::uint16_t>(in.values.data() + groups.members[m] * w + ch);
                // Integer rounding with halves up: 10 and 13 give sum 23 and k = 2, so (46 + 2) /
                // 4 = 12, while 10, 10 and 11 give (62 + 3) / 6 = 10. A mean never exceeds the
                // largest member, so it fits 16 bits.
                store(to + ch, static_cast<std::uint16_t>((2 * sum + k) / (2 * k)));
            }
        } else {
            // Times, IDs, angles and the like have no meaningful average, so the value of one real
            // input point is taken whole.
            std::memcpy(to, in.values.data() + groups.representative[o] * w, w);
        }
    }
}

}  // namespace

core::Result<PointAttributes> aggregateAttributes(const PointAttributes& input, const PointGroups& groups) {
    PointAttributes out;
    out.pointFormat = input.pointFormat;
    out.extraBytes = input.extraBytes;
    out.extraDescription = input.extraDescription;
    const std::uint64_t n = groups.outputs();
    out.count = n;
    // Every index must name an input point whose values are all there.
    bool sound = groups.representative.size() == n;
    // aggregateColumn indexes without checks of its own, so all indices and column sizes are
    // tested before any work starts.
    for (const std::uint64_t at : groups.start) sound = sound && at <= groups.members.size();
    for (const AttributeColumn& in : input.columns)
        sound = sound && in.values.size() == input.count * static_cast<std::uint64_t>(in.width);
    // The loop stops at the first bad index, because sound is part of its condition.
    for (std::size_t m = 0; sound && m < groups.members.size(); ++m) sound = groups.members[m] < input.count;
    for (std::size_t o = 0; sound && o < groups.representative.size(); ++o)
        sound = groups.representative[o] < input.count;
    if (!sound)
        return core::Result<PointAttributes>::fail(core::Status::unknown, "groups beyond the input points");
    try {
        for (const AttributeColumn& in : input.columns) {
            AttributeColumn column;
            column.kind = in.kind;
            column.width = in.width;
            // Zeros: a group without points keeps them.
            column.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(in.width), 0);
            // All columns are created before the pool starts, since growing out.columns while
            // chunks write would move the columns under them.
            out.columns.push_back(std::move(column));
        }
        // Groups are aggregated on the pool, in chunks of outputs.
        core::forChunks(static_cast<std::size_t>(n), core::chunkCount(static_cast<std::size_t>(n), 1 << 16),
                        [&](std::size_t, std::size_t first, std::size_t last) {
                            // Each chunk handles every column for its own range of outputs.
                            for (std::size_t c = 0; c < input.columns.size(); ++c)
                                aggregateColumn(input.columns[c], groups, first, last, out.columns[c]);
                        });
    } catch (const std::bad_alloc&) {
        return core::Result<PointAttributes>::fail(core::Status::noMemory, "attribute columns");
    }
    return out;
}

std::vector<unsigned char> encodeAttributeEntry(const PointAttributes& attributes,
                                                const AttributeColumn& column) {
    const auto w = static_cast<std::size_t>(column.width);
    // The guard avoids a division by zero for a column without a width; its entry then holds no
    // values.
    const std::size_t n = w == 0 ? 0 : column.values.size() / w;
    const std::vector<unsigned char> none;
    const std::vector<unsigned char>& description =
        column.kind == kAttrExtra ? attributes.extraDescription : none;
    // Header, description, n * w plane bytes and four bytes of checksum. The description is stored
    // with the extra bytes only, and the decoder refuses it on other kinds.
    std::vector<unsigned char> bytes(kFixedHeader + description.size() + n * w + 4);
    unsigned char* p = bytes.data();
    std::memcpy(p, "QATR", 4);
    store(p + 4, static_cast<std::uint16_t>(kAttributeLayoutVersion));
    p[6] = static_cast<unsigned char>(column.kind);
    p[7] = static_cast<unsigned char>(attributes.pointFormat);
    store(p + 8, static_cast<std::uint16_t>(column.width));
    const Filter filter = filterFor(column.kind, column.width);
    p[10] = filter;
    p[11] = 0;
    store(p + 12, static_cast<std::uint64_t>(n));
    store(p + 20, static_cast<std::uint32_t>(description.size()));
    if (!description.empty()) std::memcpy(p + kFixedHeader, description.data(), description.size());
    unsigned char* planes = p + kFixedHeader + description.size();
    // Chunks of values on the pool; a chunk's first delta is taken from the
    // value before it.
    core::forChunks(n, core::chunkCount(n, std::size_t{1} << 16), [&](std::size_t, std::size_t from, std::size_t to) {
        // The very first value is stored as its difference from 0, that is, unchanged.
        std::uint64_t previous = 0;
        if (filter == kFilterDelta && from > 0) previous = load<std::uint64_t>(column.values.data() + (from - 1) * w);
        for (std::size_t i = from; i < to; ++i) {
            const unsigned char* v = column.values.data() + i * w;
            if (filter == kFilterDelta) {
                const auto value = load<std::uint64_t>(v);
                // Unsigned subtraction wraps, so a falling sequence loses nothing: the decoder's
                // wrapping addition restores it exactly. The bits are treated as an integer,
                // although GPS time is a floating-point value.
                const std::uint64_t delta = value - previous;
                previous = value;
                for (std::size_t j = 0; j < w; ++j)
                    planes[j * n + i] = static_cast<unsigned char>(delta >> (8 * j));
            } else {
                // Plane j holds byte j of every value. With n = 3 and w = 2, byte 1 of value 2
                // lands at 1 * 3 + 2 = 5. Bytes that resemble each other lie together this way.
                for (std::size_t j = 0; j < w; ++j) planes[j * n + i] = v[j];
            }
        }
    });
    const std::size_t body = bytes.size() - 4;
    // The checksum covers everything before it, so it must be computed after the header and all
    // planes are written.
    store(p + body, crc32(p, body));
    return bytes;
}

core::Outcome decodeAttributeEntry(const unsigned char* bytes, std::size_t size, int expectedKind,
                                   std::uint64_t expectedCount, PointAttributes& attributes) {
    const auto damaged = [](const std::string& why) {
        return core::Outcome::fail(core::Status::unknown, why);
    };
    // The smallest entry is 24 + 4 bytes; with that ensured, the header fields and the checksum
    // can be read without further bounds checks.
    if (size < kFixedHeader + 4 || std::memcmp(bytes, "QATR", 4) != 0)
        return damaged("not an attribute entry");
    const std::size_t body = size - 4;
    // Compared before any field is interpreted, so a damaged entry is reported as such and not as
    // one of an unknown version or kind.
    if (load<std::uint32_t>(bytes + body) != crc32(bytes, body))
        return damaged("its checksum does not match");
    const auto version = load<std::uint16_t>(bytes + 4);
    if (version != kAttributeLayoutVersion)
        return damaged("layout version " + std::to_string(version) + " is not known");
    const int kind = bytes[6];
    const int f = bytes[7];
    const int width = load<std::uint16_t>(bytes + 8);
    const int filter = bytes[10];
    const auto n = load<std::uint64_t>(bytes + 12);
    const auto described = load<std::uint32_t>(bytes + 20);
    if (kind != expectedKind) return damaged("it holds another attribute");
    // Attributes are kept under a format without waveform packets, so 4, 5, 9 and 10 are refused
    // along with unknown numbers.
    if (!known(f) || formatWithoutWaveform(f) != f) return damaged("its point format is not known");
    if (filter != filterFor(kind, width)) return damaged("its coding is not known");
    if (expectedCount != kAnyCount && n != expectedCount)
        return damaged("it holds " + std::to_string(n) + " points, not " + std::to_string(expectedCount));
    const std::size_t w = static_cast<std::size_t>(width);
    // The stored width stands in for extraBytes, so extra bytes may have any width above 0 while
    // all other kinds must match their format exactly.
    const int expectedWidth = attributeWidth(kind, f, width);
    if (width == 0 || width != expectedWidth) return damaged("its width does not fit its point format");
    // The description length is tested first, or the subtraction would wrap. Dividing the
    // remaining size by w, instead of multiplying n by w, avoids an overflow for a huge stored
    // count; w is not 0 after the check above.
    if (described > body - kFixedHeader || (body - kFixedHeader - described) / w != n ||
        (body - kFixedHeader - described) % w != 0)
        return damaged("its size does not fit its points");
    if (kind != kAttrExtra && described != 0) return damaged("it carries a description it should not");
    // The first column sets the format and the later ones must agree with it, since one
    // PointAttributes has a single point format.
    if (!attributes.columns.empty() && attributes.pointFormat != f)
        return damaged("its point format differs from the other attributes'");
    try {
        AttributeColumn column;
        column.kind = kind;
        column.width = width;
        column.values.resize(static_cast<std::size_t>(n) * w);  // written in full below
        const unsigned char* planes = bytes + kFixedHeader + described;
        // The planes are gathered on the pool, in chunks of points; the
        // differences are summed within each chunk, then each chunk's sums
        // are raised by the total of the chunks before it (the sums wrap, so
        // the values are those of one pass in order).
        const auto points = static_cast<std::size_t>(n);
        const std::size_t chunks = core::chunkCount(points, std::size_t{1} << 16);
        // One slot per chunk, so chunks record their sums without sharing; they stay 0 when no
        // differences are used.
        std::vector<std::uint64_t> totals(chunks, 0);
        unsigned char* values = column.values.data();
        core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
            // Differences need each value complete before the next is summed, so filtered columns
            // always take the loop below, together with wide unfiltered ones.
            if (filter == kFilterNone && w < kPointMajorWidth) {
                // Plane by plane: each read in order, its bytes w apart.
                for (std::size_t j = 0; j < w; ++j) {
                    const unsigned char* plane = planes + j * points;
                    unsigned char* out = values + j;
                    for (std::size_t i = from; i < to; ++i) out[i * w] = plane[i];
                }
                return;
            }
            std::uint64_t previous = 0;
            for (std::size_t i = from; i < to; ++i) {
                unsigned char* v = values + i * w;
                for (std::size_t j = 0; j < w; ++j) v[j] = planes[j * points + i];
                if (filter == kFilterDelta) {
                    // Sums start at 0 in each chunk. If the values 100, 105, 103, 110 were cut
                    // into two chunks, the differences 100, 5, -2, 7 would give 100, 105 and -2,
                    // 5; the second chunk is then raised by 105 to 103, 110.
                    previous += load<std::uint64_t>(v);
                    store(v, previous);
                }
            }
            totals[c] = previous;
        });
        if (filter == kFilterDelta && chunks > 1) {
            std::vector<std::uint64_t> before(chunks, 0);
            // Running totals of all earlier chunks. Both passes must use the same points and
            // chunks, so that index c means the same range in each.
            for (std::size_t c = 1; c < chunks; ++c) before[c] = before[c - 1] + totals[c - 1];
            core::forChunks(points, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
                if (before[c] == 0) return;
                for (std::size_t i = from; i < to; ++i)
                    store(values + i * w, load<std::uint64_t>(values + i * w) + before[c]);
            });
        }
        // The result is touched only from here on, so an entry refused by one of the checks leaves
        // attributes as they were.
        attributes.pointFormat = f;
        attributes.count = n;
        if (kind == kAttrExtra) {
            attributes.extraBytes = width;
            attributes.extraDescription.assign(bytes + kFixedHeader, bytes + kFixedHeader + described);
        }
        // Inserting before the first greater kind keeps the columns ascending, in whatever order
        // the entries are read.
        const auto at = std::find_if(attributes.columns.begin(), attributes.columns.end(),
                                     [&](const AttributeColumn& c) { return c.kind > kind; });
        attributes.columns.insert(at, std::move(column));
    } catch (const std::bad_alloc&) {
        return core::Outcome::fail(core::Status::noMemory, "attribute column");
    }
    return {};
}

}  // namespace quillet::format
