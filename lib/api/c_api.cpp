// The plain C interface (api/quillet.h), on the same pipelines as the QZ_
// exports. Each call runs inside a core::CallScope built from its options, so
// that its messages, progress and cancel belong to it alone and calls on
// several threads at once never meet in the process-wide slots.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/archive_extras.h"
#include "api/attributes_run.h"
#include "api/block_coding.h"
#include "api/exports.h"
#include "api/guard.h"
#include "api/messages.h"
#include "api/quillet.h"
#include "api/unpacking.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/status.h"
#include "format/names.h"
#include "io/degrees_check.h"
#include "io/las_reader.h"
#include "io/point_cloud.h"
#include "platform/platform.h"

// Holds one flag that runCall lends by address to the call's sinks, so the object has to outlive
// each call it was passed to. Nothing here sets the flag back to false: once requested, a later
// call given the same object ends at once with QUILLET_ERR_CANCELLED.
struct quillet_cancel {
    std::atomic<bool> requested{false};
};

// The arrays and the count are separate facts: the arrays are sized from the archive's grid before
// decoding, and count grows as blocks are appended. Readers therefore loop to count and not to
// getSize().
struct quillet_cloud {
    DoubleArray1Doffset x, y, z;
    int count = 0;
};

namespace quillet::api {

namespace {

// Clouds are indexed with int throughout, so a larger count has to be refused before any narrowing
// cast.
constexpr std::int64_t kMaxPoints = std::numeric_limits<std::int32_t>::max();

// The braces zero the fields not set below: no sinks, no cancel object, threads 0, no kept
// attributes, and no acceptance of cut-short input. Both a null options pointer and
// quillet_options_init get their values from here.
quillet_options defaultOptions() {
    quillet_options o{};
    o.resolution = 1.0;
    o.input_type = QUILLET_INPUT_DETECT;
    o.output_type = QUILLET_OUTPUT_LAS;
    o.keep_crs = 1;
    o.reproducible = 1;
    return o;
}

// A status code of the pipelines as a quillet_status.
quillet_status toStatus(int code) {
    // The codes listed first have the same number in both sets and pass through by cast. A bad
    // file base is folded into the header error.
    switch (code) {
        case QZ_OK:
        case QZ_ERR_UNKNOWN:
        case QZ_ERR_NO_FILE:
        case QZ_ERR_NO_INPUT:
        case QZ_ERR_NO_MEMORY:
        case QZ_ERR_INPUT_TYPE:
        case QZ_ERR_CREATE_Q3D:
        case QZ_ERR_OPEN_Q3D:
        case QZ_ERR_Q3D_HEADER:
        case QZ_ERR_Q3D_VERSION:
        case QZ_ERR_OPEN_LAS:
            return static_cast<quillet_status>(code);
        case QZ_ERR_FILE_BASE:
            return QUILLET_ERR_Q3D_HEADER;
        case core::code(core::Status::cancelled):
            return QUILLET_ERR_CANCELLED;
        default:
            // The interface's own codes, which work such as compressPoints returns as plain ints,
            // arrive here and keep their value. The test takes them as one run ending at
            // QUILLET_ERR_CUT_SHORT, so a code added after that one would come out as
            // QUILLET_ERR_UNKNOWN unless this line moves with it.
            return code >= QUILLET_ERR_INVALID_ARGUMENT && code <= QUILLET_ERR_CUT_SHORT
                       ? static_cast<quillet_status>(code)
                       : QUILLET_ERR_UNKNOWN;
    }
}

// Runs work (giving a status code) for one call: its options' sinks take the
// place of the process-wide slots on this thread for the call's duration.
template <class Work>
quillet_status runCall(const quillet_options* options, Work&& work) noexcept {
    // The struct is copied once, so changes the caller makes to it during the call have no effect.
    // What its pointers refer to, the user data and the cancel object, is still the caller's and
    // must stay alive.
    const quillet_options o = options != nullptr ? *options : defaultOptions();
    core::CallSinks sinks;
    sinks.message = o.message;
    sinks.progress = o.progress;
    sinks.user = o.user;
    sinks.stop = o.cancel != nullptr ? &o.cancel->requested : nullptr;
    sinks.diagnostics = true;
    const core::CallScope scope(sinks);
    // Tested once the scope has put this call's stop flag in place and before any work, so a call
    // cancelled beforehand opens no file.
    if (core::cancelRequested()) return QUILLET_ERR_CANCELLED;
    // Must come before the cast below, which would turn -1 into 4294967295 workers.
    if (o.threads < 0) return QUILLET_ERR_INVALID_ARGUMENT;
    const core::WorkerLimit limit(static_cast<unsigned>(o.threads));
    // This function is noexcept, so an exception that got past this point would end the process;
    // the work therefore runs inside guarded and comes back as a code.
    const int code = guarded([&]() -> int { return work(o); });
    // The exports report a stopped run as unknown after "Cancelled": a call
    // that was asked to stop and did not succeed was cancelled.
    if (code != QZ_OK && core::cancelRequested()) return QUILLET_ERR_CANCELLED;
    return toStatus(code);
}

// Gives the input type to load, or -1 for a requested value that is none of the known ones, which
// callers turn into QUILLET_ERR_INVALID_ARGUMENT. An explicit type is taken without looking at the
// file; detection tries the signature first and the file name second.
int inputTypeOf(const char* path, int requested) {
    if (requested == QUILLET_INPUT_LAS || requested == QUILLET_INPUT_XYZ_BINARY) return requested;
    if (requested != QUILLET_INPUT_DETECT) return -1;
    // Asked before fopen, since opening a named pipe for reading can block until a writer appears,
    // and bytes read from it would be lost to the loader.
    if (platform::isDeviceOrPipe(path)) return QUILLET_INPUT_LAS;  // the loader refuses it
    char signature[4] = {};
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return QUILLET_INPUT_LAS;  // the loader reports the missing file
    const std::size_t n = std::fread(signature, 1, sizeof signature, f);
    std::fclose(f);
    if (n == 4 && std::memcmp(signature, "LASF", 4) == 0) return QUILLET_INPUT_LAS;
    // A LAS file by its name whose signature is damaged: the LAS reader says so.
    std::string extension(path);
    // A dot followed by a slash belongs to a folder name and gives no extension: in
    // "/data.v2/scan" the last dot is at 5 and a slash follows at 8, so the extension is empty and
    // the file is taken as XYZ binary.
    const std::size_t dot = extension.rfind('.');
    extension = dot == std::string::npos || extension.find('/', dot) != std::string::npos
                    ? std::string()
                    : extension.substr(dot);
    // The cast to unsigned char is required: tolower is undefined for negative values, which plain
    // char can give for non-ASCII bytes. With it, ".LAZ" and ".laz" are the same.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".las" || extension == ".laz" ? QUILLET_INPUT_LAS : QUILLET_INPUT_XYZ_BINARY;
}

// The points a LAS or XYZ binary file announces and holds as the loader
// reads them; nullopt when that is not known (no such file, LAZ).
struct HeldPoints {
    std::int64_t announced = 0;
    std::int64_t held = 0;
};
// A negative held count from the LAS reader means unknown and becomes nullopt, so that the
// caller's comparison held < announced doesn't mistake it for a cut-short file.
std::optional<HeldPoints> heldPoints(const char* path, int type) {
    if (type == QUILLET_INPUT_LAS) {
        const std::optional<io::LasRecordCounts> counts = io::lasRecordCounts(path);
        if (!counts || counts->held < 0) return std::nullopt;
        // The announced count is unsigned 64-bit and comes from the file. Without the clamp, a
        // value above INT64_MAX would turn negative in the cast and the file would look complete.
        return HeldPoints{static_cast<std::int64_t>(std::min<std::uint64_t>(counts->announced, INT64_MAX)),
                          counts->held};
    }
    const std::optional<io::XyzPointCounts> counts = io::xyzPointCounts(path);
    if (!counts) return std::nullopt;
    return HeldPoints{counts->announced, counts->held};
}

// Infinity passes r > 0.0, hence the separate finiteness test; NaN fails both.
bool isValidResolution(double r) { return std::isfinite(r) && r > 0.0; }

// The coding a call's options ask for; false for an unknown one.
bool codingOf(const quillet_options& o, format::BlockCoding& coding) {
    // On an unknown value the caller's coding is left as it was, and the false result has to be
    // checked.
    if (o.coding == QUILLET_CODING_DEFAULT) {
        coding = format::BlockCoding::runLength;
    } else if (o.coding == QUILLET_CODING_DENSE) {
        coding = format::BlockCoding::dense;
    } else {
        return false;
    }
    return true;
}

// Point i of a caller's cloud, whatever its layout.
struct Coordinates {
    // Borrowed pointers to the caller's memory, one per axis. The stride counts elements, not
    // bytes: for interleaved doubles the bases are xyz, xyz + 1 and xyz + 2 with stride 3, so y of
    // point 2 is xyz[1 + 2 * 3], that is xyz[7].
    const void* x;
    const void* y;
    const void* z;
    bool single;  // floats, else doubles
    std::size_t stride;

