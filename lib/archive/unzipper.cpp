// QcUnzipper: reads a Q3D archive with minizip and extracts its entries.
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "archive/detail/minizip_files.h"
#include "archive/detail/stdio_file.h"
#include "archive/zipper.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "format/entry_sizes.h"
#include "platform/platform.h"

namespace quillet::archive {

namespace {

constexpr std::size_t kChunkBytes = 2048;
constexpr std::size_t kCommentChars = 255;

// Unix mode bits in the high half of the external attributes.
constexpr std::uint32_t kModeTypeMask = 0170000u;
constexpr std::uint32_t kModeDirectory = 0040000u;
constexpr std::uint32_t kDosDirectory = 0x10u;

bool isDirectoryEntry(std::uint32_t externalAttributes) {
    return (externalAttributes & kDosDirectory) != 0 ||
           ((externalAttributes >> 16) & kModeTypeMask) == kModeDirectory;
}

// The archive's full path without its extension.
std::string withoutExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// A minizip reader of the archive at path whose small reads come from
// windows of the file held in memory (detail/minizip_files.h).
unzFile openReader(const std::string& path) {
    zlib_filefunc64_def functions = detail::windowedReadFunctions();
    return unzOpen2_64(path.c_str(), &functions);
}

// The largest entry inflated whole in memory (with libdeflate); a larger one
// streams through minizip's inflater in chunks.
constexpr std::uint64_t kWholeEntryBytes = format::kMaxEntryBytes;

struct DecompressorCloser {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* threadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorCloser> d(
        libdeflate_alloc_decompressor());
    return d.get();
}

// Inflates the compressed bytes raw of an entry stored with method into out:
// exactly the declared size, with the declared CRC-32.
bool inflateRaw(std::uint32_t method, const unsigned char* raw, std::size_t rawSize, const EntryInfo& info,
                std::vector<unsigned char>& out) {
    if (rawSize != info.compressedSize) return false;
    out.resize(info.uncompressedSize);
    if (method == format::kMethodStored) {
        if (rawSize != out.size()) return false;
        std::copy(raw, raw + rawSize, out.begin());
    } else if (method == format::kMethodDeflated) {
        libdeflate_decompressor* d = threadDecompressor();
        std::size_t given = 0;
        if (d == nullptr ||
            libdeflate_deflate_decompress(d, raw, rawSize, out.data(), out.size(), &given) !=
                LIBDEFLATE_SUCCESS ||
            given != out.size())
            return false;
    } else {
        return false;
    }
    return libdeflate_crc32(0, out.data(), out.size()) == info.crc;
}

// Reads the current entry of handle, opened raw, whole into out: its
// compressed bytes grow the buffer only as far as the archive gives them,
// and the inflated entry must be exactly the declared size (at most limit)
// with the declared CRC-32. False for anything else, an entry method other
// than stored or deflated included.
bool inflateCurrentEntry(void* handle, const EntryInfo& info, std::uint64_t limit,
                         std::vector<unsigned char>& out) {
    if (info.uncompressedSize > limit) return false;
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK) return false;
    std::vector<unsigned char> raw;
    bool ok = method == static_cast<int>(format::kMethodStored) ||
              method == static_cast<int>(format::kMethodDeflated);
    for (std::size_t at = 0; ok;) {
        const std::size_t room = std::max<std::size_t>(kChunkBytes, std::min<std::size_t>(at, 1u << 24));
        raw.resize(at + room);
        const int got = unzReadCurrentFile(handle, raw.data() + at, static_cast<unsigned>(room));
        if (got < 0) ok = false;
        if (got <= 0) {
            raw.resize(at);
            break;
        }
        at += static_cast<std::size_t>(got);
    }
    // A raw read checks no CRC: inflateRaw does, on the inflated bytes.
    if (unzCloseCurrentFile(handle) != UNZ_OK) ok = false;
    return ok && inflateRaw(static_cast<std::uint32_t>(method), raw.data(), raw.size(), info, out);
}

// Writes the current entry of handle to target, CRC checked, with the
// entry's time: at most limit bytes, as far as it really decompresses
// whatever size its header declares for an entry too large to inflate
// whole, else exactly its declared size. A file that fails is removed.
bool writeCurrentEntry(void* handle, const EntryInfo& info, const std::string& target, std::uint64_t limit) {
    if (!MakeParentFolders(target)) return false;
    const bool whole = info.uncompressedSize <= std::min(limit, kWholeEntryBytes);
    std::vector<unsigned char> bytes;
    if (whole && !inflateCurrentEntry(handle, info, limit, bytes)) return false;
    detail::StdioFile out = detail::openFile(target, "wb");
    if (!out) return false;
    if (whole) {
        const bool written =
            bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        if (!detail::closeFile(out) || !written) {
            (void)platform::removeFile(target);
            return false;
        }
        (void)ApplyEntryTime(target, info.dosDateTime);
        return true;
    }
    if (unzOpenCurrentFile(handle) != UNZ_OK) {
        out.reset();
        (void)platform::removeFile(target);
        return false;
    }

    // The fixed chunk is all that is held: an entry is written as far as it
    // really decompresses, whatever size its header declares.
    char chunk[kChunkBytes];
    std::uint64_t total = 0;
    int got = 0;
    bool ok = true;
    for (;;) {
        got = unzReadCurrentFile(handle, chunk, sizeof chunk);
        if (got <= 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (n > limit - total) {
            ok = false;
            break;
        }
        total += n;
        if (std::fwrite(chunk, 1, n, out.get()) != n) {
            ok = false;
            break;
        }
    }
    const bool reachedEnd = ok && got == 0;
    const bool fileClosed = detail::closeFile(out);
    // Closing the entry after its last byte checks the CRC-32.
    const bool entryClosed = unzCloseCurrentFile(handle) == UNZ_OK;
    if (!(reachedEnd && fileClosed && entryClosed)) {
        // A cut-short or damaged file must not pass for the entry.
        (void)platform::removeFile(target);
        return false;
    }
    (void)ApplyEntryTime(target, info.dosDateTime);  // the bytes are right even when the time is not
    return true;
}

// The most bytes the entry may give: the limit, and no more than its
// compressed bytes can inflate to.
std::uint64_t entryLimit(const EntryInfo& info, std::uint64_t limit) {
    return std::min(limit, format::inflatedSizeBound(info.compressionMethod, info.compressedSize));
}

// What walkWanted's take makes of one wanted entry.
enum class Taken { fine, failed, restart };

// Walks the central directory of handle from its current entry: the wanted
// entries (with the limit wanted gives, at most limit) that are safe go to
// take(info, limit), the others to skipped (when given) or, unsafe, to
// failed. False in ok when any entry failed, in listed when the directory
// could not be listed to its end; true when take asked to start again.
template <class Take>
bool walkWanted(QcUnzipper& unzipper, void* handle, const QcUnzipper::EntryFilter& wanted,
                std::uint64_t limit, std::vector<std::string>* skipped, std::vector<std::string>& failed,
                bool& ok, bool& listed, Take&& take) {
    ok = listed = true;
    for (;;) {
        EntryInfo info;
        std::optional<std::uint64_t> most = limit;
        if (!unzipper.ReadEntryInfo(info)) {
            ok = listed = false;
        } else if (wanted && !(most = wanted(info))) {
            if (skipped != nullptr) skipped->push_back(info.name);
        } else if (!IsSafeEntryName(info.name)) {
            ok = false;
            failed.push_back(info.name);
        } else {
            const std::string name = info.name;
            const Taken taken = take(std::move(info), std::min(*most, limit));
            if (taken == Taken::restart) return true;
            if (taken == Taken::failed) {
                ok = false;
                failed.push_back(name);
            }
        }
        const int next = unzGoToNextFile(handle);
        if (next == UNZ_END_OF_LIST_OF_FILE) return false;
        if (next != UNZ_OK) {
            ok = listed = false;
            return false;
        }
    }
}

}  // namespace

namespace detail {
void UnzipCloser::operator()(void* handle) const noexcept {
    unzCloseCurrentFile(handle);
    unzClose(handle);
}
}  // namespace detail

QcUnzipper::~QcUnzipper() { (void)CloseArchive(); }

bool QcUnzipper::OpenArchive(const std::string& path) {
    (void)CloseArchive();
    if (path.empty()) return false;
    const std::optional<std::string> full = platform::absolutePath(path);
    if (!full || full->empty() || full->back() == '/') return false;
    // Opening a pipe would wait for a writer, and a device has no end.
    if (platform::isDeviceOrPipe(*full)) return false;
    archive_.reset(openReader(*full));
    if (!archive_) return false;
    outputFolder_ = withoutExtension(*full);
    archivePath_ = *full;
    return true;
}

bool QcUnzipper::ExtractAll(const std::string& folder) {
    failedEntries_.clear();
    everyEntryTried_ = false;
    if (!archive_ || folder.empty()) return false;
    if (!MakeFolderPath(folder)) return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(archive_.get(), &global) != UNZ_OK) return false;
    if (global.number_entry == 0) {
        everyEntryTried_ = true;
        return false;
    }
    if (!GoToFirstEntry()) return false;
    for (;;) {
        if (core::cancelRequested()) return false;
        if (!ExtractCurrentEntry(folder)) {
            EntryInfo info;
            if (ReadEntryInfo(info)) failedEntries_.push_back(info.name);
            return false;
        }
        // Every step moves on to the next header of the central directory, so
        // the loop ends with the list; a damaged header ends it as a failure
        // rather than as the last entry.
        const int next = unzGoToNextFile(archive_.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) {
            everyEntryTried_ = true;
            return true;
        }
        if (next != UNZ_OK) return false;
    }
}

