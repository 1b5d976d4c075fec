#include "io/output_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/report.h"
#include "format/las_format.h"
#include "io/las_writer.h"

namespace quillet::io {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
constexpr const char* kGeneratingSoftware = "Quillet Systems, Corvane - Point Cloud Compressor";

// The points the arrays can supply: count, limited to [0, smallest size].
int usableCount(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                int count) {
    const long size = std::min({x.getSize(), y.getSize(), z.getSize()});
    return static_cast<int>(std::clamp<long>(count, 0, size));
}

// Closes the stream; false when it or anything written before failed.
bool finish(FILE* file) {
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    return (std::fclose(file) == 0) && !failed;
}

// Buffered output of whole chunks; remembers the first failed write.
class ChunkWriter {
public:
    explicit ChunkWriter(FILE* file) : file_(file), buffer_(new (std::nothrow) unsigned char[kChunkBytes]) {
        ok_ = buffer_ != nullptr;
    }
    // Room for n more bytes (n <= kChunkBytes), flushing first when needed.
    unsigned char* reserve(std::size_t n) {
        if (used_ + n > kChunkBytes) flush();
        unsigned char* at = buffer_.get() + used_;
        used_ += n;
        return at;
    }
    void flush() {
        if (used_ > 0 && ok_ && std::fwrite(buffer_.get(), 1, used_, file_) != used_) ok_ = false;
        used_ = 0;
    }
    bool ok() const { return ok_; }
    bool ready() const { return buffer_ != nullptr; }

private:
    FILE* file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// Truncation toward zero into int32, saturating outside its range (0 for NaN).
std::int32_t truncateToInt32(double v) {
    if (!(v == v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// True when coordinate / 0.01, truncated, fits into int32 over [lo, hi].
bool fitsInt32AtCentimetres(double lo, double hi) {
    const double a = lo / 0.01;
    const double b = hi / 0.01;
    return a > -2147483649.0 && b < 2147483648.0;
}

}  // namespace

void computePointCloudBounds(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, double& min_x, double& max_x,
                             double& min_y, double& max_y, double& min_z, double& max_z) {
    const DoubleArray1Doffset* arrays[3] = {&x, &y, &z};
    double* mins[3] = {&min_x, &min_y, &min_z};
    double* maxs[3] = {&max_x, &max_y, &max_z};
    for (int a = 0; a < 3; ++a) {
        const DoubleArray1Doffset& arr = *arrays[a];
        const double o = arr.getOffset();
        if (arr.getSize() == 0) {
            *mins[a] = *maxs[a] = o;
            continue;
        }
        // Element plus offset rises with the element, so the extremes of the
        // floats give the extremes of the coordinates. Four running extremes
        // (each replaced only by a strictly smaller or larger value, like one
        // would be) keep the loop short.
        const float* d = arr.data();
        const long n = std::min<long>(count, arr.getSize());
        float lo[4] = {d[0], d[0], d[0], d[0]};
        float hi[4] = {d[0], d[0], d[0], d[0]};
        long i = 1;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const float v = d[i + k];
                lo[k] = v < lo[k] ? v : lo[k];
                hi[k] = v > hi[k] ? v : hi[k];
            }
        }
        for (; i < n; ++i) {
            lo[0] = d[i] < lo[0] ? d[i] : lo[0];
            hi[0] = d[i] > hi[0] ? d[i] : hi[0];
        }
        for (int k = 1; k < 4; ++k) {
            lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
            hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
        }
        *mins[a] = static_cast<double>(lo[0]) + o;
        *maxs[a] = static_cast<double>(hi[0]) + o;
    }
}

int writeLasPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                       const DoubleArray1Doffset& z, int count, const std::string& path) {
    const int n = usableCount(x, y, z, count);
    LASheader header{};
    std::memcpy(header.file_signature, "LASF", 4);
    header.version_major = 1;
    header.version_minor = 2;
    setGeneratingSoftware(header, kGeneratingSoftware);
    header.header_size = 227;
    header.offset_to_point_data = 227;
    header.point_data_format = 0;
    header.point_data_record_length = 20;
    header.number_of_point_records = static_cast<std::uint32_t>(n);
    header.x_scale_factor = header.y_scale_factor = header.z_scale_factor = 0.01;
    computePointCloudBounds(x, y, z, n, header.min_x, header.max_x, header.min_y, header.max_y, header.min_z,
                            header.max_z);
    // X, Y, Z are centimetres from offset 0 while they fit into int32; an axis
    // where they would not gets the whole-number floor of its minimum as
    // offset, so that no value wraps.
    double* offsets[3] = {&header.x_offset, &header.y_offset, &header.z_offset};
    const double lows[3] = {header.min_x, header.min_y, header.min_z};
    const double highs[3] = {header.max_x, header.max_y, header.max_z};
    for (int a = 0; a < 3; ++a) {
        if (!fitsInt32AtCentimetres(lows[a], highs[a]) && std::isfinite(lows[a]))
            *offsets[a] = std::floor(lows[a]);
    }

    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return 1;
    }
    LASwriter writer;
    if (!writer.open(file, &header)) {
        core::err("ERROR: could not open laswriter\n");
        std::fclose(file);
        return 1;
    }