    double at(const void* base, std::int64_t i) const {
        const std::size_t k = static_cast<std::size_t>(i) * stride;
        return single ? static_cast<double>(static_cast<const float*>(base)[k])
                      : static_cast<const double*>(base)[k];
    }
};

// Copies the caller's points into the pipeline's arrays (offsets at the
// minima) and compresses them. Bounds are the points' own: an axis whose
// whole-number bounds would have no extent gets one unit, so that every point
// lies inside a tile of the grid.
int compressPoints(const Coordinates& c, std::int64_t count, const char* output, const quillet_options& o) {
    // Null coordinate pointers are accepted for an empty cloud, because no element is then read.
    if (output == nullptr || count < 0 || (count > 0 && (c.x == nullptr || c.y == nullptr || c.z == nullptr)))
        return QUILLET_ERR_INVALID_ARGUMENT;
    format::BlockCoding coding = format::BlockCoding::runLength;
    if (!isValidResolution(o.resolution)) {
        core::messagef("Resolution must be a positive number (got %g)\r\n", o.resolution);
        return QUILLET_ERR_INVALID_ARGUMENT;
    }
    if (!codingOf(o, coding)) return QUILLET_ERR_INVALID_ARGUMENT;
    // Refused before the points are scanned, and before the casts to long below, which is 32 bits
    // wide on some platforms.
    if (count > kMaxPoints) return QUILLET_ERR_TOO_MANY_POINTS;
    const void* axes[3] = {c.x, c.y, c.z};
    // The zeros serve as the bounds of an empty cloud, where the loop below doesn't run; the
    // widening step then makes them 0 to 1 on each axis.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        for (std::int64_t i = 0; i < count; ++i) {
            // The whole input is checked for finite values before any array is allocated; a NaN
            // would also slip through the min and max comparisons unnoticed.
            const double v = c.at(axes[a], i);
            if (!std::isfinite(v)) {
                core::messagef("Point %lld has a coordinate that is not a finite number\r\n",
                               static_cast<long long>(i));
                return QUILLET_ERR_INVALID_ARGUMENT;
            }
            if (i == 0 || v < lo[a]) lo[a] = v;
            if (i == 0 || v > hi[a]) hi[a] = v;
        }
        // With x = 5.0 for all points, ceil(5) <= floor(5) holds and the upper bound becomes 6.
        // With x = 5.3 for all, ceil gives 6 and floor gives 5, so the whole-number bounds already
        // span one unit and hi stays 5.3.
        if (std::ceil(hi[a]) <= std::floor(lo[a])) hi[a] = std::floor(lo[a]) + 1.0;
    }
    DoubleArray1Doffset arrays[3];
    for (int a = 0; a < 3; ++a) {
        arrays[a].initialize(static_cast<long>(count));
        // The size is how a failed allocation shows: it then differs from the count asked for.
        if (arrays[a].getSize() != count) return QUILLET_ERR_NO_MEMORY;
        // Set before the values, which are stored as 32-bit floats relative to it. Near 500000 a
        // float moves in steps of 0.03125, so 500000.123 stored directly would lose its decimals;
        // stored as 0.123 above a minimum of 500000, it keeps them.
        arrays[a].setOffset(lo[a]);
        for (std::int64_t i = 0; i < count; ++i) arrays[a].setVal(static_cast<long>(i), c.at(axes[a], i));
    }
    // QZ_CompressFromMemory takes no coding argument; the pipeline finds it in a thread-local
    // value. The scope must stay alive across the call below, and on this same thread.
    const CodingScope scope(coding);
    return QZ_CompressFromMemory(&arrays[0], &arrays[1], &arrays[2], output, o.resolution, lo[0], lo[1],
                                 lo[2], hi[0], hi[1], hi[2]);
}