bool QcUnzipper::ExtractAllInParallel(const std::string& folder, unsigned workers) {
    if (workers <= 1 || archivePath_.empty()) return ExtractAll(folder);
    return ExtractWanted(folder, workers, {}, nullptr);
}

bool QcUnzipper::ExtractWanted(const std::string& folder, unsigned workers, const EntryFilter& wanted,
                               std::vector<std::string>* skipped) {
    failedEntries_.clear();
    everyEntryTried_ = false;
    if (!archive_ || folder.empty()) return false;
    if (!MakeFolderPath(folder)) return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(archive_.get(), &global) != UNZ_OK) return false;
    if (global.number_entry == 0) {
        everyEntryTried_ = true;
        return false;
    }
    if (!GoToFirstEntry()) return false;

    // One pass over the central directory, here: the checks of every entry,
    // the folders, and where each file entry starts.
    struct Job {
        unz_file_pos position;
        EntryInfo info;
        std::string target;
        std::uint64_t limit = 0;
    };
    std::vector<Job> jobs;
    std::set<std::string> targets;
    bool ok = true;
    bool listed = true;
    const bool restart =
        walkWanted(*this, archive_.get(), wanted, entrySizeLimit_, skipped, failedEntries_, ok, listed,
                   [&](EntryInfo info, std::uint64_t limit) {
                       Job job{};
                       job.info = std::move(info);
                       job.limit = entryLimit(job.info, limit);
                       job.target = detail::joinPath(folder, job.info.name);
                       if (job.target.size() > platform::maxPathLength()) return Taken::failed;
                       if (job.info.isDirectory)
                           return MakeFolderPath(job.target) ? Taken::fine : Taken::failed;
                       if (job.info.uncompressedSize > job.limit || !MakeParentFolders(job.target) ||
                           unzGetFilePos(archive_.get(), &job.position) != UNZ_OK)
                           return Taken::failed;
                       if (!targets.insert(job.target).second) {
                           // Two entries of one name: the later must replace the earlier,
                           // as one after the other does; of the wanted ones only the
                           // later is written.
                           if (!wanted) return Taken::restart;
                           for (Job& earlier : jobs)
                               if (earlier.target == job.target) earlier = std::move(job);
                           return Taken::fine;
                       }
                       jobs.push_back(std::move(job));
                       return Taken::fine;
                   });
    if (restart) return ExtractAll(folder);

    // The files, on worker threads, each with a reader of its own.
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> stopped{false};
    std::vector<char> written(jobs.size(), 0);
    const auto work = [&] {
        UnzipHandle reader(openReader(archivePath_));
        for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++) {
            if (core::cancelRequested()) {
                stopped = true;
                break;
            }
            written[j] = reader && unzGoToFilePos(reader.get(), &jobs[j].position) == UNZ_OK &&
                         writeCurrentEntry(reader.get(), jobs[j].info, jobs[j].target, jobs[j].limit);
        }
    };
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(workers, jobs.size()));
    std::vector<core::Task<void>> running;
    for (unsigned t = 1; t < threads; ++t) running.push_back(core::runAsync(work));
    work();
    for (auto& f : running) f.get();
    bool allWritten = true;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (written[j] != 0) continue;
        allWritten = false;
        if (!stopped) failedEntries_.push_back(jobs[j].info.name);
    }
    everyEntryTried_ = listed && !stopped;
    return ok && allWritten;
}