    constexpr std::size_t kRecord = 20;
    constexpr int kPerChunk = static_cast<int>(kChunkBytes / kRecord);
    const std::size_t chunk = static_cast<std::size_t>(std::clamp(n, 1, kPerChunk)) * kRecord;
    std::unique_ptr<unsigned char[]> records(new (std::nothrow) unsigned char[chunk]);
    const DoubleArray1Doffset* arrays[3] = {&x, &y, &z};
    bool ok = records != nullptr;
    for (int start = 0; ok && start < n; start += kPerChunk) {
        const int m = std::min(kPerChunk, n - start);
        std::memset(records.get(), 0, static_cast<std::size_t>(m) * kRecord);
        for (int a = 0; a < 3; ++a) {
            const float* d = arrays[a]->data() + start;
            const double o = arrays[a]->getOffset();
            const double shift = *offsets[a];
            unsigned char* r = records.get() + 4 * a;
            for (int i = 0; i < m; ++i, r += kRecord) {
                const double c = static_cast<double>(d[i]) + o;
                format::store(r, truncateToInt32((c - shift) / 0.01));
            }
        }
        ok = writer.write_raw_records(records.get(), m);
    }
    writer.close();
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return 1;
    }
    return 0;
}

bool writeXyzBinaryPointCloud(const std::string& path, const DoubleArray1Doffset& x,
                              const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count) {
    const int n = usableCount(x, y, z, count);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    ChunkWriter out(file);
    bool ok = out.ready();
    if (ok) {
        format::store(out.reserve(4), static_cast<std::int32_t>(n));
        const float* d[3] = {x.data(), y.data(), z.data()};
        const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
        for (int i = 0; i < n; ++i) {
            unsigned char* p = out.reserve(24);
            for (int a = 0; a < 3; ++a) format::store(p + 8 * a, static_cast<double>(d[a][i]) + o[a]);
        }
        out.flush();
        ok = out.ok();
    }
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return false;
    }
    return true;
}

int formatXyzNumber(double value, char* out) {
    char text[32];
    int len = std::snprintf(text, sizeof text, "%g", value);
    if (len < 0 || len >= static_cast<int>(sizeof text)) len = 0;
    // Exponents have at least three digits ("1.23457e+006").
    const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<std::size_t>(len)));
    if (e != nullptr) {
        const int sign = static_cast<int>(e - text) + 1;
        const int digits = len - sign - 1;
        if (digits > 0 && digits < 3) {
            const int pad = 3 - digits;
            std::memcpy(out, text, static_cast<std::size_t>(sign + 1));
            std::memset(out + sign + 1, '0', static_cast<std::size_t>(pad));
            std::memcpy(out + sign + 1 + pad, text + sign + 1, static_cast<std::size_t>(digits));
            out[len + pad] = '\0';
            return len + pad;
        }
    }
    std::memcpy(out, text, static_cast<std::size_t>(len));
    out[len] = '\0';
    return len;
}

bool writeXyzAsciiPointCloud(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y,
                             const DoubleArray1Doffset& z, int count, const std::string& path) {
    const int n = usableCount(x, y, z, count);
    // Binary mode: the lines carry their own CR LF on every platform.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    ChunkWriter out(file);
    bool ok = out.ready();
    if (ok) {
        const float* d[3] = {x.data(), y.data(), z.data()};
        const double o[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
        char line[3 * 32 + 8];
        for (int i = 0; i < n; ++i) {
            int len = 0;
            for (int a = 0; a < 3; ++a) {
                if (a > 0) {
                    line[len++] = ' ';
                    line[len++] = ' ';
                }
                len += formatXyzNumber(static_cast<double>(d[a][i]) + o[a], line + len);
            }
            line[len++] = '\r';
            line[len++] = '\n';
            std::memcpy(out.reserve(static_cast<std::size_t>(len)), line, static_cast<std::size_t>(len));
        }
        out.flush();
        ok = out.ok();
    }
    const bool closed = finish(file);
    if (!ok || !closed) {
        core::out("%s failed to write\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace quillet::io
