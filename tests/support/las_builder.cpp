/*
 * Builds LAS files byte by byte from chained settings and reads such files back. The setters only
 * store values; bytes() works out the layout, writes header and records, then applies the pokes
 * and last of all the truncation, so a header field can be made to disagree with the real content.
 * Since the work is deferred, settings may come in any order, except that addCoordinates converts
 * with the scale and offset held at that moment. parseLas reads with get, the mirror of put, and
 * finds the records through the offset and record length in the header.
 */
#include "support/las_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quillet::test {

namespace {

// There is no range check: at + sizeof(T) must lie within b, so the buffer has to be sized first.
// Going through raw also avoids unaligned access.
template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof v);
    // Little-endian regardless of the host.
    if constexpr (sizeof(T) > 1) {
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        // A first byte of 0 in the value 1 means a big-endian host, whose bytes must be turned
        // round for the file.
        if (first == 0) std::reverse(raw, raw + sizeof(T));
    }
    std::copy(raw, raw + sizeof(T), b.begin() + static_cast<long>(at));
}

template <typename T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint8_t raw[sizeof(T)];
    std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + sizeof(T)), raw);
    if constexpr (sizeof(T) > 1) {
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        if (first == 0) std::reverse(raw, raw + sizeof(T));
    }
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

// The top bit of the format byte is ignored: 0x83 is looked up as 3 and gives 34. Formats not
// listed get 20, enough for the core fields.
int nominalFor(int format) {
    switch (format & 0x7F) {
        case 0: return 20;
        case 1: return 28;
        case 2: return 26;
        case 3: return 34;
        default: return 20;
    }
}

}  // namespace

LasBuilder::LasBuilder() = default;

LasBuilder& LasBuilder::signature(const std::string& four) {
    signature_ = four;
    return *this;
}
LasBuilder& LasBuilder::version(int major, int minor) {
    major_ = major;
    minor_ = minor;
    return *this;
}
LasBuilder& LasBuilder::format(int format) {
    format_ = format;
    return *this;
}
LasBuilder& LasBuilder::recordLength(int length) {
    record_length_ = length;
    return *this;
}
LasBuilder& LasBuilder::headerSize(int size) {
    header_size_ = size;
    return *this;
}
LasBuilder& LasBuilder::padding(int bytes) {
    padding_ = bytes;
    return *this;
}
// Changes the field alone; bytes() still places the records right after the header and padding.
LasBuilder& LasBuilder::offsetToPointData(std::uint32_t offset) {
    offset_override_ = offset;
    return *this;
}
// The records added are still all written, whatever this count says.
LasBuilder& LasBuilder::pointCount(std::uint32_t count) {
    count_override_ = count;
    return *this;
}
// count must fit in a long long, because a negative count64_ means that none was given.
LasBuilder& LasBuilder::pointCount64(std::uint64_t count) {
    count64_ = static_cast<long long>(count);
    return *this;
}
LasBuilder& LasBuilder::scale(double x, double y, double z) {
    scale_[0] = x;
    scale_[1] = y;
    scale_[2] = z;
    return *this;
}
LasBuilder& LasBuilder::offset(double x, double y, double z) {
    offset_[0] = x;
    offset_[1] = y;
    offset_[2] = z;
    return *this;
}
LasBuilder& LasBuilder::bounds(double min_x, double max_x, double min_y, double max_y, double min_z, double max_z) {
    const double b[6] = {min_x, max_x, min_y, max_y, min_z, max_z};
    std::copy(b, b + 6, bounds_);
    bounds_set_ = true;
    return *this;
}
LasBuilder& LasBuilder::generatingSoftware(const std::string& text) {
    software_ = text;
    return *this;
}
LasBuilder& LasBuilder::add(std::int32_t X, std::int32_t Y, std::int32_t Z) {
    LasRecord r;
    r.X = X;
    r.Y = Y;
    r.Z = Z;
    records_.push_back(r);
    return *this;
}
LasBuilder& LasBuilder::add(const LasRecord& record) {
    records_.push_back(record);
    return *this;
}
// With the default scale of 0.01 and offset 0, 1.234 becomes 123 and reads back as 1.23. Call
// scale() and offset() first, keep the scale nonzero, and keep the quotient within 32 bits.
LasBuilder& LasBuilder::addCoordinates(double x, double y, double z) {
    const double c[3] = {x, y, z};
    std::int32_t v[3];
    for (int a = 0; a < 3; ++a) v[a] = static_cast<std::int32_t>(std::llround((c[a] - offset_[a]) / scale_[a]));
    return add(v[0], v[1], v[2]);
}
// An n beyond the end leaves the file as it is; it never pads.
LasBuilder& LasBuilder::truncate(std::size_t n) {
    truncate_ = static_cast<long long>(n);
    return *this;
}
// Pokes are applied in call order, so a later one wins where two overlap.
LasBuilder& LasBuilder::poke(std::size_t at, const std::vector<std::uint8_t>& bytes) {
    pokes_.emplace_back(at, bytes);
    return *this;
}