bool QcUnzipper::LocateWanted(const EntryFilter& wanted, std::vector<EntryLocation>& located,
                              std::vector<std::string>* skipped) {
    failedEntries_.clear();
    everyEntryTried_ = false;
    located.clear();
    if (!archive_) return false;
    const std::optional<std::uint64_t> fileBytes = platform::fileSize(archivePath_);
    unz_global_info global{};
    if (!fileBytes || unzGetGlobalInfo(archive_.get(), &global) != UNZ_OK) return false;
    if (global.number_entry == 0) {
        everyEntryTried_ = true;
        return false;
    }
    if (!GoToFirstEntry()) return false;
    std::map<std::string, std::size_t> byName;
    bool ok = true;
    bool listed = true;
    (void)walkWanted(*this, archive_.get(), wanted, entrySizeLimit_, skipped, failedEntries_, ok, listed,
                     [&](EntryInfo info, std::uint64_t limit) {
                         if (info.isDirectory) return Taken::fine;
                         EntryLocation entry;
                         entry.info = std::move(info);
                         entry.limit = entryLimit(entry.info, limit);
                         if (entry.info.uncompressedSize > entry.limit ||
                             (entry.info.compressionMethod != format::kMethodStored &&
                              entry.info.compressionMethod != format::kMethodDeflated))
                             return Taken::failed;
                         int method = 0, level = 0;
                         if (unzOpenCurrentFile2(archive_.get(), &method, &level, 1) != UNZ_OK)
                             return Taken::failed;
                         const ZPOS64_T at = unzGetCurrentFileZStreamPos64(archive_.get());
                         unzCloseCurrentFile(archive_.get());
                         entry.dataOffset = static_cast<std::uint64_t>(at);
                         if (at == 0 || static_cast<std::uint32_t>(method) != entry.info.compressionMethod ||
                             entry.dataOffset > *fileBytes ||
                             entry.info.compressedSize > *fileBytes - entry.dataOffset)
                             return Taken::failed;
                         if (const auto it = byName.find(entry.info.name); it != byName.end()) {
                             // Of two entries of one name the later is the one.
                             located[it->second] = std::move(entry);
                         } else {
                             byName.emplace(entry.info.name, located.size());
                             located.push_back(std::move(entry));
                         }
                         return Taken::fine;
                     });
    everyEntryTried_ = listed;
    return ok;
}

