#include "q3d_summary.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "archive/detail/minizip_files.h"
#include "archive/zipper.h"
#include "cli_text.h"
#include "codec/block_list.h"
#include "codec/dense_blocks.h"
#include "codec/grid_files.h"
#include "codec/reconstruction.h"
#include "core/parallel.h"
#include "format/block_items.h"
#include "format/bytes.h"
#include "format/entry_sizes.h"
#include "format/names.h"

namespace quillet::tool {

namespace {

struct UnzCloser {
    void operator()(void* h) const {
        if (h != nullptr) unzClose(h);
    }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// The checks of a declared size before anything is allocated for it.
bool declaredSizeFits(const unz_file_info64& info, std::string& error) {
    const std::uint64_t declared = info.uncompressed_size;
    const std::uint64_t possible =
        format::inflatedSizeBound(static_cast<std::uint32_t>(info.compression_method), info.compressed_size);
    if (declared > possible) {
        error = fmt::format(
            "entry declares {} bytes, more than its {} compressed bytes can hold; the archive is damaged",
            declared, info.compressed_size);
        return false;
    }
    if (declared > format::kMaxEntryBytes) {
        error = fmt::format("entry declares {} bytes, more than the {} bytes a Q3D entry can hold", declared,
                            format::kMaxEntryBytes);
        return false;
    }
    return true;
}

// Reads the current entry into bytes. Nothing is allocated beyond what the
// entry's compressed bytes can inflate to, nor beyond the largest entry a Q3D
// archive can hold, whatever size it declares.
bool readCurrentEntry(unzFile zip, const unz_file_info64& info, std::vector<std::uint8_t>& bytes,
                      std::string& error) {
    if (!declaredSizeFits(info, error)) return false;
    const std::uint64_t declared = info.uncompressed_size;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        error = "entry cannot be opened";
        return false;
    }
    bytes.assign(static_cast<std::size_t>(declared), 0);
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
        // At most 16 MiB a call: the length is an unsigned int and the count comes back as an int,
        // so a large entry is read in pieces.
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - got, 1u << 24));
        int n = unzReadCurrentFile(zip, bytes.data() + got, chunk);
        // Zero means that the data ended before the declared size, a negative value that reading
        // failed.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    if (ok && unzReadCurrentFile(zip, &extra, 1) != 0) ok = false;  // longer than declared
    // Closed after a failed read as well. minizip reports a CRC mismatch here and not while
    // reading, so both results count.
    int closed = unzCloseCurrentFile(zip);
    if (!ok || closed != UNZ_OK) {
        error = closed == UNZ_CRCERROR ? "entry fails its CRC check" : "entry is damaged";
        return false;
    }
    return true;
}

// Reads the first bytes of the current entry, at most size of them, into
// bytes (fewer when the entry is shorter); no checksum is checked.
bool readCurrentEntryHead(unzFile zip, std::size_t size, std::vector<std::uint8_t>& bytes) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    bytes.assign(size, 0);
    std::size_t got = 0;
    while (got < size) {
        const int n = unzReadCurrentFile(zip, bytes.data() + got, static_cast<unsigned>(size - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    unzCloseCurrentFile(zip);
    bytes.resize(got);
    return true;
}

// Adds the column an attribute entry's head describes (docs/attributes.md)
// to layout; false when the head is not one of an attribute entry or does not
// fit the others'.
bool addAttributeHead(unzFile zip, format::PointAttributes& layout) {
    constexpr std::size_t kFixedHead = 24;
    std::vector<std::uint8_t> head;
    if (!readCurrentEntryHead(zip, kFixedHead, head) || head.size() < kFixedHead ||
        std::memcmp(head.data(), "QATR", 4) != 0)
        return false;
    const int kind = head[6];
    const int pointFormat = head[7];
    const int width = format::load<std::uint16_t>(head.data() + 8);
    const auto described = format::load<std::uint32_t>(head.data() + 20);
    if (kind < 0 || kind >= format::kAttributeKinds || width == 0 ||
        (!layout.columns.empty() && layout.pointFormat != pointFormat))
        return false;
    layout.pointFormat = pointFormat;
    if (kind == format::kAttrExtra && described > 0) {
        if (described > 65535 || !readCurrentEntryHead(zip, kFixedHead + described, head) ||
            head.size() != kFixedHead + described)
            return false;
        layout.extraDescription.assign(head.begin() + kFixedHead, head.end());
    }
    if (kind == format::kAttrExtra) layout.extraBytes = width;
    format::AttributeColumn column;
    column.kind = kind;
    column.width = width;
    layout.columns.push_back(std::move(column));
    return true;
}

// Reads the current entry's stored bytes, as they lie in the archive, into
// raw; no more than archiveBytes (what the file holds) are asked for.
bool readCurrentEntryRaw(unzFile zip, const unz_file_info64& info, std::uint64_t archiveBytes,
                         std::vector<std::uint8_t>& raw, std::string& error) {
    if (!declaredSizeFits(info, error)) return false;
    // inflateEntry knows just these two methods, stored and deflated; another one is refused
    // before its bytes are read.
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        error = "entry cannot be opened";
        return false;
    }
    // The stored size is a claim too: an entry cannot take more room than the whole archive, which
    // bounds the allocation below.
    if (info.compressed_size > archiveBytes) {
        error = "entry is damaged";
        return false;
    }
    int method = 0, level = 0;
    // The last argument asks for the bytes as stored. method and level are filled in by the call
    // and not used.
    if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
        error = "entry cannot be opened";
        return false;
    }
    raw.assign(static_cast<std::size_t>(info.compressed_size), 0);
    std::size_t got = 0;
    bool ok = true;
    while (got < raw.size()) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(raw.size() - got, 1u << 24));
        const int n = unzReadCurrentFile(zip, raw.data() + got, chunk);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    const int closed = unzCloseCurrentFile(zip);
    // A raw read has no CRC test at the close; inflateEntry makes it on the contents.
    if (!ok || closed != UNZ_OK) {
        error = "entry is damaged";
        return false;
    }
    return true;
}