// Depends on the format only, even when recordLength() was given.
int LasBuilder::nominalLength() const { return nominalFor(format_); }

std::vector<std::uint8_t> LasBuilder::bytes() const {
    const int length = record_length_ >= 0 ? record_length_ : nominalFor(format_);
    // The buffer holds at least 227 header bytes so that the fixed fields fit, while the size
    // field stores the requested value. headerSize(100) thus writes 100 but the points still start
    // at 227.
    const std::size_t header = static_cast<std::size_t>(std::max(header_size_, 227));
    const std::size_t start = header + static_cast<std::size_t>(padding_);
    const std::size_t stride = static_cast<std::size_t>(std::max(length, 0));
    std::vector<std::uint8_t> b(start + stride * records_.size(), 0);

    // A short signature leaves zero bytes behind it and a long one is cut at four.
    for (std::size_t i = 0; i < 4 && i < signature_.size(); ++i) b[i] = static_cast<std::uint8_t>(signature_[i]);
    b[24] = static_cast<std::uint8_t>(major_);
    b[25] = static_cast<std::uint8_t>(minor_);
    for (std::size_t i = 0; i < 32 && i < software_.size(); ++i) b[58 + i] = static_cast<std::uint8_t>(software_[i]);
    put<std::uint16_t>(b, 94, static_cast<std::uint16_t>(header_size_));
    // The overrides are wider than the field, so -1 can mean "not set" while any 32-bit value, 0
    // included, stays usable.
    put<std::uint32_t>(b, 96, offset_override_ >= 0 ? static_cast<std::uint32_t>(offset_override_)
                                                    : static_cast<std::uint32_t>(start));
    b[104] = static_cast<std::uint8_t>(format_);
    put<std::uint16_t>(b, 105, static_cast<std::uint16_t>(length));
    put<std::uint32_t>(b, 107, count_override_ >= 0 ? static_cast<std::uint32_t>(count_override_)
                                                   : static_cast<std::uint32_t>(records_.size()));
    for (int a = 0; a < 3; ++a) {
        put<double>(b, 131 + 8 * a, scale_[a]);
        put<double>(b, 155 + 8 * a, offset_[a]);
    }
    double bnd[6] = {0, 0, 0, 0, 0, 0};
    if (bounds_set_) {
        std::copy(bounds_, bounds_ + 6, bnd);
    } else if (!records_.empty()) {
        for (int a = 0; a < 3; ++a) {
            double lo = 0, hi = 0;
            for (std::size_t i = 0; i < records_.size(); ++i) {
                const std::int32_t raw = a == 0 ? records_[i].X : a == 1 ? records_[i].Y : records_[i].Z;
                // Bounds come from the stored integers, as a reader would compute them, not from
                // the coordinates given to addCoordinates.
                const double c = raw * scale_[a] + offset_[a];
                // The first record seeds both ends; starting from 0 would pull 0 into the bounds
                // of a cloud far from the origin. Without records the bounds stay 0.
                if (i == 0 || c < lo) lo = c;
                if (i == 0 || c > hi) hi = c;
            }
            bnd[2 * a] = lo;
            bnd[2 * a + 1] = hi;
        }
    }
    for (int a = 0; a < 3; ++a) {
        // The file puts max before min on each axis, the reverse of bnd: for y, max goes to byte
        // 195 and min to 203.
        put<double>(b, 179 + 16 * a, bnd[2 * a + 1]);  // max
        put<double>(b, 187 + 16 * a, bnd[2 * a]);      // min
    }
    if (count64_ >= 0) {
        // The count fills bytes 247 to 254, so a shorter header would let it run into the padding
        // or the points. The error is raised here, not in pointCount64().
        if (header < 255) throw std::logic_error("the 64-bit count needs a header of at least 255 bytes");
        put<std::uint64_t>(b, 247, static_cast<std::uint64_t>(count64_));
    }

    for (std::size_t i = 0; i < records_.size(); ++i) {
        const LasRecord& r = records_[i];
        // At least 34 bytes, the end of format 3's colours, so the field writes below stay in
        // range for a short stride. Only stride bytes are copied out: recordLength(10) keeps X, Y
        // and two bytes of Z, and a long record ends in zeros.
        std::vector<std::uint8_t> rec(std::max<std::size_t>(stride, 34), 0);
        put<std::int32_t>(rec, 0, r.X);
        put<std::int32_t>(rec, 4, r.Y);
        put<std::int32_t>(rec, 8, r.Z);
        put<std::uint16_t>(rec, 12, r.intensity);
        rec[14] = r.flags;
        rec[15] = r.classification;
        rec[16] = static_cast<std::uint8_t>(r.scan_angle);
        rec[17] = r.user_data;
        put<std::uint16_t>(rec, 18, r.source_id);
        const int f = format_ & 0x7F;
        if (f == 1 || f == 3) put<double>(rec, 20, r.gps_time);
        if (f == 2 || f == 3) {
            // Colours follow the core fields at 20 in format 2, but come after the 8-byte GPS
            // time, at 28, in format 3.
            for (int c = 0; c < 3; ++c) put<std::uint16_t>(rec, (f == 2 ? 20 : 28) + 2 * c, r.rgb[c]);
        }
        std::copy(rec.begin(), rec.begin() + static_cast<long>(stride),
                  b.begin() + static_cast<long>(start + i * stride));
    }
    for (const auto& [at, bytes] : pokes_) {
        // Done after header and records so that a poke overrides computed bytes. A gap left by
        // growing is filled with zeros.
        if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
    }
    if (truncate_ >= 0 && static_cast<std::size_t>(truncate_) < b.size()) b.resize(static_cast<std::size_t>(truncate_));
    return b;
}

