// The bytes of the LAS public header block and point records (ASPRS LAS 1.0
// to 1.4): the header and the 20-byte core of a record in memory, the table of
// the 32 fields of the 227-byte block, their decoding and encoding, and the
// nominal record lengths. Pure functions on memory: no files, no printing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/bytes.h"

namespace quillet::format {

// The public header block in memory, fields in file order. The two texts hold
// the 32 characters of the file and a terminating zero.
struct LASheader {
    char file_signature[4];
    std::uint16_t file_source_id;
    std::uint16_t global_encoding;
    std::uint32_t project_ID_GUID_data_1;
    std::uint16_t project_ID_GUID_data_2;
    std::uint16_t project_ID_GUID_data_3;
    unsigned char project_ID_GUID_data_4[8];
    std::uint8_t version_major;
    std::uint8_t version_minor;
    char system_identifier[33];
    char generating_software[33];
    std::uint16_t file_creation_day;
    std::uint16_t file_creation_year;
    std::uint16_t header_size;
    std::uint32_t offset_to_point_data;
    std::uint32_t number_of_variable_length_records;
    std::uint8_t point_data_format;
    std::uint16_t point_data_record_length;
    std::uint32_t number_of_point_records;
    std::uint32_t number_of_points_by_return[5];
    double x_scale_factor;
    double y_scale_factor;
    double z_scale_factor;
    double x_offset;
    double y_offset;
    double z_offset;
    double max_x;
    double min_x;
    double max_y;
    double min_y;
    double max_z;
    double min_z;
};

// The 20-byte core of a point record. Only X, Y and Z are interpreted.
struct LASpoint {
    std::int32_t X;
    std::int32_t Y;
    std::int32_t Z;
    std::uint16_t intensity;
    std::uint8_t return_number : 3;  // byte 14, bits 0-2
    std::uint8_t number_of_returns_of_given_pulse : 3;
    std::uint8_t scan_direction_flag : 1;
    std::uint8_t edge_of_flight_line : 1;
    std::uint8_t classification;
    std::int8_t scan_angle_rank;
    std::uint8_t user_data;
    std::uint16_t point_source_ID;
};
static_assert(sizeof(LASpoint) == 20, "LASpoint keeps the layout of the 20-byte core");

inline constexpr int kHeaderBytes = 227;
inline constexpr int kFieldCount = 32;
// LAS 1.4: the 64-bit number of point records sits at byte 247 of a header of
// at least 375 bytes.
inline constexpr int kHeader14Bytes = 375;
inline constexpr int kPointCount64Offset = 247;

struct HeaderField {
    const char* name;
    int offset;
    int width;
};

// The 32 fields in file order.
const HeaderField* headerFields();

// Index of the first field that does not lie completely inside the first
// `available` bytes, or -1 when all 227 bytes are there.
int firstIncompleteField(std::size_t available);

// bytes holds at least 227 bytes. The texts get a terminating zero.
void decodeHeader(const unsigned char* bytes, LASheader& header);
// Writes the 227 bytes (the first 32 characters of each text).
void encodeHeader(const LASheader& header, unsigned char* bytes);

// Nominal record length of formats 0 to 3; 0 for any other format.
int nominalRecordLength(int format);
// Nominal record length of every LAS format, 0 to 10 (LAS 1.4); 0 for any
// other format.
int recordLengthOf(int format);

// The 20-byte core of a record.
void decodePoint(const unsigned char* bytes, LASpoint& point);
void encodePoint(const LASpoint& point, unsigned char* bytes);

}  // namespace quillet::format