// The entry's contents from its stored bytes: exactly the declared size,
// with the declared CRC. Safe on any thread.
bool inflateEntry(const std::vector<std::uint8_t>& raw, const unz_file_info64& info, std::vector<std::uint8_t>& bytes,
                  std::string& error) {
    const auto declared = static_cast<std::size_t>(info.uncompressed_size);
    bool ok;
    if (info.compression_method == 0) {
        ok = raw.size() == declared;
        if (ok) bytes = raw;
    } else {
        // The stream must give exactly the declared size: not less, not more.
        bytes.resize(declared);
        thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        std::size_t made = 0;
        ok = inflater != nullptr &&
             libdeflate_deflate_decompress(inflater.get(), raw.data(), raw.size(), bytes.data(), bytes.size(),
                                           &made) == LIBDEFLATE_SUCCESS &&
             made == declared;
    }
    if (!ok) {
        error = "entry is damaged";
        return false;
    }
    if (libdeflate_crc32(0, bytes.data(), bytes.size()) != info.crc) {
        error = "entry fails its CRC check";
        return false;
    }
    return true;
}

}  // namespace

bool parseDescriptor(const std::uint8_t* data, std::size_t size, GridDescriptor& gd, std::string& error) {
    gd = GridDescriptor{};
    const core::Outcome parsed = format::parseDescriptor(data, size, nullptr, gd);
    if (!parsed) error = parsed.problem();
    return parsed.ok();
}

std::vector<std::uint8_t> serializeDescriptor(const GridDescriptor& gd) {
    auto bytes = format::encodeDescriptor(gd);
    return bytes ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

bool deriveBlocks(const GridDescriptor& gd, std::vector<BlockExtent>& blocks, std::string& error) {
    blocks.clear();
    codec::MultiGD grid;
    const core::Outcome built = codec::gridFromDescriptor(gd, grid);
    if (!built) {
        // Callers pass this text on, so an empty problem is replaced by a general one.
        error = built.problem().empty() ? "grid descriptor gives no sensible blocks" : built.problem();
        return false;
    }
    const codec::BlockList list = codec::buildBlockList(grid);
    // The list's order is kept: readQ3dSummary reads the blocks in it and names the first faulty
    // one by it.
    for (int b = 0; b < list.size(); ++b) {
        const codec::GridBox& box = codec::blockBox(grid, list, b);
        const auto n = static_cast<std::size_t>(b);
        blocks.push_back(BlockExtent{list.I[n], list.J[n], list.K[n], box.nx, box.ny, box.nz});
    }
    return true;
}

BlockFigures countBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block) {
    BlockFigures f;
    std::vector<std::int32_t> items(size / 4);
    for (std::size_t n = 0; n < items.size(); ++n) items[n] = format::load<std::int32_t>(data + 4 * n);
    const std::int64_t ex = block.nx + 1, ey = block.ny + 1, ez = block.nz + 1;
    format::MemoryItemSource source{items.data(), items.size()};
    const format::ParseResult result =
        format::parseBlockItems(source, ex * ey * ez, [&](std::int64_t p, std::int32_t item) {
            if (item <= 0) return;
            // File order: x fastest, then y, then z. Cells of the extra layer give no points.
            const std::int64_t ix = p % ex, iy = (p / ex) % ey, iz = p / (ex * ey);
            const std::uint32_t bits = static_cast<std::uint32_t>(item) & codec::kMaskBits;
            if (bits != 0 && ix < block.nx && iy < block.ny && iz < block.nz) {
                ++f.occupiedCells;
                f.points += std::popcount(bits);
            }
        });
    f.endsEarly = result == format::ParseResult::endsEarly;
    f.refused = result != format::ParseResult::ok;
    return f;
}