void LasBuilder::write(const std::string& path) const {
    const std::vector<std::uint8_t> b = bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Input under 227 bytes returns with ok false and default fields. Records are read until the data
// runs out, whatever point_count says, and gps_time and rgb keep their defaults.
ParsedLas parseLas(const std::vector<std::uint8_t>& b) {
    ParsedLas p;
    if (b.size() < 227) return p;
    p.ok = true;
    p.raw_header.assign(b.begin(), b.begin() + 227);
    p.signature.assign(b.begin(), b.begin() + 4);
    p.version_major = b[24];
    p.version_minor = b[25];
    p.system_identifier.assign(b.begin() + 26, b.begin() + 58);
    p.generating_software.assign(b.begin() + 58, b.begin() + 90);
    p.header_size = get<std::uint16_t>(b, 94);
    p.offset_to_point_data = get<std::uint32_t>(b, 96);
    p.vlr_count = get<std::uint32_t>(b, 100);
    p.format = b[104];
    p.record_length = get<std::uint16_t>(b, 105);
    p.point_count = get<std::uint32_t>(b, 107);
    for (int i = 0; i < 5; ++i) p.by_return[i] = get<std::uint32_t>(b, 111 + 4 * i);
    for (int a = 0; a < 3; ++a) {
        p.scale[a] = get<double>(b, 131 + 8 * a);
        p.offset[a] = get<double>(b, 155 + 8 * a);
        p.max[a] = get<double>(b, 179 + 16 * a);
        p.min[a] = get<double>(b, 187 + 16 * a);
    }
    const std::size_t stride = static_cast<std::size_t>(p.record_length);
    std::size_t at = p.offset_to_point_data;
    // A stride below 20 could not hold the fields read here, and a stride of 0 would never
    // advance.
    while (stride >= 20 && at + stride <= b.size()) {
        LasRecord r;
        r.X = get<std::int32_t>(b, at);
        r.Y = get<std::int32_t>(b, at + 4);
        r.Z = get<std::int32_t>(b, at + 8);
        r.intensity = get<std::uint16_t>(b, at + 12);
        r.flags = b[at + 14];
        r.classification = b[at + 15];
        r.scan_angle = static_cast<std::int8_t>(b[at + 16]);
        r.user_data = b[at + 17];
        r.source_id = get<std::uint16_t>(b, at + 18);
        p.records.push_back(r);
        at += stride;
    }
    // With 100 bytes after the offset and a stride of 28, three records leave 16 trailing bytes.
    // An offset past the end gives 0 instead of wrapping round.
    p.trailing_bytes = at <= b.size() ? b.size() - at : 0;
    return p;
}

}  // namespace quillet::test
