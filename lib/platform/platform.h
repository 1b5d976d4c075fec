// The operating-system services the library needs, and nothing else: debug
// output, the library's own path, the temporary directory, directories, paths,
// error texts, secure random numbers, file times and text conversion.
// No other file of the library includes an OS header. Every function here is
// safe to call from any thread; none throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

// The folder separator of this platform.
inline constexpr char kSeparator = '/';

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usableCores();

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first touched: a table of one entry a point then
// costs a fault every 2 MiB instead of every 4 KiB, and less to release.
// Only advice: nothing changes where the system gives no huge pages.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

// The longest path the platform accepts (PATH_MAX), in bytes.
std::size_t maxPathLength();

// Debug output: trace lines that users never see. They go to standard error
// only when the environment variable QUILLET_DEBUG is set to a non-empty value
// other than "0"; a test can capture them (see api/report.h).
void writeDebugOutput(const std::wstring& text);

// Full path of the file that holds the library (found by looking for
// "libquillet2.so" among the loaded objects), else the path of the main
// program. std::nullopt when neither can be had.
std::optional<std::string> ownModulePath();

// The temporary directory: $TMPDIR when set and non-empty, else "/tmp"; always
// ends in a separator. std::nullopt when the directory does not exist.
std::optional<std::string> temporaryDirectory();

bool pathExists(const std::string& path);  // a file, directory or other node
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
bool isAbsolutePath(const std::string& path);  // starts with "/"
// True when path itself (not what it points to) is a symbolic link.
bool isSymbolicLink(const std::string& path);

// Creates one directory (not its parents) with the given mode; false when it
// exists already or cannot be made.
bool createDirectory(const std::string& path, unsigned mode = 0777);
// Removes an empty directory.
bool removeDirectory(const std::string& path);
bool removeFile(const std::string& path);
bool renameFile(const std::string& from, const std::string& to);
// Renames from to to only when nothing exists at to, in one step: of two
// callers racing for one name exactly one succeeds. Where the file system has
// no such rename, a hard link and the removal of from do the same. False
// (errno EEXIST) when to exists.
bool renameNoReplace(const std::string& from, const std::string& to);
// Has the file's data (syncFile) or the directory's entries (syncDirectory)
// written to its device: false, with errno, when the system reports that it
// could not (a write that failed after it was buffered shows here).
bool syncFile(const std::string& path);
bool syncDirectory(const std::string& path);
// True when path, followed through links, is a character device or a FIFO
// (such as /dev/stdout): a node that is written in place, never replaced.
bool isDeviceOrPipe(const std::string& path);

// Names of the entries of a directory (without "." and ".."), in the order the
// file system lists them; std::nullopt when it cannot be read.
std::optional<std::vector<std::string>> listDirectory(const std::string& path);

// The absolute form of a path against the current directory, lexically
// normalised ("." and ".." resolved, no symlinks followed); the current
// directory for an empty path. std::nullopt when it cannot be made.
std::optional<std::string> absolutePath(const std::string& path);

// The calling thread's last error code (errno) and the system's text for a code.
int lastErrorCode();
std::string errorText(int code);

// A value from the system's cryptographically secure random source.
std::optional<std::uint32_t> secureRandom32();

// Seconds since the Unix epoch and the milliseconds of the current second.
void currentTime(std::int64_t& seconds, int& milliseconds);

// File size in bytes, or std::nullopt when the file cannot be examined.
std::optional<std::uint64_t> fileSize(const std::string& path);

// Bytes an unprivileged process may still write on the file system that
// holds path (asked of the nearest folder of path that exists), or
// std::nullopt when it cannot be told.
std::optional<std::uint64_t> availableBytes(const std::string& path);

// Last-write time of a file (seconds since the epoch).
std::optional<std::time_t> lastWriteTime(const std::string& path);
// Sets the last-write time and keeps the last-access time.
bool setLastWriteTime(const std::string& path, std::time_t when);
// Unix permission bits of a file (st_mode), or std::nullopt.
std::optional<unsigned> fileMode(const std::string& path);

// Wide (UTF-32 on this platform) and narrow (UTF-8) texts. Independent of the
// process locale; invalid sequences become U+FFFD.
std::string toNarrow(const std::wstring& text);
std::string toNarrow(const wchar_t* text);
std::wstring toWide(const std::string& text);

}  // namespace quillet::platform
