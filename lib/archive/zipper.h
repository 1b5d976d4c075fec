// The zip container of a Q3D file. QcZipper writes an archive, adding whole
// files from disk as deflated entries under their bare file names; QcUnzipper
// reads an archive and extracts its entries into a folder, making the folders
// it needs and giving each file the time stored in its entry. Both sit on
// minizip. Every operation reports failure through its bool result only and
// never throws. Extraction never writes outside the folder it is given: names
// that are absolute, empty or climb out with ".." are refused. An object is
// used by one thread at a time; objects share no state.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::archive {

namespace detail {
struct ZipCloser {
    void operator()(void* handle) const noexcept;
};
struct UnzipCloser {
    void operator()(void* handle) const noexcept;
};
}  // namespace detail

// Move-only owners of minizip handles; the deleters close without a comment.
using ZipHandle = std::unique_ptr<void, detail::ZipCloser>;
using UnzipHandle = std::unique_ptr<void, detail::UnzipCloser>;

// What ReadEntryInfo tells about the current entry. The name keeps the "/"
// separators it has in the archive.
struct EntryInfo {
    std::string name;
    std::string comment;
    std::uint32_t versionMadeBy = 0;
    std::uint32_t versionNeeded = 0;
    std::uint32_t flags = 0;
    std::uint32_t compressionMethod = 0;
    std::uint32_t dosDateTime = 0;  // DOS date in the high 16 bits, time in the low 16
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;  // Unix mode in the high 16 bits, DOS bits in the low
    bool isDirectory = false;              // DOS bit 0x10 or a directory Unix mode
};

// A file's last-write time as local calendar time.
struct LocalFileTime {
    int year = 0;   // full year, e.g. 2024
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The content of one entry deflated ahead (archive/deflater.h), ready to be
// stored: made on any thread by DeflateEntry, written by AddDeflatedToZip.
struct DeflatedEntry {
    bool ok = false;  // false when the content could not be deflated
    bool stored = false;  // data is the content itself, stored (method 0)
    std::vector<unsigned char> data;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;  // bytes of the content
};

// Deflates data[0, n) as an entry's content; not ok for content of 4 GB or
// more or when no compressor could be had. With mayStore, content that
// deflating cannot shrink is stored as it is instead (5 bytes less for each
// 64 KiB). Safe on any thread.
DeflatedEntry DeflateEntry(const unsigned char* data, std::size_t n, bool mayStore = false) noexcept;

// The local time now, as the last-write time of a file written now would
// read; cleared fields when the clock cannot be read.
LocalFileTime CurrentLocalTime();
// The calendar time (UTC) of seconds since the epoch, as the entries of an
// archive of fixed entry times carry it.
LocalFileTime UtcFileTime(std::int64_t seconds);

// The Unix mode an entry made from memory carries: a regular file, rw-r--r--.
inline constexpr unsigned kMemoryEntryMode = 0100644u;

// No limit on the bytes one extracted entry may hold.
inline constexpr std::uint64_t kUnlimitedEntrySize = std::numeric_limits<std::uint64_t>::max();

// Where the data of one wanted entry lies in its archive file, so that it can
// be read later, on any thread (ReadLocatedEntry).
struct EntryLocation {
    EntryInfo info;
    std::uint64_t dataOffset = 0;  // of the entry's compressed bytes in the file
    std::uint64_t limit = 0;       // the most bytes it may inflate to
};

class QcZipper {
public:
    QcZipper() = default;
    virtual ~QcZipper();
    QcZipper(QcZipper&&) noexcept = default;
    QcZipper& operator=(QcZipper&&) noexcept = default;

