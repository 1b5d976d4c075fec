#include "io/point_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/cancel.h"
#include "core/report.h"
#include "core/stamps.h"
#include "core/status.h"
#include "format/las_format.h"
#include "io/las_reader.h"
#include "platform/platform.h"

namespace quillet::io {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 18;
// Points a compressed file's arrays start with; they grow as points decode.
constexpr long kFirstCompressedPoints = 1L << 20;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Room for up to kChunkBytes of whole records, and for at least one.
std::unique_ptr<unsigned char[]> chunkBuffer(long records, std::size_t record_bytes, std::size_t& size) {
    const std::size_t fit = kChunkBytes / record_bytes;
    const std::size_t n =
        std::max<std::size_t>(1, std::min<std::size_t>(fit, static_cast<std::size_t>(records)));
    size = n * record_bytes;
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]);
}

// Resizes the three arrays to n; false after the console line naming the
// array that could not be had.
bool resizeAll(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, long n) {
    DoubleArray1Doffset* arrays[3] = {&x, &y, &z};
    const char* names[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        if (arrays[a]->getSize() == n) continue;
        if (!arrays[a]->resize(n)) {
            core::out("Failed to allocate memory for point cloud(%s-dim)\n", names[a]);
            return false;
        }
    }
    return true;
}

// How many records of `length` bytes fit into the file after `start`; the
// announced count when the size cannot be had.
long recordsInFile(const std::string& path, std::uint64_t start, std::uint64_t length, long announced) {
    const auto size = platform::fileSize(path);
    if (!size || length == 0) return announced;
    const std::uint64_t room = *size > start ? (*size - start) / length : 0;
    return static_cast<long>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(announced)));
}

// Header bounds of one axis and the points' extremes on it: the header's are
// kept when they hold every point, allowing half a scale step for producers
// that round their bounds.
void chooseBounds(double header_min, double header_max, double points_min, double points_max, double scale,
                  double& min_out, double& max_out) {
    const double slack = std::fabs(scale) * 0.5;
    if (points_min >= header_min - slack && points_max <= header_max + slack) {
        min_out = header_min;
        max_out = header_max;
    } else {
        min_out = points_min;
        max_out = points_max;
    }
}

// Scale factors that are finite non-zero numbers, as the file gives them (a
// zero one would make every coordinate its offset), and point data that
// starts within the file: otherwise the file is refused, naming the field.
bool headerIsUsable(const LASheader& h, const double (&fileScales)[3], const std::string& path) {
    const struct {
        const char* name;
        double value;
    } scales[] = {{"x_scale_factor", fileScales[0]},
                  {"y_scale_factor", fileScales[1]},
                  {"z_scale_factor", fileScales[2]}};
    for (const auto& s : scales) {
        if (!std::isfinite(s.value) || s.value == 0.0) {
            core::err("ERROR: %s of %s is %g, not a finite non-zero number\n", s.name, path.c_str(), s.value);
            return false;
        }
    }
    const std::optional<std::uint64_t> size = platform::fileSize(path);
    if (size && h.offset_to_point_data > *size) {
        core::err("ERROR: offset_to_point_data of %s is %u, beyond the end of the file (%llu bytes)\n",
                  path.c_str(), static_cast<unsigned>(h.offset_to_point_data),
                  static_cast<unsigned long long>(*size));
        return false;
    }
    return true;
}

}  // namespace

int readLasPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, double& min_x,
                      double& max_x, double& min_y, double& max_y, double& min_z, double& max_z,
                      const std::string& path) {
    File file(std::fopen(path.c_str(), "rb"));
    core::takeStamp();
    LASreader reader;
    if (!reader.open(file.get())) return core::code(core::Status::openLas);
    const LASheader& h = reader.header;
    if (!headerIsUsable(h, reader.file_scale_factors, path)) return core::code(core::Status::openLas);

    min_x = h.min_x;
    max_x = h.max_x;
    min_y = h.min_y;
    max_y = h.max_y;
    min_z = h.min_z;
    max_z = h.max_z;
    const int stride = reader.record_length();
    // A cut-off file cannot hold what its header announces: never allocate
    // more than it can hold.
    const std::uint64_t first = std::max<std::uint64_t>(h.offset_to_point_data, format::kHeaderBytes);
    // A compressed file holds as many points as decode from it: its arrays
    // grow with them, up to the announced count.
    const long capacity =
        reader.compressed() ? reader.npoints
                            : recordsInFile(path, first, static_cast<std::uint64_t>(stride), reader.npoints);
    long allocated = reader.compressed() ? std::min(capacity, kFirstCompressedPoints) : capacity;
    core::takeStamp();

    std::size_t buffer_bytes = 0;
    auto buffer = chunkBuffer(capacity, static_cast<std::size_t>(stride), buffer_bytes);
    if (!buffer) {
        core::out("Failed to allocate memory for point cloud(read buffer)\n");
        return core::code(core::Status::unknown);
    }
    if (!resizeAll(x, y, z, allocated)) return core::code(core::Status::unknown);
    core::takeStamp();

    // First pass: the raw integers go into the arrays' storage as they are,
    // so that the points' extremes are known before any float is formed.
    float* fx = x.data();
    float* fy = y.data();
    float* fz = z.data();
    std::int32_t lo_x = INT32_MAX, lo_y = INT32_MAX, lo_z = INT32_MAX;
    std::int32_t hi_x = INT32_MIN, hi_y = INT32_MIN, hi_z = INT32_MIN;
    const int per_chunk = static_cast<int>(buffer_bytes / static_cast<std::size_t>(stride));
    long count = 0;
    while (count < capacity) {
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        if (count == allocated) {
            allocated = std::min(capacity, allocated * 2);
            if (!resizeAll(x, y, z, allocated)) return core::code(core::Status::unknown);
            fx = x.data();
            fy = y.data();
            fz = z.data();
        }
        const int want = static_cast<int>(std::min<long>(per_chunk, allocated - count));
        const int got = reader.read_raw_records(buffer.get(), want);
        const unsigned char* r = buffer.get();
        float* px = fx + count;
        float* py = fy + count;
        float* pz = fz + count;
        for (int i = 0; i < got; ++i, r += stride) {
            const std::int32_t vx = format::load<std::int32_t>(r);
            const std::int32_t vy = format::load<std::int32_t>(r + 4);
            const std::int32_t vz = format::load<std::int32_t>(r + 8);
            lo_x = std::min(lo_x, vx);
            hi_x = std::max(hi_x, vx);
            lo_y = std::min(lo_y, vy);
            hi_y = std::max(hi_y, vy);
            lo_z = std::min(lo_z, vz);
            hi_z = std::max(hi_z, vz);
            std::memcpy(px + i, &vx, 4);
            std::memcpy(py + i, &vy, 4);
            std::memcpy(pz + i, &vz, 4);
        }
        count += got;
        if (got < want) break;
    }
    const std::int32_t lo[3] = {lo_x, lo_y, lo_z};
    const std::int32_t hi[3] = {hi_x, hi_y, hi_z};
    // A file shorter than announced: the reader's end-of-file warning says so.
    if (count == capacity && count < reader.npoints) (void)reader.read_raw_records(buffer.get(), 1);
    // Points that a damaged compressed file lost are a failure (the reader
    // has said which chunk), not a shorter cloud.
    if (reader.failed()) {
        reader.close();
        resizeAll(x, y, z, 0);
        return core::code(core::Status::openLas);
    }

    const double scale[3] = {h.x_scale_factor, h.y_scale_factor, h.z_scale_factor};
    const double shift[3] = {h.x_offset, h.y_offset, h.z_offset};
    if (count > 0) {
        double* mins[3] = {&min_x, &min_y, &min_z};
        double* maxs[3] = {&max_x, &max_y, &max_z};
        const double header_min[3] = {h.min_x, h.min_y, h.min_z};
        const double header_max[3] = {h.max_x, h.max_y, h.max_z};
        for (int a = 0; a < 3; ++a) {
            // X * scale + offset is monotone in X: the extremes come from the
            // extreme integers (in either order for a negative scale).
            const double c1 = lo[a] * scale[a] + shift[a];
            const double c2 = hi[a] * scale[a] + shift[a];
            chooseBounds(header_min[a], header_max[a], std::min(c1, c2), std::max(c1, c2), scale[a], *mins[a],
                         *maxs[a]);
        }
    }
    x.setOffset(min_x);
    y.setOffset(min_y);
    z.setOffset(0.0);

    // Second pass, in place: each integer becomes its coordinate relative to
    // the array's offset.
    float* data[3] = {fx, fy, fz};
    const double base[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    for (int a = 0; a < 3; ++a) {
        float* d = data[a];
        const double s = scale[a];
        const double o = shift[a];
        const double b = base[a];
        for (long i = 0; i < count; ++i) {
            std::int32_t v;
            std::memcpy(&v, d + i, 4);
            const double c = v * s + o;
            d[i] = static_cast<float>(c - b);
        }
    }

    reader.close();
    if (count < allocated && !resizeAll(x, y, z, count)) return core::code(core::Status::unknown);
    return core::code(core::Status::ok);
}

int readXyzBinaryPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                            double& min_x, double& max_x, double& min_y, double& max_y, double& min_z,
                            double& max_z, const std::string& path) {
    core::takeStamp();
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        core::out("%s failed to open\n", path.c_str());
        return core::code(core::Status::unknown);
    }
    unsigned char head[4];
    if (std::fread(head, 1, 4, file.get()) != 4) {
        core::out("%s holds no point count\n", path.c_str());
        return core::code(core::Status::unknown);
    }
    const std::int32_t announced = format::load<std::int32_t>(head);
    if (announced < 0) {
        core::out("%s announces %d points\n", path.c_str(), announced);
        return core::code(core::Status::unknown);
    }
    min_x = min_y = min_z = 1000000000.0;
    max_x = max_y = max_z = -1000000000.0;
    core::takeStamp();

    constexpr int kPointBytes = 24;
    const long capacity = recordsInFile(path, 4, kPointBytes, announced);
    std::size_t buffer_bytes = 0;
    auto buffer = chunkBuffer(capacity, kPointBytes, buffer_bytes);
    if (!buffer) {
        core::out("Failed to allocate memory for point cloud(read buffer)\n");
        return core::code(core::Status::unknown);
    }
    if (!resizeAll(x, y, z, capacity)) return core::code(core::Status::unknown);
    core::takeStamp();

    float* fx = x.data();
    float* fy = y.data();
    float* fz = z.data();
    const double ox = x.getOffset();
    const double oy = y.getOffset();
    const double oz = z.getOffset();
    const long per_chunk = static_cast<long>(buffer_bytes / kPointBytes);
    long count = 0;
    while (count < capacity) {
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        const long want = std::min(per_chunk, capacity - count);
        const std::size_t got_bytes =
            std::fread(buffer.get(), 1, static_cast<std::size_t>(want) * kPointBytes, file.get());
        const long got = static_cast<long>(got_bytes / kPointBytes);
        const unsigned char* p = buffer.get();
        for (long i = 0; i < got; ++i, p += kPointBytes) {
            // Stored order: x, z, y.
            const double a = format::load<double>(p);
            const double b = format::load<double>(p + 8);
            const double c = format::load<double>(p + 16);
            const long k = count + i;
            if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) {
                core::out("%s: point %ld has a coordinate that is not a finite number\n", path.c_str(), k);
                return core::code(core::Status::unknown);
            }
            fx[k] = static_cast<float>(a - ox);
            fz[k] = static_cast<float>(b - oz);
            fy[k] = static_cast<float>(c - oy);
            if (k == 0) {
                min_x = max_x = a;
                min_y = max_y = c;
                min_z = max_z = b;
                continue;
            }
            if (a < min_x) min_x = a;
            if (a > max_x) max_x = a;
            if (c < min_y) min_y = c;
            if (c > max_y) max_y = c;
            if (b < min_z) min_z = b;
            if (b > max_z) max_z = b;
        }
        count += got;
        if (got < want) break;
    }
    if (count < announced) {
        core::out("WARNING: end-of-file after %ld of %d points\n", count, announced);
        if (!resizeAll(x, y, z, count)) return core::code(core::Status::unknown);
    }
    core::takeStamp();
    return core::code(core::Status::ok);
}

}  // namespace quillet::io
