// QcZipper: writes a Q3D archive with minizip, one deflated entry per file;
// the files are deflated here (archive/deflater.h) and stored raw.
#include "archive/zipper.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "archive/deflater.h"
#include "archive/detail/minizip_files.h"
#include "archive/detail/stdio_file.h"
#include "core/parallel.h"
#include "format/bytes.h"
#include "platform/platform.h"

namespace quillet::archive {

namespace {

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
    // Entries are gathered in memory and written in large pieces
    // (detail/minizip_files.h).
    zlib_filefunc64_def functions = detail::bufferedWriteFunctions();
    archive_.reset(zipOpen2_64(full->c_str(), APPEND_STATUS_CREATE, nullptr, &functions));
    writeFailed_ = false;
    if (!archive_) return false;
    baseFolder_ = full->substr(0, full->rfind('/') + 1);
    archivePath_ = *full;
    return true;
}

LocalFileTime UtcFileTime(std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm p{};
    if (gmtime_r(&when, &p) == nullptr) return LocalFileTime{};
    return LocalFileTime{p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec};
}

namespace {

// What an entry is made from: the file to read, the entry's name and its
// header fields.
struct EntrySource {
    std::string source;
    std::string entryName;
    zip_fileinfo info{};
};

bool prepareEntry(const std::string& path, const std::string& baseFolder, EntrySource& entry) {
    if (path.empty()) return false;
    entry.source = platform::isAbsolutePath(path) ? path : baseFolder + path;
    entry.entryName = bareFileName(path);
    if (entry.entryName.empty() || entry.source.size() > platform::maxPathLength()) return false;
    // Only regular files: a folder or a pipe has no bytes to store, and reading
    // a pipe could wait forever.
    if (!platform::isRegularFile(entry.source)) return false;
    LocalFileTime local;
    (void)GetFileLocalTime(entry.source, local);  // cleared fields give the earliest DOS date
    entry.info = zip_fileinfo{};
    entry.info.tmz_date = entryDate(local);
    entry.info.dosDate = 0;  // minizip derives it from tmz_date
    entry.info.internal_fa = 0;
    entry.info.external_fa = externalAttributes(platform::fileMode(entry.source).value_or(0100644u));
    return true;
}

// Starts an entry for data deflated ahead (stored raw), as
// zipOpenNewFileInZip would start it but with a Unix "version made by":
// method 8 (or 0 for content stored as it is), no extra fields, no comment,
// no encryption.
bool openRawEntry(zipFile archive, const EntrySource& entry, bool stored) {
    return zipOpenNewFileInZip4(archive, entry.entryName.c_str(), &entry.info, nullptr, 0, nullptr, 0,
                                nullptr, stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION, 1,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeByUnix,
                                0) == ZIP_OK;
}

// Reads and deflates one file (archive/deflater.h). Safe on any thread.
DeflatedEntry deflateFile(const std::string& source) noexcept {
    try {
        detail::StdioFile file = detail::openFile(source, "rb");
        if (!file) return {};
        std::vector<unsigned char> input;
        unsigned char chunk[1 << 16];
        for (;;) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
            if (n == 0) break;
            input.insert(input.end(), chunk, chunk + n);
        }
        if (std::ferror(file.get())) return {};
        return DeflateEntry(input.data(), input.size());
    } catch (...) {
        return {};
    }
}

// Stores a file deflated ahead as the next entry; true when the entry was
// started, written and closed. Once the archive could not be written
// (broken), no later entry is tried: the archive is lost anyway, and minizip
// does not free what it made for an entry whose local header it failed to
// write.
bool writeDeflated(zipFile archive, const EntrySource& entry, const DeflatedEntry& deflated, bool& broken) {
    if (!deflated.ok || broken) return false;
    const bool started = openRawEntry(archive, entry, deflated.stored);
    bool written = started;
    if (started && !deflated.data.empty()) {
        written = zipWriteInFileInZip(archive, deflated.data.data(),
                                      static_cast<unsigned>(deflated.data.size())) == ZIP_OK;
    }
    // The entry is finished also when it could not be started.
    const bool closed = zipCloseFileInZipRaw(archive, deflated.size, deflated.crc) == ZIP_OK;
    if (!(started && written && closed)) broken = true;
    return started && written && closed;
}

}  // namespace

