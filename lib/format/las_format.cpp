/*
 * Maps the 227-byte LAS header block and the 20-byte core of a point record to structs in memory
 * and back. The byte offsets are spelled out three times, in kFields, decodeHeader and
 * encodeHeader, and have to agree: kFields serves callers and firstIncompleteField, while the two
 * functions do not consult it. encodeHeader undoes decodeHeader, and encodePoint undoes
 * decodePoint. Neither direction checks buffer sizes or field values, so the caller has to provide
 * the full length.
 */
#include "format/las_format.h"

namespace quillet::format {

namespace {

// The fields touch: each offset after the first is the one before plus its width, ending at 219 +
// 8 = 227. firstIncompleteField relies on this order, and the row number is the index it returns.
// The bounds come with max before min for each axis.
constexpr HeaderField kFields[kFieldCount] = {
    {"file_signature", 0, 4},
    {"file_source_id", 4, 2},
    {"global_encoding", 6, 2},
    {"project_ID_GUID_data_1", 8, 4},
    {"project_ID_GUID_data_2", 12, 2},
    {"project_ID_GUID_data_3", 14, 2},
    {"project_ID_GUID_data_4", 16, 8},
    {"version_major", 24, 1},
    {"version_minor", 25, 1},
    {"system_identifier", 26, 32},
    {"generating_software", 58, 32},
    {"file_creation_day", 90, 2},
    {"file_creation_year", 92, 2},
    {"header_size", 94, 2},
    {"offset_to_point_data", 96, 4},
    {"number_of_variable_length_records", 100, 4},
    {"point_data_format", 104, 1},
    {"point_data_record_length", 105, 2},
    {"number_of_point_records", 107, 4},
    {"number_of_points_by_return", 111, 20},
    {"x_scale_factor", 131, 8},
    {"y_scale_factor", 139, 8},
    {"z_scale_factor", 147, 8},
    {"x_offset", 155, 8},
    {"y_offset", 163, 8},
    {"z_offset", 171, 8},
    {"max_x", 179, 8},
    {"min_x", 187, 8},
    {"max_y", 195, 8},
    {"min_y", 203, 8},
    {"max_z", 211, 8},
    {"min_z", 219, 8},
};

}  // namespace

const HeaderField* headerFields() { return kFields; }

int firstIncompleteField(std::size_t available) {
    for (int i = 0; i < kFieldCount; ++i) {
        // With 100 bytes available, offset_to_point_data (96 + 4) still fits and the next field
        // (100 + 4) does not, so the result is 15.
        if (static_cast<std::size_t>(kFields[i].offset + kFields[i].width) > available) return i;
    }
    return -1;
}

void decodeHeader(const unsigned char* b, LASheader& h) {
    // LASheader cannot simply be laid over the block: fields such as the one at byte 105 are
    // unaligned, and the two texts are a byte longer in memory. The signature and versions are
    // copied without being judged.
    std::memcpy(h.file_signature, b + 0, 4);
    h.file_source_id = load<std::uint16_t>(b + 4);
    h.global_encoding = load<std::uint16_t>(b + 6);
    h.project_ID_GUID_data_1 = load<std::uint32_t>(b + 8);
    h.project_ID_GUID_data_2 = load<std::uint16_t>(b + 12);
    h.project_ID_GUID_data_3 = load<std::uint16_t>(b + 14);
    std::memcpy(h.project_ID_GUID_data_4, b + 16, 8);
    h.version_major = b[24];
    h.version_minor = b[25];
    std::memcpy(h.system_identifier, b + 26, 32);
    // The file may use all 32 characters, leaving no zero of its own.
    h.system_identifier[32] = '\0';
    std::memcpy(h.generating_software, b + 58, 32);
    h.generating_software[32] = '\0';
    h.file_creation_day = load<std::uint16_t>(b + 90);
    h.file_creation_year = load<std::uint16_t>(b + 92);
    h.header_size = load<std::uint16_t>(b + 94);
    h.offset_to_point_data = load<std::uint32_t>(b + 96);
    h.number_of_variable_length_records = load<std::uint32_t>(b + 100);
    h.point_data_format = b[104];
    h.point_data_record_length = load<std::uint16_t>(b + 105);
    h.number_of_point_records = load<std::uint32_t>(b + 107);
    for (int i = 0; i < 5; ++i) h.number_of_points_by_return[i] = load<std::uint32_t>(b + 111 + 4 * i);
    h.x_scale_factor = load<double>(b + 131);
    h.y_scale_factor = load<double>(b + 139);
    h.z_scale_factor = load<double>(b + 147);
    h.x_offset = load<double>(b + 155);
    h.y_offset = load<double>(b + 163);
    h.z_offset = load<double>(b + 171);
    h.max_x = load<double>(b + 179);
    h.min_x = load<double>(b + 187);
    h.max_y = load<double>(b + 195);
    h.min_y = load<double>(b + 203);
    h.max_z = load<double>(b + 211);
    h.min_z = load<double>(b + 219);
}

void encodeHeader(const LASheader& h, unsigned char* b) {
    std::memcpy(b + 0, h.file_signature, 4);
    store(b + 4, h.file_source_id);
    store(b + 6, h.global_encoding);
    store(b + 8, h.project_ID_GUID_data_1);
    store(b + 12, h.project_ID_GUID_data_2);
    store(b + 14, h.project_ID_GUID_data_3);
    std::memcpy(b + 16, h.project_ID_GUID_data_4, 8);
    b[24] = h.version_major;
    b[25] = h.version_minor;
    // All 32 bytes go out, including what stands after an early zero, so a header filled in by
    // hand needs its text arrays cleared first.
    std::memcpy(b + 26, h.system_identifier, 32);
    std::memcpy(b + 58, h.generating_software, 32);
    store(b + 90, h.file_creation_day);
    store(b + 92, h.file_creation_year);
    store(b + 94, h.header_size);
    store(b + 96, h.offset_to_point_data);
    store(b + 100, h.number_of_variable_length_records);
    b[104] = h.point_data_format;
    store(b + 105, h.point_data_record_length);
    store(b + 107, h.number_of_point_records);
    for (int i = 0; i < 5; ++i) store(b + 111 + 4 * i, h.number_of_points_by_return[i]);
    store(b + 131, h.x_scale_factor);
    store(b + 139, h.y_scale_factor);
    store(b + 147, h.z_scale_factor);
    store(b + 155, h.x_offset);
    store(b + 163, h.y_offset);
    store(b + 171, h.z_offset);
    store(b + 179, h.max_x);
    store(b + 187, h.min_x);
    store(b + 195, h.max_y);
    store(b + 203, h.min_y);
    store(b + 211, h.max_z);
    store(b + 219, h.min_z);
}

int recordLengthOf(int format) {
    static constexpr int kLengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    // 0 stands for an unknown format, so the range is tested before the table is indexed.
    return format >= 0 && format <= 10 ? kLengths[format] : 0;
}

int nominalRecordLength(int format) {
    switch (format) {
        case 0:
            return 20;
        case 1:
            return 28;
        case 2:
            return 26;
        case 3:
            return 34;
        default:
            return 0;
    }
}

void decodePoint(const unsigned char* b, LASpoint& p) {
    p.X = load<std::int32_t>(b + 0);
    p.Y = load<std::int32_t>(b + 4);
    p.Z = load<std::int32_t>(b + 8);
    p.intensity = load<std::uint16_t>(b + 12);
    // A byte of 0x51 gives return_number 1, number_of_returns_of_given_pulse 2,
    // scan_direction_flag 1 and edge_of_flight_line 0. This split is that of formats 0 to 5.
    const unsigned char bits = b[14];
    p.return_number = bits & 7u;
    p.number_of_returns_of_given_pulse = (bits >> 3) & 7u;
    p.scan_direction_flag = (bits >> 6) & 1u;
    p.edge_of_flight_line = (bits >> 7) & 1u;
    p.classification = b[15];
    // The cast restores the sign: byte 246 is -10.
    p.scan_angle_rank = static_cast<std::int8_t>(b[16]);
    p.user_data = b[17];
    p.point_source_ID = load<std::uint16_t>(b + 18);
}

void encodePoint(const LASpoint& p, unsigned char* b) {
    store(b + 0, p.X);
    store(b + 4, p.Y);
    store(b + 8, p.Z);
    store(b + 12, p.intensity);
    // Packs the bits where decodePoint takes them from. Bytes from 20 on, if the record is longer,
    // are left as they are.
    b[14] =
        static_cast<unsigned char>((p.return_number & 7u) | ((p.number_of_returns_of_given_pulse & 7u) << 3) |
                                   ((p.scan_direction_flag & 1u) << 6) | ((p.edge_of_flight_line & 1u) << 7));
    b[15] = p.classification;
    b[16] = static_cast<unsigned char>(p.scan_angle_rank);
    b[17] = p.user_data;
    store(b + 18, p.point_source_ID);
}

}  // namespace quillet::format