// What reading a Q3D file block by block gives.
struct ArchiveContents {
    codec::MultiGD mgd;
    std::string fileBase;
    // Length of the block list built from the grid, and the number of points decoded from those
    // blocks. The 64-bit total doesn't share the int limit of a quillet_cloud.
    std::int64_t blocks = 0;
    std::int64_t points = 0;
};

// Opens the archive, reads its grid and decodes every block; the points
// go into cloud when one is given, else they are only counted.
int readArchive(const std::string& path, ArchiveContents& contents, quillet_cloud* cloud) {
    // Gives a missing file its own status instead of the one for an archive that can't be opened.
    if (!platform::pathExists(path)) return QZ_ERR_NO_INPUT;
    // The block files are read from the archive where they lie; nothing is
    // extracted.
    Unpacked unpacked;
    int status = openAndLocate(path, unpacked, [] {});
    if (status != QZ_OK) return status;
    const WorkingDirectoryGuard guard{unpacked};
    contents.fileBase = unpacked.fileBase;
    const core::Outcome r = readGrid(unpacked, contents.mgd);
    status = descriptorStatus(unpacked.descriptor, contents.mgd, DescriptorTexts::Decompression, r);
    if (status != QZ_OK) return status;
    // Needs the grid just read, and has to precede the loop, which appends to these arrays. A call
    // that only counts skips this memory altogether.
    if (cloud != nullptr && !codec::prepareOutputArrays(contents.mgd, cloud->x, cloud->y, cloud->z))
        return QZ_ERR_NO_MEMORY;
    const codec::BlockList blocks = codec::buildBlockList(contents.mgd);
    const int n = static_cast<int>(blocks.I.size());
    contents.blocks = n;
    // x and y are decoded relative to the grid's minima, z relative to zero.
    const double offsets[3] = {contents.mgd.xMin, contents.mgd.yMin, 0.0};
    for (int b = 0; b < n; ++b) {
        // Created anew for each block, so the cells of one block are released before the next is
        // read.
        codec::SparseCells cells;
        // A block the archive holds but that cannot be read whole fails the
        // call: its points would otherwise be missing without a word.
        if (readBlockEntry(unpacked, contents.mgd, blocks, b, cells) == BlockRead::damaged) {
            reportDamagedBlock(unpacked, blocks, b);
            removeWorkingDirectory(unpacked, L"quillet_info_read");
            return QZ_ERR_UNKNOWN;
        }
        const codec::BlockPoints points =
            codec::decodeBlockAlone(cells, codec::blockBox(contents.mgd, blocks, b), offsets);
        if (!points.decoded) return QZ_ERR_NO_MEMORY;
        // Counted whether or not a cloud is given; this is how quillet_info_read gets its total
        // without holding any points.
        contents.points += points.points;
        if (cloud != nullptr && !codec::appendDecoded(points, cloud->x, cloud->y, cloud->z, cloud->count))
            return QZ_ERR_NO_MEMORY;
        cleanUpAfterBlock(unpacked, blocks, b, L"quillet_info_read");
        // n is at least 1 inside the loop, so the division is sound. The 100.0 makes the
        // arithmetic floating point: block 3 of 8 gives 37.5, reported as 37.
        core::progress(static_cast<int>(100.0 * (b + 1) / n));
        // Cancellation takes effect between blocks, after the current one is complete. A cloud
        // passed in then holds the points of the blocks so far, and the caller must discard it.
        if (core::cancelRequested()) return core::code(core::Status::cancelled);
    }
    removeWorkingDirectory(unpacked, L"quillet_info_read");
    return QZ_OK;
}

