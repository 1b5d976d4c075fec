// QcZipper: writes a Q3D archive with minizip, one deflated entry per file.
#include "archive/zipper.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>

#include "archive/detail/stdio_file.h"
#include "platform/platform.h"

namespace quillet::archive {

namespace {

constexpr std::size_t kChunkBytes = 2048;

// "Version made by": Unix host (3) and zip format 2.0, so that readers take
// the high 16 bits of the external attributes as the file's mode.
constexpr uLong kVersionMadeByUnix = (3u << 8) | 20u;

// The name a file gets in the archive: what follows its last "/".
std::string bareFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// External attributes as zip tools on Linux write them: the mode in the high
// 16 bits, the DOS directory and read-only bits in the low ones.
uLong externalAttributes(unsigned mode) {
    uLong attributes = static_cast<uLong>(mode & 0xFFFFu) << 16;
    if ((mode & 0170000u) == 0040000u) attributes |= 0x10u;
    if ((mode & 0200u) == 0) attributes |= 0x01u;
    return attributes;
}

// Entry date fields from a file's local time. A DOS date holds only the years
// 1980 to 2107; other times would spill into the neighbouring fields, so they
// are pinned to the nearest end of that range.
tm_zip entryDate(const LocalFileTime& t) {
    tm_zip date{};
    if (t.year < 1980) {
        date.tm_mday = 1;
        date.tm_year = 1980;
        return date;
    }
    if (t.year > 2107) {
        date = {58, 59, 23, 31, 11, 2107};
        return date;
    }
    date.tm_sec = static_cast<uInt>(t.second);
    date.tm_min = static_cast<uInt>(t.minute);
    date.tm_hour = static_cast<uInt>(t.hour);
    date.tm_mday = static_cast<uInt>(t.day);
    date.tm_mon = static_cast<uInt>(t.month - 1);  // counted from 0
    date.tm_year = static_cast<uInt>(t.year);      // full year; minizip subtracts 1980
    return date;
}

}  // namespace

namespace detail {
void ZipCloser::operator()(void* handle) const noexcept { zipClose(handle, nullptr); }
}  // namespace detail

QcZipper::~QcZipper() { (void)CloseArchive(); }  // a destructor has no one to tell

bool QcZipper::OpenArchive(const std::string& path) {
    (void)CloseArchive();  // the earlier archive is finished as well as it can be
    if (path.empty()) return false;
    const std::optional<std::string> full = platform::absolutePath(path);
    if (!full || full->empty() || full->back() == '/') return false;
    archive_.reset(zipOpen(full->c_str(), APPEND_STATUS_CREATE));
    if (!archive_) return false;
    baseFolder_ = full->substr(0, full->rfind('/') + 1);
    return true;
}

bool QcZipper::AddFileToZip(const std::string& path) {
    if (!archive_ || path.empty()) return false;
    const std::string source = platform::isAbsolutePath(path) ? path : baseFolder_ + path;
    const std::string entryName = bareFileName(path);
    if (entryName.empty() || source.size() > platform::maxPathLength()) return false;
    // Only regular files: a folder or a pipe has no bytes to store, and reading
    // a pipe could wait forever.
    if (!platform::isRegularFile(source)) return false;

    LocalFileTime local;
    (void)GetFileLocalTime(source, local);  // cleared fields give the earliest DOS date
    zip_fileinfo info{};
    info.tmz_date = entryDate(local);
    info.dosDate = 0;  // minizip derives it from tmz_date
    info.internal_fa = 0;
    info.external_fa = externalAttributes(platform::fileMode(source).value_or(0100644u));

    detail::StdioFile file = detail::openFile(source, "rb");
    if (!file) return false;

    // zipOpenNewFileInZip with a Unix "version made by": method 8 at zlib's
    // default level, no extra fields, no comment, no encryption.
    const bool started = zipOpenNewFileInZip4(archive_.get(), entryName.c_str(), &info, nullptr, 0, nullptr, 0,
                                              nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeByUnix,
                                              0) == ZIP_OK;
    bool written = started;
    if (started) {
        char chunk[kChunkBytes];
        for (;;) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
            if (n == 0) break;
            if (zipWriteInFileInZip(archive_.get(), chunk, static_cast<unsigned>(n)) != ZIP_OK) {
                written = false;
                break;
            }
        }
        // A read error leaves the entry short: that is a failure, not the end.
        if (std::ferror(file.get())) written = false;
    }
    // The entry is finished also when it could not be started; closing it
    // flushes the last deflated bytes, so its result counts too.
    const bool closed = zipCloseFileInZip(archive_.get()) == ZIP_OK;
    return started && written && closed;
}

bool QcZipper::CloseArchive() {
    bool ok = true;
    if (archive_) ok = zipClose(archive_.release(), nullptr) == ZIP_OK;
    baseFolder_.clear();
    return ok;
}

}  // namespace quillet::archive
