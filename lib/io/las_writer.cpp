/*
 * Writes a LAS file from front to back on a stream that belongs to the caller. open corrects the
 * header, picks the point writer for its format and writes the header bytes, followed by the 1.4
 * fields and VLRs if there are extras; points then arrive singly or as ready-made blocks, and
 * close adds the EVLRs. Nothing seeks back, so the header must hold its final point count before
 * open.
 */
#include "io/las_writer.h"

#include <cstring>

#include "core/cancel.h"
#include "core/report.h"
#include "format/las_format.h"
#include "io/detail/las_checks.h"
#include "io/las_records.h"

namespace quillet::io {

using format::store;

namespace {

// One write of the whole record: it is complete or the write failed.
bool writeRecord(FILE* file, const unsigned char* record, std::size_t length) {
    return std::fwrite(record, 1, length, file) == length;
}

// Writes six bytes in any case, so the record keeps its length when there is no colour.
void putColour(unsigned char* at, const unsigned short* rgb) {
    for (int i = 0; i < 3; ++i) store<std::uint16_t>(at + 2 * i, rgb != nullptr ? rgb[i] : 0);
}

}  // namespace

bool LASpointWriter0raw::write_point(const LASpoint* point, double, const unsigned short*) {
    unsigned char record[20];
    format::encodePoint(*point, record);
    return writeRecord(file_, record, sizeof record);
}

bool LASpointWriter1raw::write_point(const LASpoint* point, double gps_time, const unsigned short*) {
    unsigned char record[28];
    format::encodePoint(*point, record);
    store(record + 20, gps_time);
    return writeRecord(file_, record, sizeof record);
}

bool LASpointWriter2raw::write_point(const LASpoint* point, double, const unsigned short* rgb) {
    unsigned char record[26];
    format::encodePoint(*point, record);
    putColour(record + 20, rgb);
    return writeRecord(file_, record, sizeof record);
}

// Holds everything the smaller formats have: 20 bytes common to all, 8 of GPS time at 20, then 6
// of colour at 28, 34 in all. Without the time, format 2 has its colour at 20.
bool LASpointWriter3raw::write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) {
    unsigned char record[34];
    format::encodePoint(*point, record);
    store(record + 20, gps_time);
    putColour(record + 28, rgb);
    return writeRecord(file_, record, sizeof record);
}

LASwriter::LASwriter() : npoints(-1), p_count(-1), file_(nullptr), record_length_(20) {}

LASwriter::~LASwriter() = default;

bool LASwriter::open(FILE* file, LASheader* header) { return open(file, header, nullptr); }

// The checks come before encodeHeader because they change the header, and the bytes written must
// show the corrected values.
bool LASwriter::open(FILE* file, LASheader* header, const format::LasHeaderExtras* extras) {
    if (file == nullptr) {
        core::err("ERROR: file pointer is zero\n");
        return false;
    }
    if (header == nullptr) {
        core::err("ERROR: header pointer is zero\n");
        return false;
    }
    // Streams have no text mode on this platform: standard output needs no switch.
    file_ = file;

    // With extras the value passed is 4, since applyExtras may have set minor version 4.
    if (!detail::checkSignatureVersionOffset(*header, extras != nullptr ? 4 : 2)) return false;
    if (format::nominalRecordLength(header->point_data_format) != 0) {
        detail::checkRecordLength(*header, header->point_data_format);
    } else {
        core::err("WARNING: unknown point data format %d ... assuming format 0\n", header->point_data_format);
        header->point_data_format = 0;
    }
    detail::checkScaleFactors(*header, "those are set to 0.01.");
    detail::checkBoundingBox(*header);

    switch (header->point_data_format) {
        case 0:
            point_writer_ = std::make_unique<LASpointWriter0raw>(file);
            break;
        case 1:
            point_writer_ = std::make_unique<LASpointWriter1raw>(file);
            break;
        case 2:
            point_writer_ = std::make_unique<LASpointWriter2raw>(file);
            break;
        default:
            point_writer_ = std::make_unique<LASpointWriter3raw>(file);
            break;
    }
    record_length_ = format::nominalRecordLength(header->point_data_format);

    unsigned char bytes[format::kHeaderBytes];
    format::encodeHeader(*header, bytes);
    const std::size_t put = std::fwrite(bytes, 1, sizeof bytes, file);
    // Turns the number of bytes written into the first header field that is not complete; a
    // negative result means all were written.
    const int cut = format::firstIncompleteField(put);
    if (cut >= 0) {
        core::err("ERROR: writing header->%s\n", format::headerFields()[cut].name);
        return false;
    }
    extras_ = extras;
    // The place of the EVLRs is worked out here from the announced count, so exactly that many
    // points must follow for close to write them where the header says.
    if (extras != nullptr &&
        !writeLasHeadTail(file, *header, *extras, header->number_of_point_records, record_length_)) {
        core::err("ERROR: writing the variable length records\n");
        return false;
    }

    npoints = static_cast<std::int32_t>(header->number_of_point_records);
    p_count = 0;
    return true;
}

bool LASwriter::write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) {
    ++p_count;
    if (!point_writer_ || point == nullptr) return false;
    return point_writer_->write_point(point, gps_time, rgb);
}

// An empty block succeeds and is not counted. The records must have the length of the format
// chosen in open: 1000 records of format 3 are 34000 bytes.
bool LASwriter::write_raw_records(const unsigned char* records, int count) {
    if (count <= 0) return true;
    p_count += count;
    if (!point_writer_) return false;
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(record_length_);
    return std::fwrite(records, 1, bytes, file_) == bytes;
}

void LASwriter::close() {
    // A cancelled run is expected to fall short, so it gives no warning.
    if (npoints != 0 && npoints != p_count && !core::cancelRequested()) {
        core::err("WARNING: written %d points but expected %d points\n", p_count, npoints);
    }
    // A failed write shows in the stream's error state.
    if (extras_ != nullptr && file_ != nullptr && point_writer_) (void)writeLasEvlrs(file_, *extras_);
    extras_ = nullptr;
    p_count = -1;
    file_ = nullptr;
    point_writer_.reset();
}

// Null counts as empty text. From 40 characters 32 are copied and the zero goes to index 32; bytes
// after the zero keep their old content.
void setGeneratingSoftware(LASheader& header, const char* text) {
    if (text == nullptr) text = "";
    const std::size_t n = strnlen(text, 32);
    std::memcpy(header.generating_software, text, n);
    header.generating_software[n] = '\0';
}

}  // namespace quillet::io
