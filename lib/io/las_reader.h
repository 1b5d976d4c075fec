// Reading LAS files (ASPRS LAS 1.0 to 1.2, point formats 0 to 3; later
// headers are read with warnings). LASreader checks the header, reports every
// oddity as one line on standard error and hands out the points one by one or
// in whole blocks of records. It works on a stream its caller opened for
// binary reading and never opens, rewinds or closes it. Nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillet::io {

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

// Reads one record per call from the stream it was made on (not owned). A
// record is `record_length` bytes (at least the format's nominal length); the
// bytes past the fields of the format are skipped.
class LASpointReader {
public:
    virtual bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) = 0;
    virtual ~LASpointReader() = default;

protected:
    LASpointReader(FILE* file, int nominal_length, int record_length);
    // One read of the whole record; true when it was complete.
    bool readRecord();

    FILE* file_;
    int record_length_;
    std::vector<unsigned char> record_;
};

class LASpointReader0raw : public LASpointReader {
public:
    explicit LASpointReader0raw(FILE* file, int record_length = 20);
    bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) override;
};

class LASpointReader1raw : public LASpointReader {
public:
    explicit LASpointReader1raw(FILE* file, int record_length = 28);
    bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) override;
};

class LASpointReader2raw : public LASpointReader {
public:
    explicit LASpointReader2raw(FILE* file, int record_length = 26);
    bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) override;
};

class LASpointReader3raw : public LASpointReader {
public:
    explicit LASpointReader3raw(FILE* file, int record_length = 34);
    bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) override;
};

class LASreader {
public:
    LASreader();
    ~LASreader();
    LASreader(const LASreader&) = delete;
    LASreader& operator=(const LASreader&) = delete;

    // Reads and checks the header, chooses the point reader and leaves the
    // stream at the first point record. Called once.
    bool open(FILE* file);
    // The next record into point, gps_time and rgb; false at the announced
    // count (silently) or at the end of the stream (with a warning).
    bool read_point();
    // As read_point(), then the real x, y, z (X * scale + offset, in double).
    bool read_point(double coordinates[3]);
    // Forgets the stream (without closing it) and drops the point reader.
    void close();

    // Bytes one record takes in the stream (see LASpointReader).
    int record_length() const { return record_length_; }
    // Up to `max_records` further records (never past npoints), raw, in one
    // read into `buffer` (room for max_records * record_length() bytes).
    // Returns the number of complete records; p_count goes up by it. When the
    // stream ends first, the end-of-file warning is printed.
    int read_raw_records(unsigned char* buffer, int max_records);

    LASheader header;
    LASpoint point;
    double gps_time;
    unsigned short rgb[3];
    std::int32_t npoints;
    std::int32_t p_count;

private:
    FILE* file_;
    std::unique_ptr<LASpointReader> point_reader_;
    int record_length_;
};

}  // namespace quillet::io
