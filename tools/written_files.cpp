/*
 * Reads a written cloud back as double coordinates and works out how far an output may lie from
 * the original. readWrittenCloud loads the whole file, tells the format from its bytes and hands
 * over to one of three readers, which append to the same WrittenCloud; after a failure that cloud
 * may be partly filled. outputBound joins the resolution, the step of the output format and the
 * float rounding of the grid, and leaves the final formula to the io function.
 */
#include "written_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "format/bytes.h"
#include "io/las_reader.h"

namespace quillet::tool {

namespace {

// Checks no bounds: the caller must know that the bytes are there, as the size tests in
// readWrittenCloud and the fixed read in lasHeaderScale ensure.
template <typename T>
T load(const std::vector<char>& bytes, std::size_t at) {
    return format::load<T>(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

bool readAll(const std::string& path, std::vector<char>& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

// Every record of a written LAS (or LAZ) file, read with the library's LAS
// reader and turned into coordinates at the header's scale and offset.
bool readLas(const std::string& path, WrittenCloud& c, std::string& error) {
    // Declared before the reader so that it is closed after the reader is gone. unique_ptr skips
    // its deleter on null, so a failed fopen never reaches fclose.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    io::LASreader reader;
    if (!file || !reader.open(file.get())) {
        error = "not a LAS file the reader takes";
        return false;
    }
    const io::LASheader& h = reader.header;
    c.lasScale = {h.x_scale_factor, h.y_scale_factor, h.z_scale_factor};
    c.lasOffset = {h.x_offset, h.y_offset, h.z_offset};
    // A negative count would turn into an enormous size_t and make the reserves throw, hence the
    // floor of 0.
    const auto count = static_cast<std::size_t>(std::max(reader.npoints, 0));
    c.points.x.reserve(count);
    c.points.y.reserve(count);
    c.points.z.reserve(count);
    const int length = reader.record_length();
    constexpr int kChunk = 65536;
    std::vector<unsigned char> records(static_cast<std::size_t>(kChunk) * static_cast<std::size_t>(length));
    for (;;) {
        const int got = reader.read_raw_records(records.data(), kChunk);
        for (int i = 0; i < got; ++i) {
            const unsigned char* r =
                records.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(length);
            double v[3];
            // The first three 32-bit integers of a LAS record are X, Y and Z. With scale 0.01 and
            // offset 500000, a stored 12345 becomes 500123.45.
            for (std::size_t a = 0; a < 3; ++a)
                v[a] = static_cast<double>(format::load<std::int32_t>(r + 4 * a)) * c.lasScale[a] +
                       c.lasOffset[a];
            c.points.add(v[0], v[1], v[2]);
        }
        // Tested after the records are used, since the short read that ends the loop may still
        // have brought some.
        if (got < kChunk) break;
    }
    if (reader.failed() || c.points.size() < count) {
        error = fmt::format("LAS file holds fewer than its {} point records", count);
        return false;
    }
    return true;
}

void readXyzBinary(const std::vector<char>& b, WrittenCloud& c) {
    const auto n = static_cast<std::size_t>(load<std::int32_t>(b, 0));
    c.points.x.reserve(n);
    c.points.y.reserve(n);
    c.points.z.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Point 2 starts at byte 4 + 48 = 52. The caller has already matched the file size to n,
        // so the loads stay inside the buffer.
        const std::size_t at = 4 + 24 * i;
        c.points.add(load<double>(b, at), load<double>(b, at + 8), load<double>(b, at + 16));
    }
}

bool readXyzText(std::vector<char>& b, WrittenCloud& c, std::string& error) {
    // The added zero byte stops strtod and the blank-skipping loops at the end of the data; end
    // points at that byte, not past it.
    b.push_back('\0');
    const char* p = b.data();
    const char* end = b.data() + b.size() - 1;
    std::int64_t line = 0;
    while (p < end) {
        ++line;
        double v[3];
        for (double& value : v) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            char* stop = nullptr;
            value = std::strtod(start, &stop);
            if (stop == start) {
                error = fmt::format("line {} does not hold three numbers", line);
                return false;
            }
            // Counts the characters after the dot and keeps the largest count in the file: 12.345
            // gives 3, a number without a dot changes nothing.
            if (const char* dot =
                    static_cast<const char*>(std::memchr(start, '.', static_cast<std::size_t>(stop - start))))
                c.asciiDecimals = std::max(c.asciiDecimals, static_cast<int>(stop - dot - 1));
            p = stop;
        }
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        if (*p == '\n') {
            ++p;
        } else if (p < end) {
            error = fmt::format("line {} holds more than three numbers", line);
            return false;
        }
        c.points.add(v[0], v[1], v[2]);
    }
    return true;
}

}  // namespace

WrittenStep writtenStep(double resolution) { return io::outputStep(resolution); }

double floatRoundingAt(double m, double offset) {
    m = std::fabs(m);
    // A float has 24 significant bits, so its spacing at m is 2^(ilogb(m) - 23): for m = 1000,
    // ilogb is 9 and the spacing 2^-14, about 0.00006. Zero and non-finite values are kept from
    // ilogb, which has no usable exponent for them.
    const double floats = m > 0.0 && std::isfinite(m) ? std::ldexp(1.0, std::ilogb(m) - 23) : 0.0;
    return floats + std::ldexp(std::fabs(offset) + m, -50);
}

double gridFloatRounding(const GridDescriptor& g) {
    const double v = g.voxelSize;
    // x and y are held relative to the grid's minimum, so their largest magnitude is the extent:
    // 1000 wide with voxels of 2 gives 1003. z has no offset, so its larger absolute bound counts
    // instead.
    const double mx = (g.xMax - g.xMin) + 1.5 * v;
    const double my = (g.yMax - g.yMin) + 1.5 * v;
    const double mz = std::max(std::fabs(g.zMin), std::fabs(g.zMax)) + 1.5 * v;
    return std::max({floatRoundingAt(mx, g.xMin), floatRoundingAt(my, g.yMin), floatRoundingAt(mz, 0.0)});
}

double statedBound(double resolution, double step, double rounding) {
    return io::statedBound(resolution, step, rounding);
}

double outputBound(const GridDescriptor& grid, CloudFile kind, double lasScale) {
    // A voxel is three resolutions wide: voxelSize 0.3 gives r = 0.1. The step stays 0 for XYZ
    // binary, which stores unrounded doubles.
    const double r = grid.voxelSize / 3.0;
    double step = 0.0;
    if (kind == CloudFile::Las) step = lasScale > 0.0 ? lasScale : writtenStep(r).scale;
    if (kind == CloudFile::XyzText) step = writtenStep(r).scale;
    return statedBound(r, step, gridFloatRounding(grid));
}

double lasHeaderScale(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b(155, 0);
    if (!in.read(b.data(), 155) || std::memcmp(b.data(), "LASF", 4) != 0) return 0.0;
    // The scale factors are doubles at bytes 131, 139 and 147 of the LAS header, so 147 + 8 = 155
    // bytes are enough.
    return std::max({load<double>(b, 131), load<double>(b, 139), load<double>(b, 147)});
}

bool looksLikeArchive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char b[4] = {0, 0, 0, 0};
    return in.read(b, 4) && std::memcmp(b, "PK\x03\x04", 4) == 0;
}

bool readWrittenCloud(const std::string& path, WrittenCloud& c, std::string& error) {
    c = WrittenCloud{};
    std::vector<char> bytes;
    if (!readAll(path, bytes, error)) return false;
    // Has to come before the count test, because these four letters would also load as a positive
    // int32.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "LASF", 4) == 0) {
        c.kind = CloudFile::Las;
        return readLas(path, c, error);
    }
    if (bytes.size() >= 4) {
        const std::int32_t n = load<std::int32_t>(bytes, 0);
        // The size must match exactly: n = 2 needs 52 bytes. The product is taken in 64 bits so
        // that a large n cannot wrap. What fails here is read as text, and an empty file then
        // succeeds with no points.
        if (n >= 0 && bytes.size() == 4 + 24 * static_cast<std::uint64_t>(n)) {
            c.kind = CloudFile::XyzBinary;
            readXyzBinary(bytes, c);
            return true;
        }
    }
    c.kind = CloudFile::XyzText;
    return readXyzText(bytes, c, error);
}

}  // namespace quillet::tool