void copyText(char* into, std::size_t room, const std::string& text) {
    // Text that doesn't fit is cut without notice: room 8 keeps 7 characters and the terminator.
    // The room must be at least 1, since room - 1 would wrap around for 0.
    const std::size_t n = std::min(room - 1, text.size());
    std::memcpy(into, text.data(), n);
    into[n] = '\0';
}

// Indexes points by cubic cells of edge `edge` and finds, for a query point,
// the nearest indexed point within bound[a] on every axis (each bound at most
// half the edge).
class CellIndex {
public:
    // Builds one linked list per occupied cell inside a single vector. heads_ holds the point
    // added last and next_ leads to the one before it, ending in -1: points 0, 4 and 7 in one cell
    // give head 7, then 4, then 0. The arrays are kept by reference and must outlive the index.
    CellIndex(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
              int count, double edge)
        : x_(x), y_(y), z_(z), edge_(edge), next_(static_cast<std::size_t>(count), -1) {
        heads_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // try_emplace does the lookup and the insertion in one step. If the cell exists, the
            // point is put in front of its list: it takes over the old head as its successor, then
            // becomes the head.
            auto [it, fresh] = heads_.try_emplace(keyOf(x.getVal(i), y.getVal(i), z.getVal(i)), i);
            if (!fresh) {
                next_[static_cast<std::size_t>(i)] = it->second;
                it->second = i;
            }
        }
    }

    // The displacement to the nearest point within bound on each axis; false
    // when there is none.
    bool nearest(double px, double py, double pz, const std::array<double, 3>& bound,
                 std::array<double, 3>& displacement) const {
        const Key k = keyOf(px, py, pz);
        // Only the neighbours on a side nearer than the bound can hold a match.
        const double p[3] = {px, py, pz};
        const std::int64_t cell[3] = {k.i, k.j, k.k};
        std::int64_t from[3], to[3];
        for (int a = 0; a < 3; ++a) {
            // With edge 3, bound 1 and px = 3.5, the cell is 1 and inCell is 0.5. The lower side
            // is within the bound (0.5 <= 1), the upper is not (2.5 > 1), so cells 0 and 1 are
            // searched. One step each way is enough because a bound is at most half the edge.
            const double inCell = p[a] - static_cast<double>(cell[a]) * edge_;
            from[a] = inCell <= bound[a] ? -1 : 0;
            to[a] = edge_ - inCell <= bound[a] ? 1 : 0;
        }
        // Infinity stands for no match yet, and the return value tests for it.
        double best = std::numeric_limits<double>::infinity();
        for (std::int64_t dx = from[0]; dx <= to[0]; ++dx)
            for (std::int64_t dy = from[1]; dy <= to[1]; ++dy)
                for (std::int64_t dz = from[2]; dz <= to[2]; ++dz) {
                    const auto it = heads_.find(Key{k.i + dx, k.j + dy, k.k + dz});
                    if (it == heads_.end()) continue;
                    // This p is a point's index and hides the query array p of the outer block.
                    for (int p = it->second; p >= 0; p = next_[static_cast<std::size_t>(p)]) {
                        const std::array<double, 3> d{std::fabs(x_.getVal(p) - px),
                                                      std::fabs(y_.getVal(p) - py),
                                                      std::fabs(z_.getVal(p) - pz)};
                        // The limit is a box, not a sphere: a point at the bound on all three axes
                        // still counts. Inside the box, the squared distance picks the nearest.
                        if (d[0] > bound[0] || d[1] > bound[1] || d[2] > bound[2]) continue;
                        const double dist = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                        // On a tie the point met first stays. The displacement is written for
                        // matches alone, so it keeps its old content when the function returns
                        // false.
                        if (dist < best) {
                            best = dist;
                            displacement = d;
                        }
                    }
                }
        return std::isfinite(best);
    }

