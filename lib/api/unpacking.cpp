#include "api/unpacking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/exports.h"
#include "api/file_moves.h"
#include "api/library_state.h"
#include "api/messages.h"
#include "archive/zipper.h"
#include "codec/dense_blocks.h"
#include "codec/grid_files.h"
#include "core/cancel.h"
#include "core/parallel.h"
#include "core/report.h"
#include "format/bytes.h"
#include "format/entry_sizes.h"
#include "format/grid_descriptor.h"
#include "format/names.h"
#include "io/laz/laz_writer.h"
#include "io/output_writers.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// The most bytes the coordinate-system entry may hold.
constexpr std::uint64_t kMaxCrsEntryBytes = std::uint64_t{256} << 20;

// Reads and removes the coordinate-system entry extracted into the working
// directory; nothing for a damaged one.
std::optional<format::LasHeaderExtras> takeCrsEntry(const std::string& path) {
    const std::optional<std::uint64_t> size = platform::fileSize(path);
    if (!size) return std::nullopt;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(*size));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    bool read = file != nullptr;
    if (file != nullptr) {
        read = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        std::fclose(file);
    }
    platform::removeFile(path);
    std::optional<format::LasHeaderExtras> extras;
    if (read) extras = format::decodeCrsEntry(bytes.data(), bytes.size());
    return extras;
}

// The largest located block file read whole into memory; a larger one is
// read in pieces.
constexpr std::uint64_t kWholeBlockBytes = std::uint64_t{8} << 20;

// The largest archive whose bytes a located grid holds, read once, rather
// than reading each entry from the file when its block is.
constexpr std::uint64_t kHeldArchiveBytes = std::uint64_t{16} << 20;

// The content of a located entry, inflated and checked: from the held bytes
// of a small archive, else from the archive's file.
bool readLocated(const Unpacked& unpacked, const archive::EntryLocation& entry,
                 std::vector<unsigned char>& bytes) {
    return unpacked.archiveBytes.empty()
               ? archive::ReadLocatedEntry(unpacked.archivePath, entry, bytes)
               : archive::InflateLocatedEntry(unpacked.archiveBytes.data(), unpacked.archiveBytes.size(),
                                              entry, bytes);
}

void holdSmallArchive(Unpacked& unpacked) {
    unpacked.archiveBytes.clear();
    const std::optional<std::uint64_t> size = platform::fileSize(unpacked.archivePath);
    if (!size || *size == 0 || *size > kHeldArchiveBytes || unpacked.located.empty()) return;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(*size));
    std::FILE* file = std::fopen(unpacked.archivePath.c_str(), "rb");
    if (file == nullptr) return;
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    // An archive that cannot be read whole is read entry by entry instead.
    if (read) unpacked.archiveBytes = std::move(bytes);
}

// An entry name that the descriptor search would take (a top-level ".gd").
bool isDescriptorName(const std::string& name) {
    return name.size() > 3 && name.find('/') == std::string::npos &&
           name.compare(name.size() - 3, 3, ".gd") == 0;
}

// The first entry of the archive that the descriptor search would take;
// empty when there is none.
std::string descriptorEntry(archive::QcUnzipper& unzipper) {
    for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
        archive::EntryInfo info;
        if (!unzipper.ReadEntryInfo(info)) break;
        if (!info.isDirectory && isDescriptorName(info.name)) return info.name;
    }
    return {};
}

// The block files the grid implies, each with the most bytes its block's
// file can hold.
using ImpliedFiles = std::unordered_map<std::string, std::uint64_t>;

