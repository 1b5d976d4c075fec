// Folder making, entry names and file times for the zip wrapper.
#include <ctime>

#include "archive/zipper.h"
#include "platform/platform.h"

namespace quillet::archive {

namespace {

// |path| without the separators it ends in; the root stays "/".
std::string trimTrailingSeparators(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end);
}

}  // namespace

bool MakeFolderPath(const std::string& path) {
    if (path.empty() || path.size() > platform::maxPathLength()) return false;
    const std::string folder = trimTrailingSeparators(path);
    if (platform::pathExists(folder)) return platform::isDirectory(folder);
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return true;  // a bare name: nothing is made
    const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (!MakeFolderPath(parent)) return false;
    // Someone else may make the folder meanwhile; it is there all the same.
    return platform::createDirectory(folder) || platform::isDirectory(folder);
}

bool MakeParentFolders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return MakeFolderPath(slash == 0 ? std::string("/") : path.substr(0, slash));
}

bool ApplyEntryTime(const std::string& path, std::uint32_t dosDateTime) {
    if (!platform::isRegularFile(path)) return false;
    const std::uint32_t date = dosDateTime >> 16;
    const std::uint32_t time = dosDateTime & 0xFFFFu;
    std::tm local{};
    local.tm_year = static_cast<int>((date >> 9) & 0x7Fu) + 1980 - 1900;
    local.tm_mon = static_cast<int>((date >> 5) & 0x0Fu) - 1;
    local.tm_mday = static_cast<int>(date & 0x1Fu);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 0x3Fu);
    local.tm_sec = static_cast<int>((time & 0x1Fu) * 2);
    local.tm_isdst = -1;  // the entry's local time, summer or winter as it fell
    const std::time_t when = std::mktime(&local);
    if (when == static_cast<std::time_t>(-1)) return false;
    return platform::setLastWriteTime(path, when);
}

namespace {

// The local calendar time of a moment; false (time unchanged) when it has none.
bool localTimeOf(std::time_t when, LocalFileTime& time) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return false;
    time.year = local.tm_year + 1900;
    time.month = local.tm_mon + 1;
    time.day = local.tm_mday;
    time.hour = local.tm_hour;
    time.minute = local.tm_min;
    time.second = local.tm_sec;
    return true;
}

}  // namespace

bool GetFileLocalTime(const std::string& path, LocalFileTime& time) {
    time = LocalFileTime{};
    if (!platform::pathExists(path)) return false;
    const std::optional<std::time_t> when = platform::lastWriteTime(path);
    return when && localTimeOf(*when, time);
}

LocalFileTime CurrentLocalTime() {
    LocalFileTime time;
    const std::time_t now = std::time(nullptr);
    if (now != static_cast<std::time_t>(-1)) (void)localTimeOf(now, time);
    return time;
}

bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\0') != std::string::npos) return false;  // the path would end at it
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string::npos) end = name.size();
        if (name.compare(begin, end - begin, "..") == 0) return false;
        begin = end + 1;
    }
    return true;
}

}  // namespace quillet::archive