private:
    // The map needs the equality; it compares all three indices, so two cells with the same hash
    // are still told apart.
    struct Key {
        std::int64_t i, j, k;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            // The casts to unsigned make negative cell indices valid input and the overflow of the
            // products a defined wrap-around.
            std::uint64_t h = static_cast<std::uint64_t>(key.i) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<std::uint64_t>(key.j) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= static_cast<std::uint64_t>(key.k) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
            return static_cast<std::size_t>(h);
        }
    };
    // floor, not a plain cast, which rounds toward zero: with edge 3, -0.5 belongs to cell -1, but
    // a cast would put it in cell 0 together with 0.5. That cell would be twice as wide and the
    // side tests in nearest would go wrong.
    Key keyOf(double px, double py, double pz) const {
        return Key{static_cast<std::int64_t>(std::floor(px / edge_)),
                   static_cast<std::int64_t>(std::floor(py / edge_)),
                   static_cast<std::int64_t>(std::floor(pz / edge_))};
    }

    const DoubleArray1Doffset& x_;
    const DoubleArray1Doffset& y_;
    const DoubleArray1Doffset& z_;
    double edge_;
    std::unordered_map<Key, int, KeyHash> heads_;
    std::vector<int> next_;
};

// The largest stored magnitude (value minus offset) of an array's first count
// elements, for the rounding allowance of 32-bit floats.
double largestStored(const DoubleArray1Doffset& a, int count) {
    // Reads the raw floats without their offset, because the rounding error of a float follows the
    // magnitude actually stored, not the coordinate it stands for.
    double m = 0.0;
    const float* d = a.data();
    for (int i = 0; i < count; ++i) m = std::max(m, static_cast<double>(std::fabs(d[i])));
    return m;
}

// Loads the original and decodes the archive, then searches each cloud for the neighbours of the
// other. Differences are reported in check and not by the status: QZ_OK means that the comparison
// ran, not that it passed.
int verifyArchive(const char* original, const char* archive, const quillet_options& o, quillet_check& check) {
    const int inputType = inputTypeOf(original, o.input_type);
    if (inputType < 0) return QUILLET_ERR_INVALID_ARGUMENT;
    DoubleArray1Doffset x, y, z;
    double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
    int status = QZ_LoadLas(original, inputType, x, y, z, &minX, &minY, &minZ, &maxX, &maxY, &maxZ);
    if (status != QZ_OK) return status;
    // The smallest of the three sizes keeps each index valid in all three arrays.
    const int countIn = static_cast<int>(std::min({x.getSize(), y.getSize(), z.getSize()}));

    ArchiveContents contents;
    auto decoded = std::make_unique<quillet_cloud>();
    status = readArchive(archive, contents, decoded.get());
    if (status != QZ_OK) return status;

    const double r = contents.mgd.voxelSize / 3.0;
    const DoubleArray1Doffset* in[3] = {&x, &y, &z};
    const DoubleArray1Doffset* out[3] = {&decoded->x, &decoded->y, &decoded->z};
    std::array<double, 3> bound{};
    for (int a = 0; a < 3; ++a) {
        // The allowance on top of half the resolution grows with the stored values. For resolution
        // 1 and a largest value of 1000 it is 4 * 1000 / 2^23, about 0.00048, so the bound is
        // about 0.50048. Values below 1 are treated as 1.
        const double largest =
            std::max(largestStored(*in[a], countIn), largestStored(*out[a], decoded->count));
        // Two roundings to float (input and output) and the arithmetic around them.
        bound[a] = r / 2.0 + 4.0 * std::ldexp(std::max(largest, 1.0), -23);
    }
    // The caller's result is reset here, after both files have been read; on an earlier failure it
    // is left untouched.
    check = quillet_check{};
    // Reports the plain half resolution, while the search uses the slightly larger bound[a]. A
    // passing check can therefore show a max_displacement just above this value.
    check.bound = r / 2.0;
    check.points_in = countIn;
    check.points_out = decoded->count;
    // Cells no smaller than twice the bound: a match lies in the point's cell
    // or the next one along each axis.
    const double edge = std::max({r, 2.0 * bound[0], 2.0 * bound[1], 2.0 * bound[2]});
    const CellIndex outIndex(decoded->x, decoded->y, decoded->z, decoded->count, edge);
    std::array<double, 3> d{};
    for (int i = 0; i < countIn; ++i) {
        // A point without a match has no displacement to record: d still holds the previous match,
        // hence the continue.
        if (!outIndex.nearest(x.getVal(i), y.getVal(i), z.getVal(i), bound, d)) {
            ++check.missing;
            continue;
        }
        // Kept per axis, so the three maxima may come from three different points.
        for (int a = 0; a < 3; ++a) check.max_displacement[a] = std::max(check.max_displacement[a], d[a]);
    }
    // The opposite direction finds decoded points that have no original nearby, which the first
    // pass can't see. Matches aren't one to one: several input points may share a decoded point,
    // so a check can pass with points_in and points_out unequal.
    const CellIndex inIndex(x, y, z, countIn, edge);
    for (int i = 0; i < decoded->count; ++i)
        if (!inIndex.nearest(decoded->x.getVal(i), decoded->y.getVal(i), decoded->z.getVal(i), bound, d))
            ++check.stray;
    check.passed = check.missing == 0 && check.stray == 0 ? 1 : 0;
    return QZ_OK;
}