bool ReadLocatedEntry(const std::string& path, const EntryLocation& entry, std::vector<unsigned char>& out) {
    out.clear();
    detail::StdioFile file = detail::openFile(path, "rb");
    std::vector<unsigned char> raw(entry.info.compressedSize);
    const bool read = file && ::fseeko(file.get(), static_cast<off_t>(entry.dataOffset), SEEK_SET) == 0 &&
                      std::fread(raw.data(), 1, raw.size(), file.get()) == raw.size();
    if (read && entry.info.uncompressedSize <= entry.limit &&
        inflateRaw(entry.info.compressionMethod, raw.data(), raw.size(), entry.info, out))
        return true;
    out.clear();
    return false;
}

bool InflateLocatedEntry(const unsigned char* archive, std::size_t size, const EntryLocation& entry,
                         std::vector<unsigned char>& out) {
    out.clear();
    const bool inside = entry.dataOffset <= size && entry.info.compressedSize <= size - entry.dataOffset;
    if (inside && entry.info.uncompressedSize <= entry.limit &&
        inflateRaw(entry.info.compressionMethod, archive + entry.dataOffset, entry.info.compressedSize,
                   entry.info, out))
        return true;
    out.clear();
    return false;
}

struct LocatedEntryReader::State {
    detail::StdioFile file;
    EntryInfo info;
    std::uint64_t limit = 0;
    std::uint64_t compressedLeft = 0;
    std::uint64_t given = 0;
    std::uint32_t crc = 0;
    z_stream z{};
    bool inflating = false;
    bool ended = false;  // the stream reached its end
    bool failed = false;
    std::vector<unsigned char> in = std::vector<unsigned char>(1u << 16);
};

