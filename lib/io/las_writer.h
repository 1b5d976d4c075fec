// Writing LAS files in the layout the reader expects. LASwriter checks a
// header (warnings and errors as single lines on standard error, corrections
// made in the caller's header), writes its 227 bytes and counts the points;
// one point writer per format writes the records. It works on a stream its
// caller opened for binary writing and never closes it. Nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "format/las_extras.h"
#include "io/las_reader.h"

namespace quillet::io {

// Writes one record per call to the stream it was made on (not owned). rgb
// may be null (no colour: zeros are written).
class LASpointWriter {
public:
    virtual bool write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) = 0;
    virtual ~LASpointWriter() = default;

protected:
    explicit LASpointWriter(FILE* file) : file_(file) {}
    FILE* file_;
};

class LASpointWriter0raw : public LASpointWriter {
public:
    explicit LASpointWriter0raw(FILE* file) : LASpointWriter(file) {}
    bool write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) override;
};

class LASpointWriter1raw : public LASpointWriter {
public:
    explicit LASpointWriter1raw(FILE* file) : LASpointWriter(file) {}
    bool write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) override;
};

class LASpointWriter2raw : public LASpointWriter {
public:
    explicit LASpointWriter2raw(FILE* file) : LASpointWriter(file) {}
    bool write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) override;
};

class LASpointWriter3raw : public LASpointWriter {
public:
    explicit LASpointWriter3raw(FILE* file) : LASpointWriter(file) {}
    bool write_point(const LASpoint* point, double gps_time, const unsigned short* rgb) override;
};

class LASwriter {
public:
    LASwriter();
    ~LASwriter();
    LASwriter(const LASwriter&) = delete;
    LASwriter& operator=(const LASwriter&) = delete;

    // Checks the header (corrections go into *header), chooses the point
    // writer and writes the 227 header bytes. Nothing is written between the
    // header and offset_to_point_data.
    bool open(FILE* file, LASheader* header);
    // The same for a header that applyExtras (io/las_records.h) set from
    // extras (null: as above): the LAS 1.4 header fields and the VLRs follow
    // the 227 bytes, and close() writes the EVLRs after the points. The
    // extras must outlive the writer's use.
    bool open(FILE* file, LASheader* header, const format::LasHeaderExtras* extras);
    // Counts the point (also when it does not reach the file) and writes it.
    bool write_point(const LASpoint* point, double gps_time = 0.0, const unsigned short* rgb = nullptr);
    // `count` records already laid out in the file's format, in one write;
    // counted like write_point. True when all bytes were written.
    bool write_raw_records(const unsigned char* records, int count);
    // Warns when a non-zero announced count differs from the points handed
    // over, forgets the stream (without closing it), drops the point writer.
    void close();

    std::int32_t npoints;
    std::int32_t p_count;

private:
    FILE* file_;
    std::unique_ptr<LASpointWriter> point_writer_;
    int record_length_;
    const format::LasHeaderExtras* extras_ = nullptr;
};

// Copies at most 32 characters of text into generating_software, then a zero.
void setGeneratingSoftware(LASheader& header, const char* text);

}  // namespace quillet::io