// Works for separate arrays (stride 1) and for interleaved ones (stride 3, with bases one element
// apart).
template <class T>
int copyCloud(const quillet_cloud* cloud, T* x, T* y, T* z, std::size_t stride, std::int64_t capacity) {
    if (cloud == nullptr || x == nullptr || y == nullptr || z == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
    // Capacity counts points, not elements: an interleaved buffer needs three times as many
    // doubles. Nothing is written when it's too small.
    if (capacity < cloud->count) return QUILLET_ERR_BUFFER_TOO_SMALL;
    for (int i = 0; i < cloud->count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) * stride;
        // getVal gives the full coordinate, offset included, so a copy to float loses decimals far
        // from the origin that the cloud itself still holds.
        x[k] = static_cast<T>(cloud->x.getVal(i));
        y[k] = static_cast<T>(cloud->y.getVal(i));
        z[k] = static_cast<T>(cloud->z.getVal(i));
    }
    return QZ_OK;
}

// The texts of the statuses, built once from the message table (ASCII).
const char* statusText(int status) {
    // Built on the first call, which C++ makes safe among threads, and not changed afterwards. The
    // c_str() pointers returned below rely on that: they stay valid between calls, and the caller
    // must not free them.
    static const std::vector<std::pair<int, std::string>> texts = [] {
        std::vector<std::pair<int, std::string>> t;
        int length = 0;
        const MessageEntry* table = messageTable(&length);
        for (int i = 0; i < length; ++i) {
            std::string narrow;
            for (const wchar_t* c = table[i].text; *c != L'\0'; ++c)
                narrow.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
            t.emplace_back(table[i].id, std::move(narrow));
        }
        t.emplace_back(QUILLET_ERR_CANCELLED, "The operation was cancelled");
        t.emplace_back(QUILLET_ERR_INVALID_ARGUMENT, "Invalid argument");
        t.emplace_back(QUILLET_ERR_TOO_MANY_POINTS, "Too many points for one cloud (at most 2147483647)");
        t.emplace_back(QUILLET_ERR_BUFFER_TOO_SMALL, "The arrays are shorter than the cloud");
        t.emplace_back(QUILLET_ERR_CUT_SHORT, "The input file holds fewer points than it announces");
        return t;
    }();
    if (status == QZ_ERR_UNDEFINED) return "Unknown status";
    for (const auto& [id, text] : texts)
        if (id == status) return text.c_str();
    return "Unknown status";
}

}  // namespace

}  // namespace quillet::api

using namespace quillet;
using api::runCall;