    // Closes an archive still open, then creates a new archive at |path|
    // (an existing file is replaced).
    bool OpenArchive(const std::string& path);
    // Adds one file as a deflated entry named after the file, without folders.
    // An absolute |path| is read as it is; a relative one against baseFolder.
    bool AddFileToZip(const std::string& path);
    // Adds the files in their order, each as AddFileToZip would, deflating up
    // to |workers| files at once on worker threads while the archive itself is
    // written on the calling thread. After each file, added(index, ok) runs on
    // the calling thread; when it returns false no further file is added.
    // True when every file was added.
    bool AddFilesToZip(const std::vector<std::string>& paths, unsigned workers,
                       const std::function<bool(std::size_t, bool)>& added);
    // Adds an entry deflated ahead under |name| (a bare file name, no folders),
    // with the date fields of |time| and the mode kMemoryEntryMode, exactly as
    // AddFileToZip stores a file of that content written at that time. False
    // when no archive is open, the name is empty or holds a "/", the entry is
    // not ok, or the archive cannot be written.
    bool AddDeflatedToZip(const std::string& name, const DeflatedEntry& entry, const LocalFileTime& time);
    // The same for content in memory, deflated on the calling thread.
    bool AddBytesToZip(const std::string& name, const unsigned char* data, std::size_t n,
                       const LocalFileTime& time);
    // Writes the central directory and closes the archive; true when there was
    // nothing to close or the archive was completed. An archive of 65,535
    // entries or more gets its zip64 end records.
    bool CloseArchive();

    // Folder of the open archive, ending in "/"; empty when none is open.
    const std::string& baseFolder() const { return baseFolder_; }

private:
    ZipHandle archive_;
    bool writeFailed_ = false;  // an entry could not be written: the archive is lost
    std::string baseFolder_;
    std::string archivePath_;
};

// Why the file at path cannot be opened as a zip archive, for a person: it
// is a pipe or a device, cannot be read, is empty, is a LAS file, is no zip
// archive, lacks the end of its zip directory (a file cut short) or has a
// damaged one.
std::string zipOpenProblem(const std::string& path);
// Whether the first n bytes of a file begin as a zip archive does (a local
// entry header, or the end record of an empty archive).
bool isZipStart(const unsigned char* head, std::size_t n);

class QcUnzipper {
public:
    QcUnzipper() = default;
    virtual ~QcUnzipper();
    QcUnzipper(QcUnzipper&&) noexcept = default;
    QcUnzipper& operator=(QcUnzipper&&) noexcept = default;

    // Closes an archive still open, then opens |path| for reading.
    bool OpenArchive(const std::string& path);
    // Extracts every entry into |folder|; false when there is no archive, the
    // archive has no entries, or any entry fails.
    bool ExtractAll(const std::string& folder);
    // The same, with the files written by up to |workers| threads, each with
    // a reader of its own. Entries are checked as ExtractAll checks them;
    // after a failure, entries behind it may still have been written. An
    // archive with two entries of one name is extracted one entry at a time.
    bool ExtractAllInParallel(const std::string& folder, unsigned workers);
    // The same for the entries wanted gives a limit for (at most the entry
    // size limit), on up to |workers| threads (one: the calling thread only);
    // the names of the others are added to skipped (when given) and nothing
    // of them is written. Of two wanted entries of one name only the later is
    // written. failedEntries and everyEntryTried tell of the wanted entries.
    using EntryFilter = std::function<std::optional<std::uint64_t>(const EntryInfo&)>;
    bool ExtractWanted(const std::string& folder, unsigned workers, const EntryFilter& wanted,
                       std::vector<std::string>* skipped);
    // After ExtractAll or ExtractAllInParallel: the names of the entries that
    // were listed but not written whole (write failure, damaged data, refused
    // name), and whether every entry of the central directory was listed and
    // tried (false when the directory is damaged, the extraction stopped
    // early or a cancel was requested). An entry neither failed nor written is
    // one the archive does not hold only when everyEntryTried().
    const std::vector<std::string>& failedEntries() const { return failedEntries_; }
    bool everyEntryTried() const { return everyEntryTried_; }
    bool GoToFirstEntry();
    bool GoToNextEntry();
    bool ReadEntryInfo(EntryInfo& info);
    // Writes the current entry below |folder|, or below outputFolder when
    // |folder| is empty.
    bool ExtractCurrentEntry(const std::string& folder = std::string());
    // Reads the current entry whole into out, inflated and checked as
    // ExtractCurrentEntry checks what it writes (a safe name, no folder, at
    // most limit and the entry size limit, the declared size and CRC-32);
    // dataOffset receives where its data starts in the file. False, with out
    // empty, for anything else.
    bool ReadCurrentEntry(std::uint64_t limit, std::vector<unsigned char>& out, std::uint64_t& dataOffset);
    // Closes the current entry and the archive and clears outputFolder.
    bool CloseArchive();