ImpliedFiles blockFilesOf(const codec::MultiGD& mgd, const std::string& fileBase) {
    ImpliedFiles files;
    // A dense block file is never longer than the items of its block and a mode byte.
    const std::uint64_t modeBytes =
        mgd.version[0] != '\0' && std::strcmp(mgd.version, format::kDenseVersionText) == 0 ? 1 : 0;
    const codec::BlockList blocks = codec::buildBlockList(mgd);
    files.reserve(static_cast<std::size_t>(blocks.size()) + 1);
    for (int b = 0; b < blocks.size(); ++b) {
        const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
        const std::uint64_t cells = static_cast<std::uint64_t>(box.nx + 1) *
                                    static_cast<std::uint64_t>(box.ny + 1) *
                                    static_cast<std::uint64_t>(box.nz + 1);
        files[format::blockFileName(fileBase, blocks.I[b], blocks.J[b], blocks.K[b])] =
            4 * (cells + 1) + modeBytes;
    }
    return files;
}

// The block files the descriptor at path implies; nothing when the
// descriptor cannot be read (its reader reports why later). Prints nothing.
std::optional<ImpliedFiles> impliedBlockFiles(const std::string& path, const std::string& fileBase) {
    const std::optional<std::uint64_t> size = platform::fileSize(path);
    if (!size || *size > format::kMaxDescriptorBytes) return std::nullopt;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(*size));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    format::GridDescriptor descriptor;
    codec::MultiGD mgd;
    if (!read ||
        !format::parseDescriptor(bytes.data(), bytes.size(), format::kAnyKnownVersion, descriptor).ok() ||
        !codec::gridFromDescriptor(std::move(descriptor), mgd).ok())
        return std::nullopt;
    return blockFilesOf(mgd, fileBase);
}

// Parses the descriptor's bytes into unpacked's grid, once, as
// codec::readMultiGDdata parses a file's; prints nothing (readGrid does).
void holdGrid(std::vector<unsigned char> bytes, Unpacked& unpacked) {
    unpacked.descriptorHeld = true;
    unpacked.grid = codec::MultiGD{};
    format::GridDescriptor descriptor;
    unpacked.gridParsed =
        format::parseDescriptor(bytes.data(), bytes.size(), format::kAnyKnownVersion, descriptor);
    std::memcpy(unpacked.grid.version, descriptor.version, format::kVersionLength);
    unpacked.grid.version[format::kVersionLength] = '\0';
    std::vector<unsigned char>().swap(bytes);
    unpacked.gridBuilt = unpacked.gridParsed.ok()
                             ? codec::gridFromDescriptor(std::move(descriptor), unpacked.grid)
                             : core::Outcome{};
}

// The wanted entries of a located grid besides the descriptor: the block
// files its grid implies and the coordinate-system entry. Nothing when the
// grid could not be had.
std::optional<ImpliedFiles> wantedOfHeldGrid(const Unpacked& unpacked, const std::string& fileBase) {
    if (!unpacked.gridParsed.ok() || !unpacked.gridBuilt.ok()) return std::nullopt;
    ImpliedFiles wanted = blockFilesOf(unpacked.grid, fileBase);
    wanted[format::extraEntryName(fileBase, "crs")] = kMaxCrsEntryBytes;
    return wanted;
}

// Names the entries that are no part of the compressed cloud in one
// message (the first ten of many); the descriptor and the extra entries of
// the file base are none of them.
void reportSkipped(std::vector<std::string>& skipped, const std::string& descriptor,
                   const std::string& fileBase, Unpacked& unpacked) {
    std::erase(skipped, descriptor);
    for (const std::string& name : skipped)
        if (format::isBlockFileName(name, fileBase)) unpacked.unnamedBlocks.push_back(name);
    // Entries that carry more than the geometry are no strangers.
    std::erase_if(skipped, [&](const std::string& name) { return format::isExtraEntryName(name, fileBase); });
    if (skipped.empty()) return;
    std::string names;
    for (std::size_t k = 0; k < skipped.size() && k < 10; ++k) names += (k > 0 ? ", " : "") + skipped[k];
    if (skipped.size() > 10) names += ", and " + std::to_string(skipped.size() - 10) + " more";
    core::messagef("Skipped %zu %s that %s no part of the compressed cloud: %s\r\n", skipped.size(),
                   skipped.size() == 1 ? "entry" : "entries", skipped.size() == 1 ? "is" : "are",
                   names.c_str());
}

