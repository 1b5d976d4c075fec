#include "io/point_cloud.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <unistd.h>

#include "core/cancel.h"
#include "core/parallel.h"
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

// A point of an XYZ binary file: three float64.
constexpr int kXyzPointBytes = 24;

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

// Records at least this many are read in pieces on the pool.
constexpr long kParallelRecords = 1L << 19;
// Records of one piece of a parallel read (about 4 MiB of a 28-byte format).
constexpr long kPieceRecords = 1L << 17;

// The integer extremes of the coordinates of a run of records.
struct RawExtremes {
    std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    std::int32_t hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    void add(const RawExtremes& o) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], o.lo[a]);
            hi[a] = std::max(hi[a], o.hi[a]);
        }
    }
};

// Copies the raw integers of n records at r into the arrays' storage from
// index at, and widens e by them.
void takeRawRecords(const unsigned char* r, long n, int stride, float* fx, float* fy, float* fz, long at,
                    RawExtremes& e) {
    std::int32_t lo_x = e.lo[0], lo_y = e.lo[1], lo_z = e.lo[2];
    std::int32_t hi_x = e.hi[0], hi_y = e.hi[1], hi_z = e.hi[2];
    float* px = fx + at;
    float* py = fy + at;
    float* pz = fz + at;
    for (long i = 0; i < n; ++i, r += stride) {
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
    e.lo[0] = lo_x;
    e.lo[1] = lo_y;
    e.lo[2] = lo_z;
    e.hi[0] = hi_x;
    e.hi[1] = hi_y;
    e.hi[2] = hi_z;
}

// Reads the capacity records from byte start of fd in pieces on the pool,
// each with positioned reads into a buffer of its own, into the arrays'
// storage. Gives the records read: all of them, or those before the first
// that could not be read (the extremes are then of those only); -1 on a
// cancel request or when no buffer could be had.
long readRawRecordsInPieces(int fd, std::uint64_t start, int stride, long capacity, float* fx, float* fy,
                            float* fz, RawExtremes& extremes) {
    const long pieces = (capacity + kPieceRecords - 1) / kPieceRecords;
    std::vector<long> got(static_cast<std::size_t>(pieces), 0);
    std::vector<RawExtremes> found(static_cast<std::size_t>(pieces));
    std::vector<char> broken(static_cast<std::size_t>(pieces), 0);
    const std::size_t chunks = std::min<std::size_t>(static_cast<std::size_t>(pieces), core::workerCount());
    core::forChunks(static_cast<std::size_t>(pieces), chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
        std::size_t bufferBytes = 0;
        const auto buffer = chunkBuffer(kPieceRecords, static_cast<std::size_t>(stride), bufferBytes);
        const long perRead = static_cast<long>(bufferBytes / static_cast<std::size_t>(stride));
        for (std::size_t p = begin; p < end; ++p) {
            if (!buffer || core::cancelRequested()) {
                broken[p] = 1;
                continue;
            }
            const long first = static_cast<long>(p) * kPieceRecords;
            const long last = std::min(capacity, first + kPieceRecords);
            long at = first;
            while (at < last) {
                const long want = std::min(perRead, last - at);
                const std::size_t bytes = static_cast<std::size_t>(want) * static_cast<std::size_t>(stride);
                std::size_t have = 0;
                while (have < bytes) {
                    const ssize_t n = ::pread(fd, buffer.get() + have, bytes - have,
                                              static_cast<off_t>(start + static_cast<std::uint64_t>(at) *
                                                                             static_cast<std::uint64_t>(stride) +
                                                                 have));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    have += static_cast<std::size_t>(n);
                }
                const long complete = static_cast<long>(have / static_cast<std::size_t>(stride));
                takeRawRecords(buffer.get(), complete, stride, fx, fy, fz, at, found[p]);
                at += complete;
                if (complete < want) break;
            }
            got[p] = at - first;
        }
    });
    if (core::cancelRequested()) return -1;
    long count = 0;
    for (long p = 0; p < pieces; ++p) {
        const auto i = static_cast<std::size_t>(p);
        if (broken[i]) return -1;
        const long length = std::min(capacity, (p + 1) * kPieceRecords) - p * kPieceRecords;
        extremes.add(found[i]);
        count += got[i];
        if (got[i] < length) break;  // later pieces lie past a record that could not be read
    }
    return count;
}

}  // namespace

int readLasPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z, double& min_x,
                      double& max_x, double& min_y, double& max_y, double& min_z, double& max_z,
                      const std::string& path) {
    if (platform::isDeviceOrPipe(path)) {
        core::err("ERROR: %s is a pipe or a device, not a file\n", path.c_str());
        return core::code(core::Status::openLas);
    }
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
    RawExtremes extremes;
    const int per_chunk = static_cast<int>(buffer_bytes / static_cast<std::size_t>(stride));
    long count = 0;
    // A large uncompressed file is read in pieces at once: positioned reads
    // from where the records start, which the stream is then moved past.
    const long at = std::ftell(file.get());
    if (!reader.compressed() && capacity >= kParallelRecords && core::workerCount() > 1 && at >= 0 &&
        static_cast<std::uint64_t>(at) == first) {
        count = readRawRecordsInPieces(::fileno(file.get()), first, stride, capacity, fx, fy, fz, extremes);
        if (count < 0) {
            if (core::cancelRequested()) return core::code(core::Status::cancelled);
            core::out("Failed to allocate memory for point cloud(read buffer)\n");
            return core::code(core::Status::unknown);
        }
        reader.p_count = static_cast<std::int32_t>(count);
        if (std::fseek(file.get(), static_cast<long>(first + static_cast<std::uint64_t>(count) *
                                                                 static_cast<std::uint64_t>(stride)),
                       SEEK_SET) != 0)
            return core::code(core::Status::openLas);
        // Past a record that could not be read, the stream goes on as below
        // (and says where it ended).
    }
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
        takeRawRecords(buffer.get(), got, stride, fx, fy, fz, count, extremes);
        count += got;
        if (got < want) break;
    }
    const std::int32_t* lo = extremes.lo;
    const std::int32_t* hi = extremes.hi;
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
    // Each element on its own, so any cut into chunks gives the same floats.
    float* data[3] = {fx, fy, fz};
    const double base[3] = {x.getOffset(), y.getOffset(), z.getOffset()};
    const auto convert = [&](std::size_t, std::size_t from, std::size_t to) {
        for (int a = 0; a < 3; ++a) {
            float* d = data[a];
            const double s = scale[a];
            const double o = shift[a];
            const double b = base[a];
            for (std::size_t i = from; i < to; ++i) {
                std::int32_t v;
                std::memcpy(&v, d + i, 4);
                const double c = v * s + o;
                d[i] = static_cast<float>(c - b);
            }
        }
    };
    const std::size_t points = static_cast<std::size_t>(std::max<long>(count, 0));
    core::forChunks(points, core::chunkCount(points, std::size_t{1} << 18), convert);

    reader.close();
    if (count < allocated && !resizeAll(x, y, z, count)) return core::code(core::Status::unknown);
    return core::code(core::Status::ok);
}

int readXyzBinaryPointCloud(DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z,
                            double& min_x, double& max_x, double& min_y, double& max_y, double& min_z,
                            double& max_z, const std::string& path) {
    core::takeStamp();
    // Opening a pipe would wait for a writer, and a device has no end.
    if (platform::isDeviceOrPipe(path)) {
        core::out("%s is a pipe or a device, not a file\n", path.c_str());
        return core::code(core::Status::unknown);
    }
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

    const long capacity = recordsInFile(path, 4, kXyzPointBytes, announced);
    std::size_t buffer_bytes = 0;
    auto buffer = chunkBuffer(capacity, kXyzPointBytes, buffer_bytes);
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
    const long per_chunk = static_cast<long>(buffer_bytes / kXyzPointBytes);
    long count = 0;
    while (count < capacity) {
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
        const long want = std::min(per_chunk, capacity - count);
        const std::size_t got_bytes =
            std::fread(buffer.get(), 1, static_cast<std::size_t>(want) * kXyzPointBytes, file.get());
        const long got = static_cast<long>(got_bytes / kXyzPointBytes);
        const unsigned char* p = buffer.get();
        for (long i = 0; i < got; ++i, p += kXyzPointBytes) {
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

std::optional<XyzPointCounts> xyzPointCounts(const std::string& path) {
    if (platform::isDeviceOrPipe(path)) return std::nullopt;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char head[4];
    if (!file || std::fread(head, 1, sizeof head, file.get()) != sizeof head) return std::nullopt;
    const auto size = platform::fileSize(path);
    if (!size) return std::nullopt;
    return XyzPointCounts{
        format::load<std::int32_t>(head),
        static_cast<std::int64_t>((*size - 4) / static_cast<std::uint64_t>(kXyzPointBytes))};
}

}  // namespace quillet::io
