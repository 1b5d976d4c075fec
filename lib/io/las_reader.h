// Reading LAS files (ASPRS LAS 1.0 to 1.4, point formats 0 to 10; formats 4
// to 10 give X, Y and Z only). LASreader checks the header, reports every
// oddity as one line on standard error and hands out the points one by one or
// in whole blocks of records. It works on a stream its caller opened for
// binary reading and never opens, rewinds or closes it. Nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/las_format.h"

namespace quillet::io {

namespace laz {
class LazSource;
}

using format::LASheader;
using format::LASpoint;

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
    // stream at the first point record. Called once. A compressed (LAZ)
    // file, which needs a seekable stream, is decoded as it is read: the
    // records come out as the uncompressed file would hold them.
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

    // True for a LAZ file.
    bool compressed() const { return laz_ != nullptr; }
    // True once the points of a LAZ file could not all be decoded (a damaged
    // chunk, a cut-off file); the reason was printed as an error line.
    bool failed() const;

    LASheader header;
    // The scale factors as the file gives them, before a zero one is
    // replaced by 0.01.
    double file_scale_factors[3] = {0.0, 0.0, 0.0};
    LASpoint point;
    double gps_time;
    unsigned short rgb[3];
    std::int32_t npoints;
    std::int32_t p_count;

private:
    FILE* file_;
    enum class Compressed { opened, plain, failed };
    Compressed openCompressed(long consumed, int format, bool known);
    void reportFailure();

    std::unique_ptr<LASpointReader> point_reader_;
    std::unique_ptr<laz::LazSource> laz_;
    bool failure_reported_ = false;  // also: points were lost
    int record_length_;
};

// The bytes one record of an uncompressed LAS file with this header takes,
// as LASreader reads them: the header's record length, at least the
// nominal length of its format (formats 4 to 10: of their fields); of an
// unknown format, read as format 0, the header's length when it holds
// X, Y and Z, else 20.
int plainRecordStride(const LASheader& header);

// The point records of the LAS file at path as LASreader meets them: the
// count its header announces (the 64-bit one of LAS 1.4 when the legacy one
// is 0) and how many whole records of plainRecordStride bytes the file holds
// from the start of its point data (-1 for a compressed file, LAZ, which
// holds no fixed number of records per byte; a file marked compressed
// without a LAZ description is read as plain records and counted so). A
// file that holds fewer than it announces is cut short: a load takes the
// records it holds and warns.
// Nullopt when the file cannot be read or has no LAS header. Prints nothing.
struct LasRecordCounts {
    std::uint64_t announced = 0;
    std::int64_t held = -1;
};
std::optional<LasRecordCounts> lasRecordCounts(const std::string& path);

}  // namespace quillet::io