BlockFigures countDenseBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block) {
    BlockFigures f;
    codec::GridBox box;
    box.nx = static_cast<int>(block.nx);
    box.ny = static_cast<int>(block.ny);
    box.nz = static_cast<int>(block.nz);
    // Counted as decoded (the same checks refuse a damaged block), without
    // building the block's cells. The reason of a refusal stays off standard
    // output, where it would land in the summary or JSON (or among the
    // points written to /dev/stdout): the summary tells of the block as short.
    codec::DenseCount count;
    const char* reason = nullptr;
    if (!codec::countBlockDense(data, size, box, codec::blockSubcellLimit(box), count, "dense block",
                                &reason)) {
        f.endsEarly = true;
        f.refused = true;
        return f;
    }
    f.occupiedCells = count.occupiedCells;
    f.points = count.points;
    return f;
}

bool readQ3dSummary(const std::string& path, Q3dSummary& summary, std::string& error, bool countDense) {
    summary = Q3dSummary{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "no such file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    summary.archiveBytes = static_cast<std::int64_t>(st.st_size);
    // minizip reads a directory a field at a time: its reads are served from
    // windows of the file rather than a stdio call each.
    zlib_filefunc64_def functions = archive::detail::windowedReadFunctions();
    UnzHandle zip(unzOpen2_64(path.c_str(), &functions));
    if (!zip) {
        error = "not a Q3D file: " + archive::zipOpenProblem(path);
        return false;
    }
    std::map<std::string, unz64_file_pos> positions;
    std::map<std::string, unz_file_info64> infos;
    std::string descriptorName;
    int descriptors = 0;
    for (int r = unzGoToFirstFile(zip.get()); r == UNZ_OK; r = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        char name[1024] = {0};
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            error = "archive directory is damaged";
            return false;
        }
        std::string entry(name);
        unz64_file_pos pos{};
        unzGetFilePos64(zip.get(), &pos);
        positions[entry] = pos;
        infos[entry] = info;
        if (entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".gd") == 0) {
            ++descriptors;
            descriptorName = entry;
        }
    }
    if (descriptors != 1) {
        error = descriptors == 0 ? "no grid descriptor (.gd) in the archive"
                                 : "more than one grid descriptor (.gd) in the archive";
        return false;
    }
    summary.fileBase = descriptorName.substr(0, descriptorName.size() - 3);

    std::vector<std::uint8_t> bytes;
    unzGoToFilePos64(zip.get(), &positions[descriptorName]);
    std::string why;
    if (!readCurrentEntry(zip.get(), infos[descriptorName], bytes, why)) {
        error = descriptorName + ": " + why;
        return false;
    }
    GridDescriptor& gd = summary.grid;
    if (!parseDescriptor(bytes.data(), bytes.size(), gd, why)) {
        error = why;
        return false;
    }
    const std::string version(gd.version, format::kVersionLength);
    format::BlockCoding coding = format::BlockCoding::runLength;
    if (!format::codingOfVersion(version.c_str(), coding)) {
        error = "grid descriptor has version '" + jsonEscape(version) + "', expected " +
                format::kVersionText + " or " + format::kDenseVersionText;
        return false;
    }
    std::vector<BlockExtent> blocks;
    if (!deriveBlocks(gd, blocks, why)) {
        error = why;
        return false;
    }
    summary.tilesAll = gd.tilesX * gd.tilesY;
    for (std::int32_t u : gd.used) summary.tilesUsed += u > 0 ? 1 : 0;
    summary.blocks = static_cast<int>(blocks.size());
    // The blocks' stored bytes are read in turn, a window of them at a
    // time, and inflated and counted on the pool; the first block in order
    // that fails names the fault.
    constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 20;
    struct Pending {
        const BlockExtent* block;
        const std::string* name;
        const unz_file_info64* info;
        std::vector<std::uint8_t> raw;
        BlockFigures figures;
        std::string error;
    };
    std::vector<std::string> names(blocks.size());
    std::vector<Pending> window;
    std::uint64_t windowBytes = 0;
    auto countWindow = [&]() -> bool {
        // A few chunks a worker, not one a block (a sparse grid's window holds
        // tens of thousands of blocks of a few bytes), and none of less than
        // about 256 KiB of work: a small archive is counted on this thread. A
        // dense block's bytes cost far more to count (its octree is decoded):
        // they weigh 32 times.
        constexpr std::uint64_t kChunkBytes = std::uint64_t{256} << 10;
        const std::uint64_t work = coding == format::BlockCoding::dense ? 32 * windowBytes : windowBytes;
        const std::size_t chunks =
            std::min<std::size_t>({window.size(), 8 * std::size_t{core::workerCount()},
                                   static_cast<std::size_t>(std::max<std::uint64_t>(1, work / kChunkBytes))});
        core::forChunks(window.size(), chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
            std::vector<std::uint8_t> contents;
            for (std::size_t w = begin; w < end; ++w) {
                Pending& p = window[w];
                if (!inflateEntry(p.raw, *p.info, contents, p.error)) continue;
                p.figures = coding == format::BlockCoding::dense
                                ? countDenseBlock(contents.data(), contents.size(), *p.block)
                                : countBlock(contents.data(), contents.size(), *p.block);
                p.raw = {};
            }
        });
        for (const Pending& p : window) {
            if (!p.error.empty()) {
                error = *p.name + ": " + p.error;
                return false;
            }
            summary.occupiedCells += p.figures.occupiedCells;
            summary.points += p.figures.points;
            summary.shortBlocks += p.figures.endsEarly ? 1 : 0;
            summary.refusedBlocks += p.figures.refused ? 1 : 0;
        }
        window.clear();
        windowBytes = 0;
        return true;
    };
    // Without countDense a dense archive's blocks are left to the library,
    // which decodes them anyway: only the descriptor and the directory are read.
    // Missing block files are counted either way: the directory tells them.
    summary.counted = countDense || coding != format::BlockCoding::dense;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const BlockExtent& b = blocks[n];
        names[n] = format::blockFileName(summary.fileBase, b.i, b.j, b.k);
    }
    // A block file of this cloud that the grid does not name: its points
    // would go unread (the library refuses such an archive as well).
    {
        const std::set<std::string> named(names.begin(), names.end());
        std::size_t unnamed = 0;
        std::string first;
        for (const auto& [entry, pos] : positions) {
            (void)pos;
            if (!format::isBlockFileName(entry, summary.fileBase) || named.count(entry) != 0) continue;
            if (unnamed++ == 0) first = entry;
        }
        if (unnamed > 0) {
            error = "the grid descriptor does not name " + std::to_string(unnamed) + " of its block files (" +
                    first + (unnamed > 1 ? ", ..." : "") + "): it is damaged";
            return false;
        }
    }
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        auto it = positions.find(names[n]);
        if (it == positions.end()) {
            ++summary.missingBlocks;
            continue;
        }
        if (!summary.counted) continue;
        const BlockExtent& b = blocks[n];
        unzGoToFilePos64(zip.get(), &it->second);
        Pending p{&b, &names[n], &infos[names[n]], {}, {}, {}};
        if (!readCurrentEntryRaw(zip.get(), *p.info, static_cast<std::uint64_t>(summary.archiveBytes), p.raw,
                                 why)) {
            // Blocks before this one fail first, as they would in order.
            if (!countWindow()) return false;
            error = names[n] + ": " + why;
            return false;
        }
        windowBytes += p.raw.size() + p.info->uncompressed_size;
        window.push_back(std::move(p));
        if (windowBytes >= kWindowBytes && !countWindow()) return false;
    }
    if (summary.counted && !countWindow()) return false;
    format::PointAttributes layout;
    bool layoutRead = true;
    for (auto& [name, pos] : positions) {
        std::string kind;
        if (!format::isExtraEntryName(name, summary.fileBase, &kind)) continue;
        summary.extraKinds.push_back(kind);
        if (kind != "crs") {
            unzGoToFilePos64(zip.get(), &pos);
            layoutRead = layoutRead && addAttributeHead(zip.get(), layout);
            continue;
        }
        unzGoToFilePos64(zip.get(), &pos);
        if (!readCurrentEntry(zip.get(), infos[name], bytes, why)) {
            summary.crsProblem = name + ": " + why;
            continue;
        }
        summary.source = format::decodeCrsEntry(bytes.data(), bytes.size());
        if (!summary.source) summary.crsProblem = name + ": not of a layout this tool reads";
    }
    if (layoutRead && !layout.columns.empty()) {
        std::sort(layout.columns.begin(), layout.columns.end(),
                  [](const auto& a, const auto& b) { return a.kind < b.kind; });
        layout.count = static_cast<std::uint64_t>(std::max<std::int64_t>(summary.points, 0));
        summary.attributeLayout = std::move(layout);
    }
    return true;
}

}  // namespace quillet::tool