// extractGridFiles for a located grid: the descriptor is read where the
// search for it stops and parsed once; one walk of the directory then
// locates the block files it implies (and the coordinate-system entry).
bool locateGridFiles(archive::QcUnzipper& unzipper, const std::string& folder, Unpacked& unpacked) {
    const std::string descriptor = descriptorEntry(unzipper);
    if (descriptor.empty()) return true;
    const std::string fileBase = descriptor.substr(0, descriptor.size() - 3);
    std::vector<unsigned char> bytes;
    std::uint64_t readAt = 0;
    // The search stopped at the descriptor: it is the current entry.
    if ((folder + descriptor).size() > platform::maxPathLength() ||
        !unzipper.ReadCurrentEntry(format::kMaxDescriptorBytes, bytes, readAt)) {
        unpacked.unextracted.insert(descriptor);
        return true;
    }
    holdGrid(std::move(bytes), unpacked);
    unpacked.fileBase = fileBase;
    if (core::cancelRequested()) return false;
    unpacked.archivePath = unzipper.archivePath();
    std::vector<std::string> skipped;
    for (;;) {
        // A descriptor that gives no grid leaves the block files unknown:
        // only a later entry of its name is looked for.
        std::optional<ImpliedFiles> wanted = wantedOfHeldGrid(unpacked, fileBase);
        const bool gridless = !wanted;
        if (gridless) wanted.emplace();
        // The descriptor is looked for too: of two entries of its name the
        // later is the one.
        (*wanted)[descriptor] = format::kMaxDescriptorBytes;
        const auto want = [&](const archive::EntryInfo& info) -> std::optional<std::uint64_t> {
            const auto it = wanted->find(info.name);
            if (it == wanted->end()) return std::nullopt;
            return it->second;
        };
        std::vector<archive::EntryLocation> located;
        skipped.clear();
        (void)unzipper.LocateWanted(want, located, &skipped);
        unpacked.located.clear();
        unpacked.located.reserve(located.size());
        const archive::EntryLocation* later = nullptr;
        for (archive::EntryLocation& entry : located) {
            if (entry.info.name == descriptor) {
                if (entry.dataOffset != readAt) later = &entry;
                continue;
            }
            std::string name = entry.info.name;
            unpacked.located.emplace(std::move(name), std::move(entry));
        }
        unpacked.unextracted.insert(unzipper.failedEntries().begin(), unzipper.failedEntries().end());
        unpacked.everyEntryTried = !gridless && unzipper.everyEntryTried();
        if (core::cancelRequested()) return false;
        if (later == nullptr && gridless) return true;
        if (later == nullptr) break;
        // A later entry of the descriptor's name is the descriptor: its grid
        // decides which block files are wanted.
        if (!archive::ReadLocatedEntry(unpacked.archivePath, *later, bytes)) {
            unpacked.unextracted.insert(descriptor);
            return true;
        }
        readAt = later->dataOffset;
        holdGrid(std::move(bytes), unpacked);
        unpacked.unextracted.clear();
    }
    holdSmallArchive(unpacked);
    reportSkipped(skipped, descriptor, fileBase, unpacked);
    return true;
}

}  // namespace

