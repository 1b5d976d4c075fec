// The file system as the tool's commands see it: what a path is, its size, its
// absolute form, and the point count that a point-cloud file announces.
// Nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace quillet::tool {

bool isFile(const std::string& path);  // a regular file, links followed
// A character device or a FIFO (say /dev/null, /dev/stdout), links followed:
// the library writes such an output in place.
bool isDeviceOrPipe(const std::string& path);
bool isDir(const std::string& path);   // a folder, links followed
bool exists(const std::string& path);  // anything, a dangling link too

// Why a path cannot be read as an input file.
std::string missingReason(const std::string& path);

// The size in bytes; -1 when it cannot be told.
std::int64_t fileSize(const std::string& path);

// The absolute, lexically normal path; the path itself when it cannot be made.
std::string absolute(const std::string& path);

// The kinds of point-cloud file the tool reads and writes.
enum class CloudFile { Las, XyzBinary, XyzText };

// The number of points in a cloud file: the count in a LAS header or at the
// start of an XYZ binary file, the number of lines of an XYZ text file; -1
// when the file cannot be read or is no such file.
std::int64_t cloudPoints(const std::string& path, CloudFile kind);

// What a LAS file's header announces (the 64-bit count of LAS 1.4 when the
// legacy one is 0) and how many whole records the file holds after its
// offset to the point data, as the library reads them (held -1 for LAZ);
// -1 each when it is no LAS file.
struct LasPoints {
    std::int64_t announced = -1;
    std::int64_t held = -1;
};
LasPoints lasPoints(const std::string& path);

// The points the library's loader takes from a LAS (or LAZ) or XYZ binary
// file: the announced count, or fewer when the file holds fewer; -1 when the
// file cannot be read.
std::int64_t pointsRead(const std::string& path, bool xyzBinary);

}  // namespace quillet::tool
