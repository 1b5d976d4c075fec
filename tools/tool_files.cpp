#include "tool_files.h"

#include <sys/stat.h>

#include <algorithm>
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
    unsigned char header[format::kHeaderBytes];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, "LASF", 4) != 0)
        return -1;
    format::LASheader fields{};
    format::decodeHeader(header, fields);
    return fields.number_of_point_records;
}

}  // namespace quillet::tool