bool extractGridFiles(archive::QcUnzipper& unzipper, const std::string& folder, Unpacked& unpacked) {
    unpacked.unextracted.clear();
    unpacked.unnamedBlocks.clear();
    unpacked.everyEntryTried = false;
    unpacked.descriptorHeld = false;
    if (unpacked.inMemory) return locateGridFiles(unzipper, folder, unpacked);
    const std::string descriptor = descriptorEntry(unzipper);
    if (descriptor.empty()) return true;
    (void)unzipper.ExtractWanted(
        folder, 1,
        [&](const archive::EntryInfo& info) -> std::optional<std::uint64_t> {
            if (info.name != descriptor) return std::nullopt;
            return format::kMaxDescriptorBytes;
        },
        nullptr);
    unpacked.unextracted.insert(unzipper.failedEntries().begin(), unzipper.failedEntries().end());
    if (core::cancelRequested()) return false;
    const auto implied = impliedBlockFiles(folder + descriptor, descriptor.substr(0, descriptor.size() - 3));
    if (!implied) return true;
    ImpliedFiles wanted = std::move(*implied);
    const std::string fileBase = descriptor.substr(0, descriptor.size() - 3);
    wanted[format::extraEntryName(fileBase, "crs")] = kMaxCrsEntryBytes;
    std::vector<std::string> skipped;
    const auto want = [&](const archive::EntryInfo& info) -> std::optional<std::uint64_t> {
        const auto it = wanted.find(info.name);
        if (it == wanted.end()) return std::nullopt;
        return it->second;
    };
    (void)unzipper.ExtractWanted(folder, core::workerCount(), want, &skipped);
    unpacked.unextracted.insert(unzipper.failedEntries().begin(), unzipper.failedEntries().end());
    unpacked.everyEntryTried = unzipper.everyEntryTried();
    if (core::cancelRequested()) return false;
    reportSkipped(skipped, descriptor, fileBase, unpacked);
    return true;
}

namespace {

int openGrid(const std::string& input, Unpacked& unpacked, const std::function<void()>& afterWorkingDirectory,
             bool inMemory) {
    archive::QcUnzipper unzipper;
    unzipper.setEntrySizeLimit(kMaxEntryBytes);
    if (!unzipper.OpenArchive(input)) {
        // The reason first: the run's last message stays the one it always was.
        core::messagef("Cannot open %s: %s\r\n", input.c_str(), archive::zipOpenProblem(input).c_str());
        core::message("Critial Error!!!");
        return QZ_ERR_OPEN_Q3D;
    }
    unpacked.work = makeWorkingDirectory();
    if (unpacked.work.prefix.empty()) {
        core::message("Failed to make a working directory in the temporary directory\r\n");
        return QZ_ERR_UNKNOWN;
    }
    if (afterWorkingDirectory) afterWorkingDirectory();
    unpacked.inMemory = inMemory;
    // Entries that would land outside the working directory are refused by
    // the unzipper; what could be extracted stays for the descriptor search,
    // and what could not is remembered, so that a damaged entry never passes
    // for one the archive does not hold.
    const bool whole = extractGridFiles(unzipper, unpacked.work.prefix, unpacked);
    unzipper.CloseArchive();
    if (!whole || core::cancelRequested()) {
        (void)removeFolderTree(unpacked.work.prefix);
        return core::code(core::Status::cancelled);
    }
    for (const std::string& name : unpacked.unextracted) {
        if (isDescriptorName(name)) {
            core::messagef("Failed to load header file : %s\r\n", name.c_str());
            (void)removeFolderTree(unpacked.work.prefix);
            return QZ_ERR_Q3D_HEADER;
        }
    }
    // Block files of this cloud that its grid does not name: their points
    // would be left out while the run reports success.
    if (!unpacked.unnamedBlocks.empty()) {
        core::messagef(
            "The grid descriptor does not name %zu of the archive's block files (%s%s): it is damaged, "
            "and their points would be lost\r\n",
            unpacked.unnamedBlocks.size(), unpacked.unnamedBlocks.front().c_str(),
            unpacked.unnamedBlocks.size() > 1 ? ", ..." : "");
        (void)removeFolderTree(unpacked.work.prefix);
        return QZ_ERR_Q3D_HEADER;
    }
    // A held descriptor gave the file base by its entry's name.
    if (!unpacked.descriptorHeld)
        (void)GetFileBase(unpacked.work.prefix, unpacked.fileBase);  // no descriptor shows as status 8 below
    unpacked.descriptor = format::descriptorPath(unpacked.work.prefix, unpacked.fileBase);
    if (!unpacked.fileBase.empty()) {
        const std::string name = format::extraEntryName(unpacked.fileBase, "crs");
        if (unpacked.inMemory) {
            // A located entry is read from the archive, never written out.
            if (const auto it = unpacked.located.find(name); it != unpacked.located.end()) {
                std::vector<unsigned char> bytes;
                if (readLocated(unpacked, it->second, bytes))
                    unpacked.lasExtras = format::decodeCrsEntry(bytes.data(), bytes.size());
                unpacked.crsDamaged = !unpacked.lasExtras;
                unpacked.located.erase(it);
            }
        } else if (const std::string crs = unpacked.work.prefix + name; platform::pathExists(crs)) {
            unpacked.lasExtras = takeCrsEntry(crs);
            unpacked.crsDamaged = !unpacked.lasExtras;
        }
        if (unpacked.unextracted.count(name) != 0) unpacked.crsDamaged = true;
    }
    return QZ_OK;
}

}  // namespace