LocatedEntryReader::LocatedEntryReader(const std::string& path, const EntryLocation& entry)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.info = entry.info;
    s.limit = entry.limit;
    s.compressedLeft = entry.info.compressedSize;
    s.file = detail::openFile(path, "rb");
    s.failed = !s.file || entry.info.uncompressedSize > entry.limit ||
               ::fseeko(s.file.get(), static_cast<off_t>(entry.dataOffset), SEEK_SET) != 0;
    if (s.failed || entry.info.compressionMethod == format::kMethodStored) return;
    if (entry.info.compressionMethod != format::kMethodDeflated || inflateInit2(&s.z, -MAX_WBITS) != Z_OK) {
        s.failed = true;
        return;
    }
    s.inflating = true;
}

LocatedEntryReader::~LocatedEntryReader() {
    if (state_->inflating) inflateEnd(&state_->z);
}

std::size_t LocatedEntryReader::read(unsigned char* out, std::size_t n) {
    State& s = *state_;
    if (s.failed || s.ended || n == 0) return 0;
    std::size_t got = 0;
    if (!s.inflating) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.compressedLeft));
        got = want == 0 ? 0 : std::fread(out, 1, want, s.file.get());
        if (got != want) s.failed = true;
        s.compressedLeft -= got;
        if (s.compressedLeft == 0) s.ended = true;
    } else {
        s.z.next_out = out;
        s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        while (s.z.avail_out > 0 && !s.failed && !s.ended) {
            if (s.z.avail_in == 0 && s.compressedLeft > 0) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(s.in.size(), s.compressedLeft));
                if (std::fread(s.in.data(), 1, want, s.file.get()) != want) {
                    s.failed = true;
                    break;
                }
                s.compressedLeft -= want;
                s.z.next_in = s.in.data();
                s.z.avail_in = static_cast<uInt>(want);
            }
            const int r = ::inflate(&s.z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                s.ended = true;
            } else if (r != Z_OK && !(r == Z_BUF_ERROR && s.z.avail_in == 0 && s.compressedLeft > 0)) {
                s.failed = true;
            }
        }
        got = static_cast<std::size_t>(s.z.next_out - out);
    }
    if (s.given + got > std::min<std::uint64_t>(s.limit, s.info.uncompressedSize)) s.failed = true;
    if (s.failed) return 0;
    s.crc = static_cast<std::uint32_t>(libdeflate_crc32(s.crc, out, got));
    s.given += got;
    return got;
}

bool LocatedEntryReader::whole() const {
    const State& s = *state_;
    return !s.failed && s.ended && s.compressedLeft == 0 && s.given == s.info.uncompressedSize &&
           s.crc == s.info.crc;
}

bool QcUnzipper::GoToFirstEntry() { return archive_ && unzGoToFirstFile(archive_.get()) == UNZ_OK; }

bool QcUnzipper::GoToNextEntry() { return archive_ && unzGoToNextFile(archive_.get()) == UNZ_OK; }

bool QcUnzipper::ReadEntryInfo(EntryInfo& info) {
    if (!archive_) return false;
    info = EntryInfo{};
    const std::size_t nameLimit = platform::maxPathLength();
    // One buffer for the names of all entries: minizip writes no more than
    // an entry's name into it.
    std::vector<char>& name = nameBuffer_;
    if (name.size() != nameLimit + 1) name.assign(nameLimit + 1, '\0');
    char comment[kCommentChars + 1] = {};
    unz_file_info fi{};
    if (unzGetCurrentFileInfo(archive_.get(), &fi, name.data(), name.size(), nullptr, 0, comment,
                              sizeof comment) != UNZ_OK) {
        return false;
    }
    // A name this platform cannot hold as a path would come back cut short,
    // and a shortened name could stand for another entry.
    if (fi.size_filename > nameLimit) return false;
    info.name.assign(name.data(), fi.size_filename);
    info.comment.assign(comment, fi.size_file_comment < kCommentChars ? fi.size_file_comment : kCommentChars);
    info.versionMadeBy = static_cast<std::uint32_t>(fi.version);
    info.versionNeeded = static_cast<std::uint32_t>(fi.version_needed);
    info.flags = static_cast<std::uint32_t>(fi.flag);
    info.compressionMethod = static_cast<std::uint32_t>(fi.compression_method);
    info.dosDateTime = static_cast<std::uint32_t>(fi.dosDate);
    info.crc = static_cast<std::uint32_t>(fi.crc);
    info.compressedSize = static_cast<std::uint32_t>(fi.compressed_size);
    info.uncompressedSize = static_cast<std::uint32_t>(fi.uncompressed_size);
    info.internalAttributes = static_cast<std::uint32_t>(fi.internal_fa);
    info.externalAttributes = static_cast<std::uint32_t>(fi.external_fa);
    info.isDirectory = isDirectoryEntry(info.externalAttributes);
    return true;
}

