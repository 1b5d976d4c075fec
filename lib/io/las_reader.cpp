/*
 * Reads a LAS or LAZ stream from front to back: the header is decoded, checked and partly
 * corrected, a record reader is picked for the point format, and points are then handed out singly
 * or as raw blocks. LASreader::open sets up everything the read calls use, so it comes first, and
 * close drops the readers while the stream stays with its caller. Both ways of reading advance the
 * same stream or LAZ source and the same p_count, so they can be mixed. lasRecordCounts repeats
 * the header decisions of open on a file of its own, and both take the record size from
 * plainRecordStride, so a change to one side must be made to the other.
 */
#include "io/las_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/report.h"
#include "format/las_format.h"
#include "io/detail/las_checks.h"
#include "io/laz/laz_source.h"
#include "io/laz/vlr_scan.h"
#include "platform/platform.h"

namespace quillet::io {

using format::load;

// ---- point readers ---------------------------------------------------------

LASpointReader::LASpointReader(FILE* file, int nominal_length, int record_length)
    : file_(file),
      record_length_(std::max(nominal_length, record_length)),
      record_(static_cast<std::size_t>(record_length_)) {}

// The buffer has the larger of the nominal and the header's length, so the fixed field offsets
// used by the subclasses lie inside it even when the header gives too short a record. A partly
// read record counts as none.
bool LASpointReader::readRecord() {
    return std::fread(record_.data(), 1, record_.size(), file_) == record_.size();
}

LASpointReader0raw::LASpointReader0raw(FILE* file, int record_length)
    : LASpointReader(file, 20, record_length) {}

// The unnamed parameters are for fields this format lacks; they are left untouched, so LASreader
// keeps the zeros that open put there.
bool LASpointReader0raw::read_point(LASpoint* point, double*, unsigned short*) {
    if (!readRecord()) return false;
    format::decodePoint(record_.data(), *point);
    return true;
}

LASpointReader1raw::LASpointReader1raw(FILE* file, int record_length)
    : LASpointReader(file, 28, record_length) {}

bool LASpointReader1raw::read_point(LASpoint* point, double* gps_time, unsigned short*) {
    if (!readRecord()) return false;
    format::decodePoint(record_.data(), *point);
    *gps_time = load<double>(record_.data() + 20);
    return true;
}

// 26 bytes are the 20-byte core and three 16-bit colours; there is no time in this format, so the
// colours start at byte 20.
LASpointReader2raw::LASpointReader2raw(FILE* file, int record_length)
    : LASpointReader(file, 26, record_length) {}

bool LASpointReader2raw::read_point(LASpoint* point, double*, unsigned short* rgb) {
    if (!readRecord()) return false;
    format::decodePoint(record_.data(), *point);
    for (int i = 0; i < 3; ++i) rgb[i] = load<std::uint16_t>(record_.data() + 20 + 2 * i);
    return true;
}

LASpointReader3raw::LASpointReader3raw(FILE* file, int record_length)
    : LASpointReader(file, 34, record_length) {}

bool LASpointReader3raw::read_point(LASpoint* point, double* gps_time, unsigned short* rgb) {
    if (!readRecord()) return false;
    format::decodePoint(record_.data(), *point);
    *gps_time = load<double>(record_.data() + 20);
    // The 8-byte time fills bytes 20 to 27, which puts the colours at 28, 30 and 32.
    for (int i = 0; i < 3; ++i) rgb[i] = load<std::uint16_t>(record_.data() + 28 + 2 * i);
    return true;
}

// A point format outside 0 to 3 keeps X, Y and Z in the first 12 bytes of
// each record, like every LAS format: such records are read at the header's
// record length, the core taken from as many of the first 20 bytes as there are.
namespace {

class LASpointReaderCore final : public LASpointReader {
public:
    LASpointReaderCore(FILE* file, int record_length) : LASpointReader(file, 12, record_length) {}
    bool read_point(LASpoint* point, double*, unsigned short*) override {
        if (!readRecord()) return false;
        // decodePoint takes 20 bytes, but a record here may have as few as 12; the zeros stand in
        // for the rest, so a 12-byte record gives X, Y and Z and zero for the other core fields.
        unsigned char core[20] = {};
        std::memcpy(core, record_.data(), std::min<std::size_t>(20, record_.size()));
        format::decodePoint(core, *point);
        return true;
    }
};

// Records of a LAZ file, decoded by its source, one per call.
class LASpointReaderLaz final : public LASpointReader {
public:
    // There is no stream for the base class, so readRecord must not be used here; only the record
    // buffer is shared, and its size is the length of one decoded record.
    LASpointReaderLaz(laz::LazSource& source, int format, int record_length)
        : LASpointReader(nullptr, record_length, record_length), source_(source), format_(format) {}
    bool read_point(LASpoint* point, double* gps_time, unsigned short* rgb) override {
        if (source_.read(record_.data(), 1) != 1) return false;
        format::decodePoint(record_.data(), *point);
        // Other formats give their core only; gps_time and rgb then keep the values they had.
        if (format_ == 1 || format_ == 3) *gps_time = load<double>(record_.data() + 20);
        if (format_ == 2 || format_ == 3) {
            const int at = format_ == 2 ? 20 : 28;
            for (int i = 0; i < 3; ++i) rgb[i] = load<std::uint16_t>(record_.data() + at + 2 * i);
        }
        return true;
    }

private:
    // Owned by the LASreader, which must keep the source for as long as this reader is used.
    laz::LazSource& source_;
    int format_;
};

}  // namespace

// ---- LASreader -------------------------------------------------------------

LASreader::LASreader()
    : header{},
      point{},
      gps_time(0.0),
      rgb{0, 0, 0},
      npoints(-1),
      p_count(-1),
      file_(nullptr),
      record_length_(20) {
    // A new reader has a plausible empty header, and p_count equal to npoints (both -1) makes
    // read_point return false before open.
    std::memcpy(header.file_signature, "LASF", 4);
    header.version_major = 1;
    header.version_minor = 2;
    header.header_size = 227;
    header.offset_to_point_data = 227;
    header.point_data_record_length = 20;
    header.x_scale_factor = 0.01;
    header.y_scale_factor = 0.01;
    header.z_scale_factor = 0.01;
}

// Defined here because the header only forward-declares LazSource, and unique_ptr needs the
// complete type to delete it.
LASreader::~LASreader() = default;

// The flag keeps the answer true after close has dropped the source, provided the failure was
// reported before.
bool LASreader::failed() const { return failure_reported_ || (laz_ && laz_->failed()); }

// Prints the source's problem once however often reading is tried again, and does nothing when the
// source merely ran short without failing.
void LASreader::reportFailure() {
    if (failure_reported_ || !failed()) return;
    failure_reported_ = true;
    core::err("ERROR: %s\n", laz_->problem().c_str());
}

// The LAZ description among the variable-length records, the source on it
// and the record reader; the stream is left at the point data. A format
// outside 0 to 3 without a description is no LAZ file and reads as format 0.
LASreader::Compressed LASreader::openCompressed(long consumed, int format, bool known) {
    std::vector<unsigned char> payload;
    std::string problem;
    const laz::VlrScan scan = laz::findDescription(file_, consumed, header, payload, problem);
    if (scan == laz::VlrScan::absent) {
        // A known format with the LAZ bit but no description can't be decoded, so it is an error;
        // for another format the bit is taken as part of an unknown format number and the caller
        // goes on with plain records.
        if (!known) return Compressed::plain;
        core::err("ERROR: this version of the lasreader does not support compression\n");
        return Compressed::failed;
    }
    laz::Description description;
    // A broken scan skips the parse, so problem holds the message of whichever step failed.
    if (scan == laz::VlrScan::broken ||
        !laz::parseDescription(payload.data(), payload.size(), description, problem)) {
        core::err("ERROR: %s\n", problem.c_str());
        return Compressed::failed;
    }
    const std::uint32_t length = description.recordLength();
    // Callers size their buffers by the header's length and the readers pick fields at nominal
    // offsets, so the two lengths must agree and, for formats 0 to 3, cover the nominal fields.
    if (length != header.point_data_record_length ||
        (format::nominalRecordLength(format) != 0 &&
         length < static_cast<std::uint32_t>(format::nominalRecordLength(format)))) {
        core::err("ERROR: the LAZ items make records of %u bytes where the header gives %u\n", length,
                  static_cast<unsigned>(header.point_data_record_length));
        return Compressed::failed;
    }
    const auto size = laz::fileSize(file_);
    if (!size) {
        core::err("ERROR: a LAZ file is read from a seekable file only\n");
        return Compressed::failed;
    }
    laz_ = std::make_unique<laz::LazSource>(file_, std::move(description));
    if (!laz_->open(header.offset_to_point_data, *size, header.number_of_point_records)) {
        core::err("ERROR: %s\n", laz_->problem().c_str());
        // Without the source, compressed() is false again after a failed open.
        laz_.reset();
        return Compressed::failed;
    }
    record_length_ = static_cast<int>(length);
    point_reader_ = std::make_unique<LASpointReaderLaz>(*laz_, format, record_length_);
    return Compressed::opened;
}

bool LASreader::open(FILE* file) {
    if (file == nullptr) {
        core::err("ERROR: file pointer is zero\n");
        return false;
    }
    // Streams have no text mode on this platform: standard input needs no switch.
    file_ = file;

    unsigned char bytes[format::kHeaderBytes];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
    // A short read is reported by the first field it cuts, as with an empty stream, where that is
    // the very first field.
    const int cut = format::firstIncompleteField(got);
    if (cut >= 0) {
        core::err("ERROR: reading header.%s\n", format::headerFields()[cut].name);
        return false;
    }
    format::decodeHeader(bytes, header);
    long consumed = format::kHeaderBytes;

    if (!detail::checkSignatureVersionOffset(header, 4)) return false;

    // LAS 1.4 keeps counts beyond 32 bits at byte 247 and leaves the legacy
    // count 0; that count is the one to use (it lies before the point data).
    std::uint64_t count = header.number_of_point_records;
    if (header.version_major == 1 && header.version_minor == 4 &&
        header.header_size >= format::kHeader14Bytes && count == 0) {
        unsigned char extended[format::kHeader14Bytes - format::kHeaderBytes];
        const std::size_t more = std::fread(extended, 1, sizeof extended, file);
        // Counts what was really read, since the skip to the point data further down starts from
        // this position.
        consumed += static_cast<long>(more);
        // 247 - 227 = 20, so the 64-bit count needs at least 28 of the 148 further bytes; with
        // fewer, the count stays 0.
        constexpr int at = format::kPointCount64Offset - format::kHeaderBytes;
        if (more >= at + 8) count = load<std::uint64_t>(extended + at);
    }
    // npoints and p_count are signed 32-bit, so 2147483647 points are accepted and one more is
    // refused.
    if (count > static_cast<std::uint64_t>(INT32_MAX)) {
        core::err("ERROR: number of point records %llu is more than this reader can hold\n",
                  static_cast<unsigned long long>(count));
        return false;
    }
    header.number_of_point_records = static_cast<std::uint32_t>(count);
    // Before an unknown format is taken as format 0.
    const int stride = plainRecordStride(header);

    // Only a warning: open carries on, and the first read_point returns false.
    if (header.number_of_point_records == 0) {
        core::err("WARNING: number of point records is %d\n",
                  static_cast<int>(header.number_of_point_records));
    }

    // Bit 7 marks a LAZ file (LAS 1.4 writers set bit 6 as well).
    const std::uint8_t format_byte = header.point_data_format;
    // Two masks for two questions: a byte of 0x83 gives 3 under both, while 0xC6 gives plain
    // format 6 but 0x46 under the wider mask, which is not known and so goes on to the laterLaz
    // test.
    const int plain_format = format_byte & 0x3F;
    int format = header.point_data_format & 0x7F;
    bool known = format::nominalRecordLength(format) != 0;
    // Formats 4 to 10 (LAS 1.3 and 1.4) are read as what they are: X, Y and
    // Z from their first 12 bytes, the record at the header's length (at
    // least the nominal one). A compressed one is known once its LAZ
    // description is found.
    const bool later = !known && (format_byte & 0x80) == 0 && format::recordLengthOf(format_byte) != 0;
    const bool laterLaz = !known && (format_byte & 0x80) != 0 && format::recordLengthOf(plain_format) != 0;
    const auto assumeFormat0 = [&] {
        core::err("WARNING: unknown point data format %d ... assuming format 0\n", header.point_data_format);
        header.point_data_format = 0;
        format = 0;
    };
    // LAS 1.4 describes bytes past a format's fields (extra bytes): a longer
    // record is no oddity there.
    const bool extraBytes = header.version_major == 1 && header.version_minor >= 4 &&
                            header.point_data_record_length > format::recordLengthOf(plain_format);
    if (known) {
        if (!extraBytes) detail::checkRecordLength(header, format);
    } else if (later) {
        format = format_byte;
        if (header.point_data_record_length < format::recordLengthOf(format))
            core::err("WARNING: wrong point data record length of %d instead of %d for format %d\n",
                      header.point_data_record_length, format::recordLengthOf(format), format);
    } else if (!laterLaz) {
        assumeFormat0();
    }
    // Must come before checkScaleFactors, which changes the header in place.
    file_scale_factors[0] = header.x_scale_factor;
    file_scale_factors[1] = header.y_scale_factor;
    file_scale_factors[2] = header.z_scale_factor;
    detail::checkScaleFactors(header, "will set them to 0.01.");
    detail::checkBoundingBox(header);
    if (format_byte & 0x80) {
        const Compressed opened = openCompressed(consumed, plain_format, known);
        if (opened == Compressed::failed) return false;
        if (opened == Compressed::plain) {
            // The search for the description has already left the stream at the point data, so
            // this makes the skip below zero; without it, that many bytes of points would be lost.
            consumed = static_cast<long>(header.offset_to_point_data);
            if (laterLaz) assumeFormat0();
        }
    }
    if (laz_) {
        // Drops the flag bits, so that users of the header see the format of the decoded records:
        // 0x83 becomes 3.
        if (known || laterLaz) header.point_data_format = static_cast<std::uint8_t>(plain_format);
        gps_time = 0.0;
        rgb[0] = rgb[1] = rgb[2] = 0;
        npoints = static_cast<std::int32_t>(header.number_of_point_records);
        p_count = 0;
        return true;
    }

    // Records are read at the header's length whenever it is at least the
    // nominal one, so that longer records stay in step.
    const int length = header.point_data_record_length;
    if (later) {
        header.point_data_format = static_cast<std::uint8_t>(format);
        point_reader_ =
            std::make_unique<LASpointReaderCore>(file, std::max(length, format::recordLengthOf(format)));
    } else if (!known) {
        // Too short for X, Y and Z means the length can't be used, so 8 becomes 20, while 12 or
        // more is kept.
        point_reader_ = std::make_unique<LASpointReaderCore>(file, length >= 12 ? length : 20);
    } else if (format == 0) {
        point_reader_ = std::make_unique<LASpointReader0raw>(file, length);
    } else if (format == 1) {
        point_reader_ = std::make_unique<LASpointReader1raw>(file, length);
    } else if (format == 2) {
        point_reader_ = std::make_unique<LASpointReader2raw>(file, length);
    } else {
        point_reader_ = std::make_unique<LASpointReader3raw>(file, length);
    }
    // Taken before the format byte was rewritten, this is the same size the chosen reader uses,
    // which read_raw_records relies on to stay in step.
    record_length_ = stride;

    // Whatever lies between the header and the points is skipped unread.
    long skip = static_cast<long>(header.offset_to_point_data) - consumed;
    unsigned char scratch[4096];
    // Reading instead of seeking lets plain files come through a pipe. When the offset is not
    // beyond the bytes consumed, nothing is skipped.
    while (skip > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<long>(skip, sizeof scratch));
        const std::size_t n = std::fread(scratch, 1, want, file);
        if (n == 0) break;  // a file that ends here shows at the first point
        skip -= static_cast<long>(n);
    }

