// QcUnzipper: reads a Q3D archive with minizip and extracts its entries.
#include <minizip/unzip.h>

#include <vector>

#include "archive/detail/stdio_file.h"
#include "archive/zipper.h"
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
    archive_.reset(unzOpen(full->c_str()));
    if (!archive_) return false;
    outputFolder_ = withoutExtension(*full);
    return true;
}

bool QcUnzipper::ExtractAll(const std::string& folder) {
    if (!archive_ || folder.empty()) return false;
    if (!MakeFolderPath(folder)) return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(archive_.get(), &global) != UNZ_OK || global.number_entry == 0) return false;
    if (!GoToFirstEntry()) return false;
    for (;;) {
        if (!ExtractCurrentEntry(folder)) return false;
        // Every step moves on to the next header of the central directory, so
        // the loop ends with the list; a damaged header ends it as a failure
        // rather than as the last entry.
        const int next = unzGoToNextFile(archive_.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) return true;
        if (next != UNZ_OK) return false;
    }
}

bool QcUnzipper::GoToFirstEntry() { return archive_ && unzGoToFirstFile(archive_.get()) == UNZ_OK; }

bool QcUnzipper::GoToNextEntry() { return archive_ && unzGoToNextFile(archive_.get()) == UNZ_OK; }

bool QcUnzipper::ReadEntryInfo(EntryInfo& info) {
    if (!archive_) return false;
    info = EntryInfo{};
    const std::size_t nameLimit = platform::maxPathLength();
    std::vector<char> name(nameLimit + 1, '\0');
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
    // An entry that declares more than the limit is not even started.
    if (info.uncompressedSize > entrySizeLimit_) return false;

    if (!MakeParentFolders(target)) return false;
    detail::StdioFile out = detail::openFile(target, "wb");
    if (!out) return false;
    if (unzOpenCurrentFile(archive_.get()) != UNZ_OK) {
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
        got = unzReadCurrentFile(archive_.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (n > entrySizeLimit_ - total) {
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
    const bool entryClosed = unzCloseCurrentFile(archive_.get()) == UNZ_OK;
    if (!(reachedEnd && fileClosed && entryClosed)) {
        // A cut-short or damaged file must not pass for the entry.
        (void)platform::removeFile(target);
        return false;
    }
    (void)ApplyEntryTime(target, info.dosDateTime);  // the bytes are right even when the time is not
    return true;
}

bool QcUnzipper::CloseArchive() {
    bool ok = true;
    if (void* handle = archive_.release()) {
        unzCloseCurrentFile(handle);
        ok = unzClose(handle) == UNZ_OK;
    }
    outputFolder_.clear();
    return ok;
}

}  // namespace quillet::archive