extern "C" {

const char* quillet_version(void) { return QUILLET_VERSION_STRING; }

const char* quillet_status_text(int status) {
    return api::guardedValue([&] { return api::statusText(status); }, "Unknown status");
}

// Returns the full length of the warning without its terminator, even when the text was cut. A
// caller can pass a null text to learn the length, then supply length + 1 bytes. Zero means no
// warning, which includes a file whose extent can't be read.
size_t quillet_degrees_warning(const char* input, double resolution, char* text, size_t size) {
    return api::guardedValue(
        [&]() -> size_t {
            if (input == nullptr) return 0;
            const auto extent = io::readLasExtent(input);
            const std::string warning = extent ? io::degreesWarning(*extent, resolution) : std::string();
            if (text != nullptr && size > 0) {
                // The test for size > 0 above keeps size - 1 from wrapping around.
                const std::size_t n = std::min(warning.size(), size - 1);
                std::memcpy(text, warning.data(), n);
                text[n] = '\0';
            }
            return warning.size();
        },
        size_t{0});
}

// Either output may be null if it isn't wanted. The held count is passed on as the reader gives
// it, so it may be negative where heldPoints would say unknown.
quillet_status quillet_las_records(const char* input, int64_t* announced, int64_t* held) {
    return api::guardedValue(
        [&]() -> quillet_status {
            if (input == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
            const std::optional<io::LasRecordCounts> counts = io::lasRecordCounts(input);
            if (!counts) return QUILLET_ERR_OPEN_LAS;
            if (announced != nullptr)
                *announced = static_cast<int64_t>(std::min<std::uint64_t>(counts->announced, INT64_MAX));
            if (held != nullptr) *held = counts->held;
            return QUILLET_OK;
        },
        QUILLET_ERR_UNKNOWN);
}

void quillet_options_init(quillet_options* options) {
    if (options != nullptr) *options = api::defaultOptions();
}

// With nothrow, running out of memory gives a null pointer and no exception crosses into C code.
quillet_cancel* quillet_cancel_new(void) { return new (std::nothrow) quillet_cancel; }

void quillet_cancel_request(quillet_cancel* cancel) {
    // May be called from another thread while the call runs. Relaxed order is enough, because the
    // flag announces no other data.
    if (cancel != nullptr) cancel->requested.store(true, std::memory_order_relaxed);
}

// Null is allowed. Free it after the calls using it have returned, since they read the flag
// through a pointer.
void quillet_cancel_free(quillet_cancel* cancel) { delete cancel; }

quillet_status quillet_compress_file(const char* input, const char* output, const quillet_options* options) {
    return runCall(options, [&](const quillet_options& o) -> int {
        format::BlockCoding coding = format::BlockCoding::runLength;
        if (input == nullptr || output == nullptr || !api::codingOf(o, coding))
            return QUILLET_ERR_INVALID_ARGUMENT;
        if (!api::isValidResolution(o.resolution)) {
            core::messagef("Resolution must be a positive number (got %g)\r\n", o.resolution);
            return QUILLET_ERR_INVALID_ARGUMENT;
        }
        const int type = api::inputTypeOf(input, o.input_type);
        if (type < 0) return QUILLET_ERR_INVALID_ARGUMENT;
        // Compares what the file announces with what it holds before any compression starts. When
        // the counts aren't known, as for LAZ, the input goes on to the loader unchecked.
        if (o.accept_truncated == 0) {
            if (const auto held = api::heldPoints(input, type); held && held->held < held->announced) {
                core::messagef(
                    "The input holds %lld of the %lld points its %s announces: it may be cut short\r\n",
                    static_cast<long long>(held->held), static_cast<long long>(held->announced),
                    type == QUILLET_INPUT_LAS ? "header" : "leading count");
                return QUILLET_ERR_CUT_SHORT;
            }
        }
        // Has to live until compressKeeping returns, since the coding reaches the pipeline through
        // this thread's setting and not through an argument.
        const api::CodingScope scope(coding);
        api::ArchiveExtras extras;
        extras.keepCrs = o.keep_crs != 0;
        extras.reproducible = o.reproducible != 0;
        extras.keep = o.keep;
        return api::compressKeeping(input, output, o.resolution, type, extras);
    });
}

quillet_status quillet_compress_arrays(const double* x, const double* y, const double* z, int64_t count,
                                       const char* output, const quillet_options* options) {
    return runCall(options, [&](const quillet_options& o) {
        return api::compressPoints({x, y, z, false, 1}, count, output, o);
    });
}

quillet_status quillet_compress_arrays_f(const float* x, const float* y, const float* z, int64_t count,
                                         const char* output, const quillet_options* options) {
    return runCall(options, [&](const quillet_options& o) {
        return api::compressPoints({x, y, z, true, 1}, count, output, o);
    });
}

quillet_status quillet_compress_interleaved(const double* xyz, int64_t count, const char* output,
                                            const quillet_options* options) {
    return runCall(options, [&](const quillet_options& o) {
        // Must be tested here: xyz + 1 and xyz + 2 aren't null even if xyz is, so compressPoints
        // would catch just the first of the three. The cast gives both returns the type int, which
        // a lambda without a declared return type needs.
        if (xyz == nullptr && count > 0) return static_cast<int>(QUILLET_ERR_INVALID_ARGUMENT);
        return api::compressPoints({xyz, xyz + 1, xyz + 2, false, 3}, count, output, o);
    });
}

quillet_status quillet_decompress_file(const char* input, const char* output,
                                       const quillet_options* options) {
    return runCall(options, [&](const quillet_options& o) -> int {
        if (input == nullptr || output == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
        // A range test, which relies on QUILLET_OUTPUT_LAS being the lowest output type and
        // QUILLET_OUTPUT_LAZ the highest.
        if (o.output_type < QUILLET_OUTPUT_LAS || o.output_type > QUILLET_OUTPUT_LAZ)
            return QUILLET_ERR_INVALID_ARGUMENT;
        return api::decompressRestoring(input, output, o.output_type);
    });
}

quillet_status quillet_decompress(const char* input, const quillet_options* options, quillet_cloud** cloud) {
    // Cleared outside runCall, which can return before the work starts, for instance on a cancel.
    // The caller thus finds null after any failure and may pass it to quillet_cloud_free.
    if (cloud != nullptr) *cloud = nullptr;
    return runCall(options, [&](const quillet_options&) -> int {
        if (input == nullptr || cloud == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
        // Owned here until decompression succeeds, so a failure or an exception frees the partly
        // filled cloud. After release it belongs to the caller.
        auto made = std::make_unique<quillet_cloud>();
        const int status = QZ_DecompressToMemory(input, &made->count, &made->x, &made->y, &made->z);
        if (status == QZ_OK) *cloud = made.release();
        return status;
    });
}

int64_t quillet_cloud_count(const quillet_cloud* cloud) { return cloud != nullptr ? cloud->count : 0; }

quillet_status quillet_cloud_copy(const quillet_cloud* cloud, double* x, double* y, double* z,
                                  int64_t capacity) {
    // Takes no options, so there is no call scope to set up; the code is translated directly.
    return api::toStatus(api::copyCloud(cloud, x, y, z, 1, capacity));
}

quillet_status quillet_cloud_copy_f(const quillet_cloud* cloud, float* x, float* y, float* z,
                                    int64_t capacity) {
    return api::toStatus(api::copyCloud(cloud, x, y, z, 1, capacity));
}

quillet_status quillet_cloud_copy_interleaved(const quillet_cloud* cloud, double* xyz, int64_t capacity) {
    // Tested before the additions below, which would make the y and z pointers look valid.
    if (xyz == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
    return api::toStatus(api::copyCloud(cloud, xyz, xyz + 1, xyz + 2, 3, capacity));
}

void quillet_cloud_free(quillet_cloud* cloud) { delete cloud; }

quillet_status quillet_info_read(const char* path, const quillet_options* options, quillet_info* info) {
    return runCall(options, [&](const quillet_options&) -> int {
        if (path == nullptr || info == nullptr) return QUILLET_ERR_INVALID_ARGUMENT;
        api::ArchiveContents contents;
        // The points are counted by decoding every block, so this costs far more than reading a
        // header. It also means that a damaged block fails the call.
        const int status = api::readArchive(path, contents, nullptr);
        if (status != QZ_OK) return status;
        const codec::MultiGD& g = contents.mgd;
        // Filled locally and copied out at the end, so the caller's struct stays as it was if
        // anything fails.
        quillet_info out{};
        api::copyText(out.file_base, sizeof out.file_base, contents.fileBase);
        // The length is given explicitly, so the version field doesn't have to end in a null
        // character.
        api::copyText(out.version, sizeof out.version, std::string(g.version, format::kVersionLength));
        out.min_x = g.xMin;
        out.max_x = g.xMax;
        out.min_y = g.yMin;
        out.max_y = g.yMax;
        out.min_z = g.zMin;
        out.max_z = g.zMax;
        out.voxel_size = g.voxelSize;
        out.resolution = g.voxelSize / 3.0;
        out.tiles_x = g.tilesX;
        out.tiles_y = g.tilesY;
        if (!g.tileUsed.empty()) {
            // Multiplied as size_t so that a large grid can't overflow int. With no tile table,
            // tiles_used stays 0.
            const std::size_t tiles = static_cast<std::size_t>(g.tilesX) * static_cast<std::size_t>(g.tilesY);
            out.tiles_used = static_cast<std::int32_t>(std::count_if(
                g.tileUsed.data(), g.tileUsed.data() + tiles, [](int used) { return used > 0; }));
        }
        out.blocks = contents.blocks;
        out.points = contents.points;
        // A size that can't be determined is reported as 0 and doesn't fail the call.
        out.archive_bytes = static_cast<std::int64_t>(platform::fileSize(path).value_or(0));
        *info = out;
        return QZ_OK;
    });
}

// QUILLET_OK alone doesn't mean that the archive matches; the caller has to look at check->passed
// as well.
quillet_status quillet_verify(const char* original, const char* archive, const quillet_options* options,
                              quillet_check* check) {
    return runCall(options, [&](const quillet_options& o) -> int {
        if (original == nullptr || archive == nullptr || check == nullptr)
            return QUILLET_ERR_INVALID_ARGUMENT;
        return api::verifyArchive(original, archive, o, *check);
    });
}

}  // extern "C"