bool QcUnzipper::ExtractCurrentEntry(const std::string& folder) {
    if (!archive_) return false;
    const std::string& base = folder.empty() ? outputFolder_ : folder;
    if (!MakeFolderPath(base)) return false;
    EntryInfo info;
    if (!ReadEntryInfo(info)) return false;
    // Nothing may land outside |base|: absolute names, ".." and empty names
    // are refused before anything is written.
    if (!IsSafeEntryName(info.name)) return false;
    const std::string target = detail::joinPath(base, info.name);
    if (target.size() > platform::maxPathLength()) return false;
    // A folder entry is made below |base| like every other entry.
    if (info.isDirectory) return MakeFolderPath(target);
    // An entry that declares more than the limit, or more than its compressed
    // bytes can hold, is not even started.
    const std::uint64_t limit = entryLimit(info, entrySizeLimit_);
    if (info.uncompressedSize > limit) return false;

    return writeCurrentEntry(archive_.get(), info, target, limit);
}

bool QcUnzipper::ReadCurrentEntry(std::uint64_t limit, std::vector<unsigned char>& out,
                                  std::uint64_t& dataOffset) {
    out.clear();
    dataOffset = 0;
    EntryInfo info;
    if (!archive_ || !ReadEntryInfo(info) || info.isDirectory || !IsSafeEntryName(info.name)) return false;
    const std::uint64_t most = entryLimit(info, std::min(limit, entrySizeLimit_));
    if (info.uncompressedSize > most) return false;
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(archive_.get(), &method, &level, 1) != UNZ_OK) return false;
    dataOffset = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(archive_.get()));
    unzCloseCurrentFile(archive_.get());
    if (inflateCurrentEntry(archive_.get(), info, most, out)) return true;
    out.clear();
    return false;
}

bool QcUnzipper::CloseArchive() {
    bool ok = true;
    if (void* handle = archive_.release()) {
        unzCloseCurrentFile(handle);
        ok = unzClose(handle) == UNZ_OK;
    }
    outputFolder_.clear();
    archivePath_.clear();
    return ok;
}

bool isZipStart(const unsigned char* head, std::size_t n) {
    return n >= 4 && head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

std::string zipOpenProblem(const std::string& path) {
    if (platform::isDeviceOrPipe(path)) return "it is a pipe or a device, not a file";
    if (platform::isDirectory(path)) return "it is a folder";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::string("it cannot be read: ") + std::strerror(errno);
    if (fseeko(file.get(), 0, SEEK_END) != 0) return "it cannot be read to its end";
    const off_t size = ftello(file.get());
    if (size <= 0) return size == 0 ? "the file is empty" : "it cannot be read to its end";
    unsigned char head[4] = {0};
    std::rewind(file.get());
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    if (got == 4 && std::memcmp(head, "LASF", 4) == 0) return "it is a LAS file";
    const bool zipStart = isZipStart(head, got);
    // The end record lies in the last 22 bytes, or before a comment of at most 65,535.
    const off_t tail = std::min<off_t>(size, 22 + 65535);
    std::vector<unsigned char> last(static_cast<std::size_t>(tail));
    bool hasEnd = false;
    if (fseeko(file.get(), size - tail, SEEK_SET) == 0 &&
        std::fread(last.data(), 1, last.size(), file.get()) == last.size()) {
        for (std::size_t at = last.size() >= 22 ? last.size() - 22 + 1 : 0; at-- > 0 && !hasEnd;)
            hasEnd = std::memcmp(last.data() + at, "PK\x05\x06", 4) == 0;
    }
    if (!zipStart && !hasEnd) return "it is not a zip archive";
    if (!hasEnd) return "the end of its zip directory is missing: the file is cut short or damaged";
    return "its zip directory is damaged";
}

}  // namespace quillet::archive
