/*
 * Answers questions about paths with stat calls, and reads just enough of a point-cloud file to
 * tell its point count. For LAS, lasPoints sets two numbers side by side: the count the header
 * announces and the records the file's length has room for. cloudPoints passes on the first,
 * pointsRead the smaller of the two. A count or size of -1 means unknown, so pointsRead tests for
 * it before taking a minimum.
 */
#include "tool_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "format/bytes.h"
#include "format/las_format.h"

namespace fs = std::filesystem;

namespace quillet::tool {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDeviceOrPipe(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a link whose target is gone still counts, where the stat in
// the other tests fails.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Only tells present from absent, so it fits a path that isFile has already refused: a folder or a
// dangling link gives "not a regular file".
std::string missingReason(const std::string& path) {
    return exists(path) ? "not a regular file" : "no such file";
}

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Normalizing works on the text alone: a/../b becomes b without a look at the disk, so links are
// not resolved.
std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

namespace {

std::int64_t countLines(std::ifstream& in) {
    std::int64_t lines = 0;
    char buffer[1 << 16];
    // The last read usually comes up short and fails, yet gcount still tells how many bytes
    // arrived; without the second test the tail of the file would go uncounted.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        lines += std::count(buffer, buffer + in.gcount(), '\n');
    return in.bad() ? -1 : lines;
}

}  // namespace

std::int64_t cloudPoints(const std::string& path, CloudFile kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    unsigned char b[4] = {0};
    switch (kind) {
        case CloudFile::XyzBinary:
            if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
            return format::load<std::int32_t>(b);
        case CloudFile::XyzText:
            return countLines(in);
        case CloudFile::Las:
            break;
    }
    // LAS 1.4 (LAZ of formats 6 to 8 among them) may leave the legacy count 0
    // and keep the 64-bit one: lasPoints reads either.
    return lasPoints(path).announced;
}

LasPoints lasPoints(const std::string& path) {
    LasPoints p;
    std::ifstream in(path, std::ios::binary);
    unsigned char b[format::kHeader14Bytes] = {0};
    if (!in || !in.read(reinterpret_cast<char*>(b), format::kHeaderBytes) || std::memcmp(b, "LASF", 4) != 0)
        return p;
    format::LASheader h{};
    format::decodeHeader(b, h);
    p.announced = h.number_of_point_records;
    // LAS 1.4 keeps the count as 64 bits after the legacy header and may leave the legacy one 0.
    constexpr std::size_t kCount64End = format::kPointCount64Offset + 8;
    if (p.announced == 0 && h.version_major == 1 && h.version_minor == 4 && h.header_size >= kCount64End &&
        in.read(reinterpret_cast<char*>(b + format::kHeaderBytes), kCount64End - format::kHeaderBytes)) {
        const auto count = format::load<std::uint64_t>(b + format::kPointCount64Offset);
        // The minimum is taken unsigned, before the cast, so a huge count becomes INT64_MAX and
        // not a negative number that would pass for unknown.
        p.announced = static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX));
    }
    // Records are read at the nominal length of their format when the header
    // gives less, as the library reads them.
    const int nominal = format::nominalRecordLength(h.point_data_format & 0x7F);
    // A format whose nominal length is 0 falls back to 20, which keeps the division below away
    // from zero.
    const std::int64_t stride =
        std::max<std::int64_t>(h.point_data_record_length, nominal != 0 ? nominal : 20);
    // A compressed file (LAZ) holds no fixed number of records per byte.
    if ((h.point_data_format & 0x80) != 0) return p;
    const std::int64_t size = fileSize(path);
    const std::int64_t start = std::max<std::int64_t>(h.offset_to_point_data, format::kHeaderBytes);
    if (size < 0) return p;
    // Whole records only: 1000 bytes after the start at a stride of 28 give 35, and the 20 bytes
    // left over are dropped.
    p.held = size > start ? (size - start) / stride : 0;
    return p;
}

std::int64_t pointsRead(const std::string& path, bool xyzBinary) {
    if (xyzBinary) {
        const std::int64_t announced = cloudPoints(path, CloudFile::XyzBinary);
        const std::int64_t size = fileSize(path);
        if (announced < 0 || size < 4) return announced;
        // Four bytes of count, then three doubles a point: a file of 100 bytes that announces 10
        // points gives (100 - 4) / 24 = 4.
        return std::min(announced, (size - 4) / 24);
    }
    const LasPoints las = lasPoints(path);
    // held is still -1 for a compressed file, whose announced count is then taken as it stands.
    if (las.announced < 0 || las.held < 0) return las.announced;
    return std::min(las.announced, las.held);
}

}  // namespace quillet::tool