    gps_time = 0.0;
    rgb[0] = rgb[1] = rgb[2] = 0;
    npoints = static_cast<std::int32_t>(header.number_of_point_records);
    p_count = 0;
    return true;
}

bool LASreader::read_point() {
    if (p_count >= npoints || !point_reader_) return false;
    if (!point_reader_->read_point(&point, &gps_time, rgb)) {
        // A LAZ source that failed gets its own error line; any other short read is a stream that
        // ended early. p_count rises only after a success, so the warning gives the number of
        // points delivered.
        if (failed()) {
            reportFailure();
            return false;
        }
        core::err("WARNING: end-of-file after %d of %d points\n", p_count, npoints);
        return false;
    }
    ++p_count;
    return true;
}

bool LASreader::read_point(double coordinates[3]) {
    if (!read_point()) return false;
    // With X = 12345, a scale of 0.01 and an offset of 1000 this gives 1123.45. On failure the
    // array is left as it was.
    coordinates[0] = point.X * header.x_scale_factor + header.x_offset;
    coordinates[1] = point.Y * header.y_scale_factor + header.y_offset;
    coordinates[2] = point.Z * header.z_scale_factor + header.z_offset;
    return true;
}

int LASreader::read_raw_records(unsigned char* buffer, int max_records) {
    if (!point_reader_ || p_count >= npoints || max_records <= 0) return 0;
    const int want = std::min(max_records, npoints - p_count);
    if (laz_) {
        const int complete = static_cast<int>(laz_->read(buffer, static_cast<std::size_t>(want)));
        p_count += complete;
        if (complete < want) reportFailure();
        return complete;
    }
    // Multiplied as size_t, since points times record length can exceed an int.
    const std::size_t bytes = static_cast<std::size_t>(want) * static_cast<std::size_t>(record_length_);
    const std::size_t got = std::fread(buffer, 1, bytes, file_);
    // A trailing part of a record is not counted: 100 bytes at 28 each are 3 records, and the
    // other 16 bytes are left in the buffer unreported.
    const int complete = static_cast<int>(got / static_cast<std::size_t>(record_length_));
    p_count += complete;
    if (complete < want) core::err("WARNING: end-of-file after %d of %d points\n", p_count, npoints);
    return complete;
}