DeflatedEntry DeflateEntry(const unsigned char* data, std::size_t n, bool mayStore) noexcept {
    DeflatedEntry out;
    try {
        if (n > 0xFFFFFFFFull - 0xFFFFull) return out;
        const unsigned char none = 0;
        const unsigned char* bytes = n == 0 ? &none : data;
        if (!deflateBytes(bytes, n, out.data)) return DeflatedEntry{};
        if (mayStore && n > 0 && out.data.size() >= n) {
            out.data.assign(bytes, bytes + n);
            out.stored = true;
        }
        out.crc = crc32Of(bytes, n);
        out.size = static_cast<std::uint32_t>(n);
        out.ok = true;
    } catch (...) {
        out = DeflatedEntry{};
    }
    return out;
}

bool QcZipper::AddDeflatedToZip(const std::string& name, const DeflatedEntry& entry,
                                const LocalFileTime& time) {
    if (!archive_ || name.empty() || name.find('/') != std::string::npos) return false;
    EntrySource source;
    source.entryName = name;
    source.info.tmz_date = entryDate(time);
    source.info.dosDate = 0;  // minizip derives it from tmz_date
    source.info.internal_fa = 0;
    source.info.external_fa = externalAttributes(kMemoryEntryMode);
    return writeDeflated(archive_.get(), source, entry, writeFailed_);
}

bool QcZipper::AddBytesToZip(const std::string& name, const unsigned char* data, std::size_t n,
                             const LocalFileTime& time) {
    if (!archive_) return false;
    return AddDeflatedToZip(name, DeflateEntry(data, n), time);
}

bool QcZipper::AddFileToZip(const std::string& path) {
    if (!archive_) return false;
    EntrySource entry;
    if (!prepareEntry(path, baseFolder_, entry)) return false;
    return writeDeflated(archive_.get(), entry, deflateFile(entry.source), writeFailed_);
}

bool QcZipper::AddFilesToZip(const std::vector<std::string>& paths, unsigned workers,
                             const std::function<bool(std::size_t, bool)>& added) {
    if (!archive_) return false;
    const std::size_t n = paths.size();
    std::vector<EntrySource> entries(n);
    std::vector<char> prepared(n, 0);
    for (std::size_t i = 0; i < n; ++i) prepared[i] = prepareEntry(paths[i], baseFolder_, entries[i]) ? 1 : 0;

    // Files are deflated ahead on worker threads, a bounded window at a time;
    // the archive is written here, in order.
    const std::size_t window = workers <= 1 ? 1 : core::windowSize();
    std::deque<core::Task<DeflatedEntry>> pending;
    std::size_t next = 0;
    const auto launch = [&] {
        while (next < n && pending.size() < window) {
            const std::string source = prepared[next] ? entries[next].source : std::string();
            pending.push_back(
                core::runAsync([source] { return source.empty() ? DeflatedEntry{} : deflateFile(source); }));
            ++next;
        }
    };
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
        launch();
        DeflatedEntry deflated = pending.front().get();
        pending.pop_front();
        const bool ok = writeDeflated(archive_.get(), entries[i], deflated, writeFailed_);
        all = all && ok;
        if (added && !added(i, ok)) {
            // The caller stops here; the files deflated ahead are dropped.
            for (auto& f : pending) f.get();
            return false;
        }
    }
    return all;
}