    // The archive's full path without its extension: the default folder.
    const std::string& outputFolder() const { return outputFolder_; }

    // The most bytes one entry may decompress to; an entry that holds more
    // fails and its file is removed. Whatever the limit, an entry never gives
    // more than its compressed size can inflate to (1032 : 1 for deflate).
    void setEntrySizeLimit(std::uint64_t bytes) { entrySizeLimit_ = bytes; }
    std::uint64_t entrySizeLimit() const { return entrySizeLimit_; }

    // The wanted entries as ExtractWanted picks and checks them, located in
    // the file rather than written: nothing is inflated and no file is made.
    // An entry of a method other than stored or deflated, one that declares
    // more than its limit, or one whose data lies beyond the file, fails.
    // failedEntries and everyEntryTried tell as after ExtractWanted.
    bool LocateWanted(const EntryFilter& wanted, std::vector<EntryLocation>& located,
                      std::vector<std::string>* skipped);
    // The full path of the open archive; empty when none is open.
    const std::string& archivePath() const { return archivePath_; }

private:
    UnzipHandle archive_;
    std::string outputFolder_;
    std::string archivePath_;
    std::uint64_t entrySizeLimit_ = kUnlimitedEntrySize;
    std::vector<std::string> failedEntries_;
    bool everyEntryTried_ = false;
    std::vector<char> nameBuffer_;  // of ReadEntryInfo
};

// Reads a located entry of the archive at path into out, inflated whole (at
// most its limit, exactly its declared size) and checked against its CRC-32.
// Safe on any thread; false (out empty) when the entry cannot be read whole.
bool ReadLocatedEntry(const std::string& path, const EntryLocation& entry, std::vector<unsigned char>& out);

// The same from the bytes of the whole archive held in memory.
bool InflateLocatedEntry(const unsigned char* archive, std::size_t size, const EntryLocation& entry,
                         std::vector<unsigned char>& out);

// Reads a located entry in pieces, for entries too large to hold whole: the
// inflated bytes in order, at most the entry's limit; whole() tells, after
// the last piece, whether the entry was exactly its declared size with its
// CRC-32. Holds the file and a few chunks, never the entry.
class LocatedEntryReader {
public:
    LocatedEntryReader(const std::string& path, const EntryLocation& entry);
    ~LocatedEntryReader();
    LocatedEntryReader(const LocatedEntryReader&) = delete;
    LocatedEntryReader& operator=(const LocatedEntryReader&) = delete;
    // Up to n bytes into out, as many as remain; 0 at the end or after a failure.
    std::size_t read(unsigned char* out, std::size_t n);
    bool whole() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Makes sure that the folder |path| exists, creating missing parents first.
// False for an empty path or an existing file. A relative name without any
// "/" that does not exist gives true and nothing is made.
bool MakeFolderPath(const std::string& path);
// Makes sure that the folder part of the file path |path| exists; false for a
// path without "/".
bool MakeParentFolders(const std::string& path);
// Sets a file's last-write time from a DOS date (high 16 bits) and time (low
// 16 bits) taken as local time; the last-access time is kept.
bool ApplyEntryTime(const std::string& path, std::uint32_t dosDateTime);
// A file's last-write time as local calendar time; |time| is cleared first and
// stays cleared on failure.
bool GetFileLocalTime(const std::string& path, LocalFileTime& time);

// True when |name| may be extracted below a folder: not empty, not absolute,
// and without any ".." component.
bool IsSafeEntryName(const std::string& name);

}  // namespace quillet::archive