void LASreader::close() {
    p_count = -1;
    file_ = nullptr;
    // The LAZ point reader refers to the source, so it goes first. npoints and the header stay as
    // they were; it is the missing point reader that stops further reads.
    point_reader_.reset();
    laz_.reset();
}

int plainRecordStride(const LASheader& header) {
    const std::uint8_t byte = header.point_data_format;
    const int length = header.point_data_record_length;
    // Formats 0 to 3 are matched with the LAZ bit masked off, those after them only without it.
    // Format 3 with a length of 30 gives 34, with 40 it gives 40.
    if (const int nominal = format::nominalRecordLength(byte & 0x7F); nominal != 0)
        return std::max(length, nominal);
    if ((byte & 0x80) == 0 && format::recordLengthOf(byte) != 0)
        return std::max(length, format::recordLengthOf(byte));
    return length >= 12 ? length : 20;
}

std::optional<LasRecordCounts> lasRecordCounts(const std::string& path) {
    // Opening and reading a pipe here would take the bytes that the real load needs.
    if (platform::isDeviceOrPipe(path)) return std::nullopt;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    unsigned char head[format::kHeader14Bytes] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    struct stat st {};
    // Only a regular file has a size from which records can be counted.
    const bool sized = ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    if (got < static_cast<std::size_t>(format::kHeaderBytes) || std::memcmp(head, "LASF", 4) != 0 || !sized) {
        std::fclose(file);
        return std::nullopt;
    }
    LASheader h{};
    format::decodeHeader(head, h);
    LasRecordCounts counts;
    counts.announced = h.number_of_point_records;
    // The same condition as in open, so both settle on the same count.
    const bool extended = h.version_major == 1 && h.version_minor == 4 &&
                          h.header_size >= format::kHeader14Bytes && counts.announced == 0;
    if (extended && got >= static_cast<std::size_t>(format::kPointCount64Offset + 8))
        counts.announced = load<std::uint64_t>(head + format::kPointCount64Offset);
    // A format outside 0 to 3 with the LAZ bit but no LAZ description among
    // its records is read as plain records of format 0.
    bool compressed = (h.point_data_format & 0x80) != 0;
    // Formats 0 to 3 need no search: with the LAZ bit set, open never reads them as plain records.
    if (compressed && format::nominalRecordLength(h.point_data_format & 0x7F) == 0) {
        // Up to 375 bytes were read above, so the stream is put back to where open would stand
        // when it starts the search.
        const long consumed = extended ? static_cast<long>(got) : format::kHeaderBytes;
        std::vector<unsigned char> payload;
        std::string problem;
        // A failed seek leaves the file marked compressed, and held then stays -1 rather than
        // being a guess.
        compressed = std::fseek(file, consumed, SEEK_SET) != 0 ||
                     laz::findDescription(file, consumed, h, payload, problem) != laz::VlrScan::absent;
    }
    std::fclose(file);
    if (compressed) return counts;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // open has consumed the 227 header bytes before any record, so points can't start earlier even
    // if the offset says so.
    const std::uint64_t first = std::max<std::uint64_t>(h.offset_to_point_data, format::kHeaderBytes);
    const auto stride = static_cast<std::uint64_t>(plainRecordStride(h));
    // 1000 bytes with points from 227 and a stride of 20 hold 773 / 20 = 38 whole records. The
    // comparison keeps the unsigned subtraction from wrapping when the file ends before its
    // points.
    counts.held = size > first ? static_cast<std::int64_t>((size - first) / stride) : 0;
    return counts;
}

}  // namespace quillet::io