namespace {

constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kZip64EndRecordBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;

// A closed archive of more than 65,535 entries gets the zip64 end of central
// directory record and locator that such an archive must have (minizip
// writes them only past 4 GB), so that every reader finds all its entries.
// The entries are counted in the central directory itself. True when nothing
// was needed or the records were written.
bool addZip64End(const std::string& path) {
    detail::StdioFile file = detail::openFile(path, "r+b");
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file.get());
    if (size < static_cast<long>(kEndRecordBytes)) return false;
    const long endAt = size - static_cast<long>(kEndRecordBytes);
    unsigned char end[kEndRecordBytes];
    if (std::fseek(file.get(), endAt, SEEK_SET) != 0 ||
        std::fread(end, 1, sizeof end, file.get()) != sizeof end)
        return false;
    if (format::load<std::uint32_t>(end) != 0x06054b50u) return false;
    const std::uint32_t directorySize = format::load<std::uint32_t>(end + 12);
    const std::uint32_t directoryAt = format::load<std::uint32_t>(end + 16);
    if (format::load<std::uint16_t>(end + 10) != 0xFFFFu) return true;            // the count fits as it is
    if (directoryAt == 0xFFFFFFFFu || directorySize == 0xFFFFFFFFu) return true;  // zip64 already
    if (static_cast<std::uint64_t>(directoryAt) + directorySize != static_cast<std::uint64_t>(endAt))
        return false;

    std::vector<unsigned char> directory(directorySize);
    if (std::fseek(file.get(), static_cast<long>(directoryAt), SEEK_SET) != 0 ||
        std::fread(directory.data(), 1, directory.size(), file.get()) != directory.size())
        return false;
    std::uint64_t entries = 0;
    for (std::size_t at = 0; at < directory.size(); ++entries) {
        if (directory.size() - at < kCentralHeaderBytes ||
            format::load<std::uint32_t>(directory.data() + at) != 0x02014b50u)
            return false;
        at += kCentralHeaderBytes + format::load<std::uint16_t>(directory.data() + at + 28) +
              format::load<std::uint16_t>(directory.data() + at + 30) +
              format::load<std::uint16_t>(directory.data() + at + 32);
    }
    if (entries < 0xFFFFu) return true;

    unsigned char tail[kZip64EndRecordBytes + kZip64LocatorBytes + kEndRecordBytes] = {};
    unsigned char* record = tail;
    format::store<std::uint32_t>(record, 0x06064b50u);
    format::store<std::uint64_t>(record + 4, kZip64EndRecordBytes - 12);
    format::store<std::uint16_t>(record + 12, static_cast<std::uint16_t>(kVersionMadeByUnix & 0xFF00u) | 45u);
    format::store<std::uint16_t>(record + 14, 45);  // zip64
    format::store<std::uint64_t>(record + 24, entries);
    format::store<std::uint64_t>(record + 32, entries);
    format::store<std::uint64_t>(record + 40, directorySize);
    format::store<std::uint64_t>(record + 48, directoryAt);
    unsigned char* locator = record + kZip64EndRecordBytes;
    format::store<std::uint32_t>(locator, 0x07064b50u);
    format::store<std::uint64_t>(locator + 8, static_cast<std::uint64_t>(endAt));
    format::store<std::uint32_t>(locator + 16, 1);
    unsigned char* last = locator + kZip64LocatorBytes;
    std::memcpy(last, end, sizeof end);
    format::store<std::uint16_t>(last + 8, 0xFFFF);  // the counts are in the zip64 record
    format::store<std::uint16_t>(last + 10, 0xFFFF);
    if (std::fseek(file.get(), endAt, SEEK_SET) != 0 ||
        std::fwrite(tail, 1, sizeof tail, file.get()) != sizeof tail)
        return false;
    return detail::closeFile(file);
}

}  // namespace

bool QcZipper::CloseArchive() {
    bool ok = true;
    if (archive_) {
        ok = zipClose(archive_.release(), nullptr) == ZIP_OK;
        if (ok) ok = addZip64End(archivePath_);
    }
    baseFolder_.clear();
    archivePath_.clear();
    return ok;
}

}  // namespace quillet::archive
