// POSIX implementation of the platform services.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace quillet::platform {

// Wraps Linux and POSIX calls for cores, paths, files, random numbers and time, and turns a
// refused call into false, an empty optional or a fallback value. Callers that want the cause read
// errno through lastErrorCode before another call changes it, which is why the rename and sync
// functions restore it after their clean-up. The file tests answer false for an empty path, while
// absolutePath, listDirectory and syncDirectory take it as the current directory. ownModulePath
// relies on absolutePath, and writeDebugOutput on toNarrow. The only state kept between calls is
// the debug switch.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the affinity call fails, as it does when the kernel's CPU mask is larger than
    // the fixed cpu_set_t. This count ignores affinity, so it can be higher than what the process
    // may use.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::size_t maxPathLength() { return PATH_MAX; }

void adviseHugePages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kPage = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // A range of at least 4 MiB holds a whole aligned 2 MiB page wherever it starts. The last test
    // keeps start + bytes, and so the rounding below, from wrapping round.
    if (p == nullptr || bytes < 2 * kPage || start > UINTPTR_MAX - bytes) return;
    // The start is rounded up and the end down, so memory of neighbouring allocations is never
    // advised. With start at 3 MiB and 5 MiB of bytes, from is 4 MiB and to is 8 MiB: two pages.
    const std::uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t to = (start + bytes) & ~(kPage - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void writeDebugOutput(const std::wstring& text) {
    // Evaluated once, at the first call, and thread-safe as a local static; changing the variable
    // later in the process has no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("QUILLET_DEBUG");
        return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
    }();
    if (!enabled) return;
    const std::string narrow = toNarrow(text);
    std::fprintf(stderr, "[quillet] %s", narrow.c_str());
    if (narrow.empty() || narrow.back() != '\n') std::fputc('\n', stderr);
}

namespace {

std::optional<std::string> mainProgramPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the length must come from n.
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool hasLibraryName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // Compares only the first 14 characters, ignoring case, so a versioned name such as
    // "libquillet2.so.2" matches too.
    return strncasecmp(name, "libquillet2.so", 14) == 0;
}

}  // namespace

std::optional<std::string> ownModulePath() {
    // The object that holds this function is the library when the library is
    // a shared object; a program linked statically with it has no such file.
    Dl_info info{};
    // Asks the loader which object contains this very function. In a statically linked program
    // that is the program itself, which the name test turns away.
    if (::dladdr(reinterpret_cast<void*>(&ownModulePath), &info) != 0 && info.dli_fname != nullptr &&
        hasLibraryName(info.dli_fname)) {
        // The loader may report the name as it was given at load time, possibly relative; it is
        // then resolved against the directory current now.
        if (auto abs = absolutePath(info.dli_fname)) return abs;
    }
    return mainProgramPath();
}

std::optional<std::string> temporaryDirectory() {
    std::string dir;
    const char* t = std::getenv("TMPDIR");
    dir = (t != nullptr && *t != '\0') ? t : "/tmp";
    if (!isDirectory(dir)) return std::nullopt;
    if (dir.back() != kSeparator) dir.push_back(kSeparator);
    return dir;
}

// stat follows links, so a link whose target is gone counts as not existing.
bool pathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == kSeparator; }

// The process's umask still clears bits from mode.
bool createDirectory(const std::string& path, unsigned mode) {
    return !path.empty() && ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool removeDirectory(const std::string& path) {
    // Trailing separators are dropped, but a lone "/" is kept: "dir//" becomes "dir".
    std::string p = path;
    while (p.size() > 1 && p.back() == kSeparator) p.pop_back();
    return !p.empty() && ::rmdir(p.c_str()) == 0;
}

bool removeFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

// Replaces a file that already exists at to; renameNoReplace is the variant that refuses.
bool renameFile(const std::string& from, const std::string& to) {
    return !from.empty() && !to.empty() && std::rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) {
        errno = EINVAL;
        return false;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these codes mean that the flag or the call is unsupported. Any other, EEXIST above all,
    // is the real answer and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // No such rename on this file system: a link fails when to exists.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    const int saved = errno;
    (void)::unlink(from.c_str());
    errno = saved;
    return true;
}

namespace {

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // close may overwrite errno, and the caller needs the cause fsync gave.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result == 0;
}

}  // namespace

bool syncFile(const std::string& path) { return syncPath(path, O_RDONLY); }

bool syncDirectory(const std::string& path) { return syncPath(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY); }

bool isDeviceOrPipe(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::string> absolutePath(const std::string& path) {
    std::string joined;
    if (isAbsolutePath(path)) {
        joined = path;
    } else {
        std::vector<char> cwd(PATH_MAX + 1);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
        joined = cwd.data();
        if (!path.empty()) {
            joined.push_back(kSeparator);
            joined += path;
        }
    }
    // Lexical normalisation: drop "." and empty components, resolve "..".
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Running up to and including size() handles the last component; i then becomes size() + 1 and
    // ends the loop. From "/w", the path "a/./b/../c" leaves the parts w, a, c and gives "/w/a/c".
    while (i <= joined.size()) {
        std::size_t j = joined.find(kSeparator, i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        if (part == "..") {
            // A ".." at the root is ignored, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string result;
    for (const auto& part : parts) {
        result.push_back(kSeparator);
        result += part;
    }
    if (result.empty()) result.push_back(kSeparator);
    // Keep a trailing separator that the caller wrote ("dir/" stays a folder).
    if (!path.empty() && path.back() == kSeparator && result.back() != kSeparator)
        result.push_back(kSeparator);
    if (result.size() > maxPathLength()) return std::nullopt;
    return result;
}

int lastErrorCode() { return errno; }

std::string errorText(int code) {
    if (code == 0) return {};
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

std::optional<std::uint32_t> secureRandom32() {
    std::uint32_t value = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    while (got < sizeof value) {
        // May return fewer bytes than asked or be interrupted by a signal, so the loop goes on
        // from the bytes already filled.
        const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

void currentTime(std::int64_t& seconds, int& milliseconds) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    seconds = static_cast<std::int64_t>(ts.tv_sec);
    // Truncates, so the result stays within 0 to 999: 987654321 ns gives 987.
    milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> availableBytes(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::string where = path;
    struct statvfs fs {};
    // Climbs one folder at a time until one can be examined: for "/data/new/out.las" with only
    // "/data" present it tries "/data/new", then "/data".
    while (::statvfs(where.c_str(), &fs) != 0) {
        const std::size_t slash = where.find_last_of('/');
        if (slash == std::string::npos)
            where = std::string(1, '.');
        else if (slash == 0)
            where = std::string(1, '/');
        else
            where.resize(slash);
        // "." and "/" have no parent to climb to and would repeat for ever, so they are tried once
        // here and end the loop either way.
        if ((where == "." || where == "/") && ::statvfs(where.c_str(), &fs) != 0) return std::nullopt;
        if (where == "." || where == "/") break;
    }
    // f_bavail counts units of f_frsize: 1000 units of 4096 bytes give 4096000. Widening before
    // the product avoids overflow where the fields are narrower.
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

std::optional<std::time_t> lastWriteTime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtime;
}

bool setLastWriteTime(const std::string& path, std::time_t when) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // keep the last-access time
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    return !path.empty() && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::optional<unsigned> fileMode(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The whole st_mode, file type bits included: a regular file with mode 0644 gives 0100644, so
    // mask with 07777 before comparing permissions.
    return static_cast<unsigned>(st.st_mode);
}

}  // namespace quillet::platform