int openAndLocate(const std::string& input, Unpacked& unpacked,
                  const std::function<void()>& afterWorkingDirectory) {
    return openGrid(input, unpacked, afterWorkingDirectory, true);
}

WorkingDirectoryGuard::~WorkingDirectoryGuard() {
    if (!unpacked.work.prefix.empty() && platform::isDirectory(unpacked.work.prefix))
        (void)removeFolderTree(unpacked.work.prefix);
}

core::Outcome readGrid(Unpacked& unpacked, codec::MultiGD& mgd) {
    if (!unpacked.descriptorHeld)
        return codec::readMultiGDdata(unpacked.descriptor, mgd, format::kAnyKnownVersion);
    unpacked.descriptorHeld = false;
    mgd = std::move(unpacked.grid);
    unpacked.grid = codec::MultiGD{};
    // The lines readMultiGDdata prints for a descriptor that fails.
    if (!unpacked.gridParsed.ok()) {
        if (!unpacked.gridParsed.problem().empty()) core::out("%s\n", unpacked.gridParsed.problem().c_str());
        return unpacked.gridParsed;
    }
    if (!unpacked.gridBuilt.ok()) core::out("mbGD failed to allocate in 'readMultiGDdata'\n");
    return unpacked.gridBuilt;
}

int descriptorStatus(const std::string& path, const codec::MultiGD& mgd, DescriptorTexts texts,
                     const core::Outcome& read) {
    using core::Status;
    switch (read.status()) {
        case Status::ok:
            return QZ_OK;
        case Status::archiveVersion:
            if (texts == DescriptorTexts::Block) {
                core::out("%s Incorrect Version. Expected %s\n", mgd.version, format::kVersionText);
                core::messagef("Incorret Version(GDm=%s). Expected=%s\r\n", mgd.version,
                               format::kVersionText);
            } else {
                core::messagef("Incorret Version(GDm=%s). Expected=%s\r\nStopped Decompression!\\r\n",
                               mgd.version, format::kVersionText);
            }
            return QZ_ERR_Q3D_VERSION;
        case Status::noMemory:
            core::message("Failed to allocate memory in mbGD\r\n");
            return QZ_ERR_NO_MEMORY;
        default:
            core::messagef("Failed to load header file : %s\r\n", path.c_str());
            return QZ_ERR_Q3D_HEADER;
    }
}

