/*
 * Answers questions about paths and about the points in cloud files. The path tests ask the system
 * afresh on each call and treat a failed call as false, or -1 for a size, so an answer holds only
 * for that moment. For LAS, both cloudPoints and pointsRead go through lasPoints: the first gives
 * the announced count, the second lowers it to what the file holds.
 */
#include "tool_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "format/bytes.h"
#include "format/las_format.h"
#include "io/las_reader.h"
#include "io/point_cloud.h"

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

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string missingReason(const std::string& path) {
    return exists(path) ? "not a regular file" : "no such file";
}

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    // The overload with an error code reports failure through ec instead of throwing.
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

namespace {

std::int64_t countLines(std::ifstream& in) {
    std::int64_t lines = 0;
    char buffer[1 << 16];
    // The last, short read fails but still delivers bytes, hence the test of gcount: 70000 bytes
    // come as 65536 and then 4464.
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
    const std::optional<io::LasRecordCounts> counts = io::lasRecordCounts(path);
    if (!counts) return p;
    // Capped before the cast, so a huge count cannot turn negative and pass for unknown.
    p.announced = static_cast<std::int64_t>(std::min<std::uint64_t>(counts->announced, INT64_MAX));
    p.held = counts->held;
    return p;
}

std::int64_t pointsRead(const std::string& path, bool xyzBinary) {
    if (xyzBinary) {
        const std::optional<io::XyzPointCounts> xyz = io::xyzPointCounts(path);
        if (!xyz) return -1;
        return xyz->announced < 0 ? xyz->announced : std::min(xyz->announced, xyz->held);
    }
    const LasPoints las = lasPoints(path);
    // A held of -1 means unknown, and min would return it as the result, so the announced count
    // stands alone. With 1000 announced and 800 held the answer is 800.
    if (las.announced < 0 || las.held < 0) return las.announced;
    return std::min(las.announced, las.held);
}

}  // namespace quillet::tool
