#include "io/las_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/report.h"
#include "format/las_format.h"
#include "io/detail/las_checks.h"

namespace quillet::io {

using format::load;

// ---- point readers ---------------------------------------------------------

LASpointReader::LASpointReader(FILE* file, int nominal_length, int record_length)
    : file_(file),
      record_length_(std::max(nominal_length, record_length)),
      record_(static_cast<std::size_t>(record_length_)) {}

bool LASpointReader::readRecord() {
    return std::fread(record_.data(), 1, record_.size(), file_) == record_.size();
}

LASpointReader0raw::LASpointReader0raw(FILE* file, int record_length)
    : LASpointReader(file, 20, record_length) {}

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
        unsigned char core[20] = {};
        std::memcpy(core, record_.data(), std::min<std::size_t>(20, record_.size()));
        format::decodePoint(core, *point);
        return true;
    }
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

LASreader::~LASreader() = default;

bool LASreader::open(FILE* file) {
    if (file == nullptr) {
        core::err("ERROR: file pointer is zero\n");
        return false;
    }
    // Streams have no text mode on this platform: standard input needs no switch.
    file_ = file;

    unsigned char bytes[format::kHeaderBytes];
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, file);
    const int cut = format::firstIncompleteField(got);
    if (cut >= 0) {
        core::err("ERROR: reading header.%s\n", format::headerFields()[cut].name);
        return false;
    }
    format::decodeHeader(bytes, header);
    long consumed = format::kHeaderBytes;

    if (!detail::checkSignatureVersionOffset(header)) return false;

    // LAS 1.4 keeps counts beyond 32 bits at byte 247 and leaves the legacy
    // count 0; that count is the one to use (it lies before the point data).
    std::uint64_t count = header.number_of_point_records;
    if (header.version_major == 1 && header.version_minor == 4 &&
        header.header_size >= format::kHeader14Bytes && count == 0) {
        unsigned char extended[format::kHeader14Bytes - format::kHeaderBytes];
        const std::size_t more = std::fread(extended, 1, sizeof extended, file);
        consumed += static_cast<long>(more);
        constexpr int at = format::kPointCount64Offset - format::kHeaderBytes;
        if (more >= at + 8) count = load<std::uint64_t>(extended + at);
    }
    if (count > static_cast<std::uint64_t>(INT32_MAX)) {
        core::err("ERROR: number of point records %llu is more than this reader can hold\n",
                  static_cast<unsigned long long>(count));
        return false;
    }
    header.number_of_point_records = static_cast<std::uint32_t>(count);

    if (header.number_of_point_records == 0) {
        core::err("WARNING: number of point records is %d\n",
                  static_cast<int>(header.number_of_point_records));
    }

    int format = header.point_data_format & 0x7F;
    bool known = format::nominalRecordLength(format) != 0;
    if (known) {
        detail::checkRecordLength(header, format);
    } else {
        core::err("WARNING: unknown point data format %d ... assuming format 0\n", header.point_data_format);
        header.point_data_format = 0;
        format = 0;
    }
    detail::checkScaleFactors(header, "will set them to 0.01.");
    detail::checkBoundingBox(header);
    if (header.point_data_format & 0x80) {
        core::err("ERROR: this version of the lasreader does not support compression\n");
        return false;
    }

    // Records are read at the header's length whenever it is at least the
    // nominal one, so that longer records stay in step.
    const int length = header.point_data_record_length;
    if (!known) {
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
    record_length_ =
        !known ? (length >= 12 ? length : 20) : std::max(length, format::nominalRecordLength(format));

    // Whatever lies between the header and the points is skipped unread.
    long skip = static_cast<long>(header.offset_to_point_data) - consumed;
    unsigned char scratch[4096];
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
        core::err("WARNING: end-of-file after %d of %d points\n", p_count, npoints);
        return false;
    }
    ++p_count;
    return true;
}

bool LASreader::read_point(double coordinates[3]) {
    if (!read_point()) return false;
    coordinates[0] = point.X * header.x_scale_factor + header.x_offset;
    coordinates[1] = point.Y * header.y_scale_factor + header.y_offset;
    coordinates[2] = point.Z * header.z_scale_factor + header.z_offset;
    return true;
}

int LASreader::read_raw_records(unsigned char* buffer, int max_records) {
    if (!point_reader_ || p_count >= npoints || max_records <= 0) return 0;
    const int want = std::min(max_records, npoints - p_count);
    const std::size_t bytes = static_cast<std::size_t>(want) * static_cast<std::size_t>(record_length_);
    const std::size_t got = std::fread(buffer, 1, bytes, file_);
    const int complete = static_cast<int>(got / static_cast<std::size_t>(record_length_));
    p_count += complete;
    if (complete < want) core::err("WARNING: end-of-file after %d of %d points\n", p_count, npoints);
    return complete;
}

void LASreader::close() {
    p_count = -1;
    file_ = nullptr;
    point_reader_.reset();
}

}  // namespace quillet::io