bool readBlockFile(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
                   codec::SparseCells& cells) {
    if (unpacked.inMemory) return readBlockEntry(unpacked, mgd, blocks, b, cells) == BlockRead::whole;
    const std::string path =
        format::blockFilePath(unpacked.work.prefix, unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    format::BlockCoding coding = format::BlockCoding::runLength;
    (void)format::codingOfVersion(mgd.version, coding);
    if (coding == format::BlockCoding::dense)
        return codec::readBlockDataDense(path, codec::blockBox(mgd, blocks, b), cells);
    return codec::readBlockDataSparse(path, codec::blockBox(mgd, blocks, b), cells);
}

BlockRead readBlockEntry(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks,
                         int b, codec::SparseCells& cells) {
    const std::string name = format::blockFileName(unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    if (unpacked.inMemory) {
        cells = codec::SparseCells{};
        const auto it = unpacked.located.find(name);
        if (it == unpacked.located.end()) {
            if (unpacked.unextracted.count(name) != 0 || !unpacked.everyEntryTried) return BlockRead::damaged;
            return acceptsMissingBlocks() ? BlockRead::absent : BlockRead::damaged;
        }
        const codec::GridBox& box = codec::blockBox(mgd, blocks, b);
        format::BlockCoding coding = format::BlockCoding::runLength;
        (void)format::codingOfVersion(mgd.version, coding);
        if (coding == format::BlockCoding::dense) {
            // A dense block file is decoded from its whole bytes (it is
            // never larger than the block's items).
            std::vector<unsigned char> bytes;
            if (!readLocated(unpacked, it->second, bytes)) return BlockRead::damaged;
            return codec::decodeBlockDense(bytes.data(), bytes.size(), box, codec::blockSubcellLimit(box),
                                           cells, name)
                       ? BlockRead::whole
                       : BlockRead::damaged;
        }
        if (it->second.info.uncompressedSize > kWholeBlockBytes) {
            // Read in pieces, so that no more than the cells are held; the
            // bytes no cell needs are read too, for the CRC.
            archive::LocatedEntryReader reader(unpacked.archivePath, it->second);
            const std::function<std::size_t(unsigned char*, std::size_t)> read =
                [&](unsigned char* out, std::size_t n) { return reader.read(out, n); };
            const bool parsed = codec::readBlockBytesSparse(read, name, box, cells);
            unsigned char rest[4096];
            while (reader.read(rest, sizeof rest) > 0) {
            }
            return parsed && reader.whole() ? BlockRead::whole : BlockRead::damaged;
        }
        std::vector<unsigned char> bytes;
        if (!readLocated(unpacked, it->second, bytes)) return BlockRead::damaged;
        // The items are read from the bytes in pieces: no copy of the file.
        std::size_t at = 0;
        const std::function<std::size_t(unsigned char*, std::size_t)> read = [&](unsigned char* out,
                                                                                 std::size_t n) {
            const std::size_t given = std::min(n, bytes.size() - at);
            std::copy_n(bytes.data() + at, given, out);
            at += given;
            return given;
        };
        return codec::readBlockBytesSparse(read, name, box, cells) ? BlockRead::whole : BlockRead::damaged;
    }
    const std::string path = unpacked.work.prefix + name;
    const bool present = platform::pathExists(path);
    if (readBlockFile(unpacked, mgd, blocks, b, cells)) return BlockRead::whole;
    if (present || unpacked.unextracted.count(name) != 0 || !unpacked.everyEntryTried)
        return BlockRead::damaged;
    return acceptsMissingBlocks() ? BlockRead::absent : BlockRead::damaged;
}

std::uint64_t blockEntryBytes(const Unpacked& unpacked, const codec::BlockList& blocks, int b) {
    if (!unpacked.inMemory) return 0;
    const auto it = unpacked.located.find(
        format::blockFileName(unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]));
    return it == unpacked.located.end() ? 0 : it->second.info.uncompressedSize;
}

void reportDamagedBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b) {
    const std::string name = format::blockFileName(unpacked.fileBase, blocks.I[b], blocks.J[b], blocks.K[b]);
    core::messagef("Block file %s is missing or damaged\r\n", name.c_str());
}

void readBlock(const Unpacked& unpacked, const codec::MultiGD& mgd, const codec::BlockList& blocks, int b,
               codec::SparseCells& cells) {
    if (!readBlockFile(unpacked, mgd, blocks, b, cells)) reportDamagedBlock(unpacked, blocks, b);
}

void cleanUpAfterBlock(const Unpacked& unpacked, const codec::BlockList& blocks, int b,
                       const wchar_t* functionName) {
    // A located grid leaves no file: once the directory is gone there is
    // nothing left to remove.
    if (unpacked.inMemory && !platform::isDirectory(unpacked.work.prefix)) return;
    if (!unpacked.inMemory)
        platform::removeFile(format::blockFilePath(unpacked.work.prefix, unpacked.fileBase, blocks.I[b],
                                                   blocks.J[b], blocks.K[b]));
    platform::removeFile(unpacked.descriptor);
    if (!platform::removeDirectory(unpacked.work.prefix)) TraceLastError(functionName);
}

