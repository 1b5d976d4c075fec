// A small builder of LAS files for tests: any header field, raw point
// records, bytes between header and points, truncation, and overrides of
// single bytes. It lays the bytes out itself (not through the library's LAS
// code) and comes with an equally independent parser for checking files the
// library wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::test {

struct LasRecord {
    std::int32_t X = 0, Y = 0, Z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t flags = 0;  // return bits, scan direction, edge of flight line
    std::uint8_t classification = 0;
    std::int8_t scan_angle = 0;
    std::uint8_t user_data = 0;
    std::uint16_t source_id = 0;
    double gps_time = 0.0;
    std::uint16_t rgb[3] = {0, 0, 0};
};

class LasBuilder {
public:
    // Defaults: LAS 1.2, format 0, record length 20, header 227 bytes, points
    // right after it, scale 0.01, offset 0, the count of the records added,
    // bounds of the records added.
    LasBuilder();

    LasBuilder& signature(const std::string& four);
    LasBuilder& version(int major, int minor);
    // Sets the record length to the format's nominal one (20, 28, 26, 34) when
    // no record length was given; any byte value is accepted.
    LasBuilder& format(int format);
    LasBuilder& recordLength(int length);
    // Header size field; bytes 227 to headerSize are written as zeros (plus
    // the LAS 1.4 count, when given) and count towards the point offset.
    LasBuilder& headerSize(int size);
    // Bytes between the header and the points (like variable-length records).
    LasBuilder& padding(int bytes);
    // Overrides the computed offset_to_point_data field.
    LasBuilder& offsetToPointData(std::uint32_t offset);
    // Overrides the legacy count field (default: number of records added).
    LasBuilder& pointCount(std::uint32_t count);
    // LAS 1.4 64-bit count at byte 247 (needs headerSize >= 255).
    LasBuilder& pointCount64(std::uint64_t count);
    LasBuilder& scale(double x, double y, double z);
    LasBuilder& offset(double x, double y, double z);
    // Overrides the bounds computed from the records.
    LasBuilder& bounds(double min_x, double max_x, double min_y, double max_y, double min_z, double max_z);
    LasBuilder& generatingSoftware(const std::string& text);

    LasBuilder& add(std::int32_t X, std::int32_t Y, std::int32_t Z);
    LasBuilder& add(const LasRecord& record);
    // Appends records at the given real coordinates (rounded to the scale grid).
    LasBuilder& addCoordinates(double x, double y, double z);

    // The file is cut to its first n bytes.
    LasBuilder& truncate(std::size_t n);
    // Puts raw bytes at a position of the finished file (grown when needed).
    LasBuilder& poke(std::size_t at, const std::vector<std::uint8_t>& bytes);

    std::vector<std::uint8_t> bytes() const;
    void write(const std::string& path) const;

    int nominalLength() const;

private:
    std::string signature_ = "LASF";
    int major_ = 1, minor_ = 2;
    int format_ = 0;
    int record_length_ = -1;
    int header_size_ = 227;
    int padding_ = 0;
    long long offset_override_ = -1;
    long long count_override_ = -1;
    long long count64_ = -1;
    double scale_[3] = {0.01, 0.01, 0.01};
    double offset_[3] = {0, 0, 0};
    bool bounds_set_ = false;
    double bounds_[6] = {0, 0, 0, 0, 0, 0};  // min_x, max_x, min_y, max_y, min_z, max_z
    std::string software_;
    std::vector<LasRecord> records_;
    long long truncate_ = -1;
    std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> pokes_;
};

// An independent reading of a LAS file's header fields and core records.
struct ParsedLas {
    bool ok = false;  // 227 header bytes present
    std::string signature;
    int version_major = 0, version_minor = 0;
    std::string system_identifier;    // 32 bytes as stored
    std::string generating_software;  // 32 bytes as stored
    int header_size = 0;
    std::uint32_t offset_to_point_data = 0;
    std::uint32_t vlr_count = 0;
    int format = 0;
    int record_length = 0;
    std::uint32_t point_count = 0;
    std::uint32_t by_return[5] = {0, 0, 0, 0, 0};
    double scale[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
    std::vector<LasRecord> records;  // the complete records after the offset
    std::size_t trailing_bytes = 0;  // bytes after the last complete record
    // Every byte from 0 to 227 other than the fields above (GUID, ids, dates).
    std::vector<std::uint8_t> raw_header;
};

ParsedLas parseLas(const std::vector<std::uint8_t>& bytes);

}  // namespace quillet::test
