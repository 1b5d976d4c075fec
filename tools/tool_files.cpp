#include "tool_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace quillet::tool {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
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
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

namespace {

std::int64_t littleEndian32(const unsigned char* b) {
    return static_cast<std::int64_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                     (static_cast<std::uint32_t>(b[3]) << 24));
}

std::int64_t countLines(std::ifstream& in) {
    std::int64_t lines = 0;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        lines += std::count(buffer, buffer + in.gcount(), '\n');
    return in.bad() ? -1 : lines;
}

}  // namespace

std::int64_t cloudPoints(const std::string& path, CloudFile kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    unsigned char b[111] = {0};
    switch (kind) {
        case CloudFile::XyzBinary:
            if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
            return static_cast<std::int32_t>(littleEndian32(b));
        case CloudFile::XyzText:
            return countLines(in);
        case CloudFile::Las:
            break;
    }
    if (!in.read(reinterpret_cast<char*>(b), 111) || std::memcmp(b, "LASF", 4) != 0) return -1;
    const std::int64_t legacy = littleEndian32(b + 107);
    // LAS 1.4 (LAZ of formats 6 to 8 among them) may leave the legacy count 0
    // and keep the 64-bit one at byte 247.
    const unsigned headerSize = b[94] | (b[95] << 8);
    if (legacy != 0 || b[24] != 1 || b[25] < 4 || headerSize < 255) return legacy;
    unsigned char wide[8];
    if (!in.seekg(247) || !in.read(reinterpret_cast<char*>(wide), 8)) return legacy;
    std::uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | wide[i];
    return count > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(count);
}

}  // namespace quillet::tool