void removeWorkingDirectory(const Unpacked& unpacked, const wchar_t* functionName) {
    if (unpacked.work.prefix.empty() || !platform::isDirectory(unpacked.work.prefix)) return;
    if (!removeFolderTree(unpacked.work.prefix)) TraceLastError(functionName);
}

double writtenErrorBound(double resolution, double step, const DoubleArray1Doffset& x,
                         const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count) {
    float largest[3] = {0.0f, 0.0f, 0.0f};
    double offsets[3] = {0.0, 0.0, 0.0};
    long elements = 0;
    const DoubleArray1Doffset* arrays[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        const long n = std::min<long>(std::max(count, 0), arrays[a]->getSize());
        const float* d = arrays[a]->data();
        for (long i = 0; i < n; ++i) largest[a] = std::max(largest[a], std::fabs(d[i]));
        offsets[a] = arrays[a]->getOffset();
        // Every axis has as many elements in a decompressed cloud.
        elements = n;
    }
    return writtenErrorBound(resolution, step, largest, offsets, elements);
}

double writtenErrorBound(double resolution, double step, const float (&largest)[3],
                         const double (&offsets)[3], long count) {
    double rounding = 0.0;
    for (int a = 0; a < 3; ++a) {
        // The loaders' offsets (min_x, min_y, 0) leave an original coordinate
        // at most r from the distance of its centre from the grid's offset.
        const double floats = io::floatRoundingOfLargest(largest[a], count, resolution);
        // The sums in double around the floats: a few units in the last place
        // of a coordinate as large as offset plus extent.
        const double most = std::fabs(offsets[a]) + std::ldexp(floats, 24);
        rounding = std::max(rounding, floats + std::ldexp(most, -50));
    }
    return io::statedBound(resolution, step, rounding);
}

bool writeCloud(const std::string& path, int outputType, const DoubleArray1Doffset& x,
                const DoubleArray1Doffset& y, const DoubleArray1Doffset& z, int count, double resolution,
                const format::PointAttributes* attributes, const format::LasHeaderExtras* extras) {
    double step = 0.0;
    const auto write = [&](const std::string& target) {
        if (outputType == 1) {
            double scales[3] = {0.0, 0.0, 0.0};
            const bool ok =
                io::writeLasPointCloud(x, y, z, count, target, resolution, scales, attributes, extras) == 0;
            step = std::max({scales[0], scales[1], scales[2]});
            return ok;
        }
        if (outputType == 2) return io::writeXyzBinaryPointCloud(target, x, y, z, count);
        if (outputType == 4) {
            double scales[3] = {0.0, 0.0, 0.0};
            const bool ok =
                io::writeLazPointCloud(x, y, z, count, target, resolution, scales, attributes, extras) == 0;
            step = std::max({scales[0], scales[1], scales[2]});
            return ok;
        }
        step = io::outputStep(resolution).scale;
        return io::writeXyzAsciiPointCloud(x, y, z, count, target, resolution);
    };
    const auto written = [&] {
        if (resolution > 0.0) {
            const double bound = writtenErrorBound(resolution, step, x, y, z, count);
            core::messagef("Error bound of the output : %.4g\r\n", bound);
        }
        return true;
    };
    // A device or a pipe (say /dev/stdout) is written as it is; anything else,
    // a link included, is replaced only by a complete new file.
    if (platform::isDeviceOrPipe(path)) {
        if (write(path)) return written();
        core::messagef("Failed to write %s: %s\r\n", path.c_str(), lastErrorText().c_str());
        return false;
    }
    if (core::cancelRequested()) return false;
    const std::string temporary = siblingTemporaryPath(path);
    if (write(temporary) && !core::cancelRequested() && placeOutput(temporary, path)) return written();
    const std::string why = lastErrorText();
    platform::removeFile(temporary);
    if (core::cancelRequested()) return false;
    core::messagef("Failed to write %s: %s\r\n", path.c_str(), why.c_str());
    return false;
}

}  // namespace quillet::api
