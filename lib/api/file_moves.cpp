#include "api/file_moves.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "api/library_state.h"
#include "api/run_services.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool copyFile(const std::string& from, const std::string& to) {
    File in(std::fopen(from.c_str(), "rb"));
    if (!in) return false;
    File out(std::fopen(to.c_str(), "wb"));
    if (!out) return false;
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
        const std::size_t n = std::fread(buffer.get(), 1, 1 << 20, in.get());
        if (n > 0 && std::fwrite(buffer.get(), 1, n, out.get()) != n) return false;
        // A short read means end of file or an error, and ferror tells which. A file of exactly 1
        // MiB takes a second round that reads 0 bytes, writes nothing and ends the loop.
        if (n < (1u << 20)) {
            if (std::ferror(in.get())) return false;
            break;
        }
    }
    // fclose writes out the last buffered bytes, so a full disk may show up only here. The handle
    // is released first because FileCloser would drop that result.
    std::FILE* raw = out.release();
    return std::fclose(raw) == 0;
}

}  // namespace

std::string siblingTemporaryPath(const std::string& path) {
    std::string digits;
    (void)randomDigits(8, digits);
    return path + ".part-" + digits;
}

namespace {

// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The device and the inode of a folder, through links.
bool folderIdentity(const std::string& folder, dev_t& device, ino_t& inode) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool sameFolderEntry(const std::string& a, const std::string& b) {
    if (nameOf(a) != nameOf(b) || nameOf(a).empty()) return false;
    dev_t da = 0, db = 0;
    ino_t ia = 0, ib = 0;
    return folderIdentity(folderOf(a), da, ia) && folderIdentity(folderOf(b), db, ib) && da == db && ia == ib;
}

namespace {

// Renames from to to with rename; across file systems copies from into a
// temporary file beside to first. durable: the file's data reaches its
// device before it takes to's place, and the folder's new entry after.
template <class Rename>
bool moveWith(const std::string& from, const std::string& to, bool durable, Rename&& rename) {
    if (durable && !platform::syncFile(from)) return false;
    if (rename(from, to)) return !durable || platform::syncDirectory(folderOf(to));
    if (platform::lastErrorCode() != EXDEV) return false;
    const std::string temporary = siblingTemporaryPath(to);
    if (!copyFile(from, temporary) || (durable && !platform::syncFile(temporary))) {
        const int saved = errno;
        platform::removeFile(temporary);
        errno = saved;
        return false;
    }
    if (!rename(temporary, to)) {
        const int saved = errno;
        platform::removeFile(temporary);
        errno = saved;
        return false;
    }
    platform::removeFile(from);
    return !durable || platform::syncDirectory(folderOf(to));
}

}  // namespace

bool moveReplacing(const std::string& from, const std::string& to, bool durable) {
    return moveWith(from, to, durable,
                    [](const std::string& a, const std::string& b) { return platform::renameFile(a, b); });
}

bool moveNoReplace(const std::string& from, const std::string& to, bool durable) {
    return moveWith(from, to, durable, [](const std::string& a, const std::string& b) {
        return platform::renameNoReplace(a, b);
    });
}

bool placeOutput(const std::string& from, const std::string& to, bool durable) {
    // A device or a pipe (say /dev/null, /dev/stdout) is written into, never
    // replaced by the file: a rename would put a regular file in its place.
    if (platform::isDeviceOrPipe(to)) {
        if (!copyFile(from, to)) return false;  // from stays, as after a failed move
        platform::removeFile(from);
        return true;
    }
    return replacesOutputs() ? moveReplacing(from, to, durable) : moveNoReplace(from, to, durable);
}

std::string lastErrorText() { return platform::errorText(platform::lastErrorCode()); }

bool removeFolderTree(const std::string& folder) {
    if (const auto names = platform::listDirectory(folder)) {
        for (const std::string& name : *names) {
            const std::string path = folder + name;
            // A link to a folder is not descended into, so the content it points to stays.
            if (platform::isDirectory(path) && !platform::isSymbolicLink(path)) {
                (void)removeFolderTree(path + "/");
            } else {
                (void)platform::removeFile(path);
            }
        }
    }
    return platform::removeDirectory(folder);
}

}  // namespace quillet::api
