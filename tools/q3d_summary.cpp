#include "q3d_summary.h"

#include <fmt/format.h>
#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "cli_text.h"

namespace quillet::tool {

namespace {

// Little-endian reads with a running position; a read past the end marks the
// cursor as short and yields zero.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool has(std::uint64_t n) const { return !short_ && n <= size_ - pos_; }
    std::uint64_t remaining() const { return size_ - pos_; }
    bool isShort() const { return short_; }
    std::int32_t int32() {
        std::uint32_t v = 0;
        if (take(4)) {
            for (int b = 3; b >= 0; --b) v = (v << 8) | data_[pos_ - 4 + static_cast<std::size_t>(b)];
        }
        return static_cast<std::int32_t>(v);
    }
    double float64() {
        std::uint64_t v = 0;
        if (take(8)) {
            for (int b = 7; b >= 0; --b) v = (v << 8) | data_[pos_ - 8 + static_cast<std::size_t>(b)];
        }
        return std::bit_cast<double>(v);
    }
    std::string chars(std::size_t n) {
        if (!take(n)) return {};
        return std::string(reinterpret_cast<const char*>(data_ + pos_ - n), n);
    }

private:
    bool take(std::uint64_t n) {
        if (!has(n)) {
            short_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool short_ = false;
};

void putInt32(std::vector<std::uint8_t>& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
}

void putFloat64(std::vector<std::uint8_t>& out, double v) {
    auto u = std::bit_cast<std::uint64_t>(v);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
}

// The largest cell count along one axis that a sane box can have; a full
// block has 251.
constexpr double kMaxCellsPerAxis = 1.0e6;

// Whole cells of edge v that cover [lo, hi], fitted as the library fits a box;
// -1 when the numbers give no sensible count.
std::int64_t cellsCovering(double lo, double hi, double v) {
    double q = (hi - lo) / v;
    if (!std::isfinite(q) || q < 0.0 || q > kMaxCellsPerAxis) return -1;
    auto n = static_cast<std::int64_t>(q);
    if ((static_cast<double>(n) * v) + lo < hi) n = n + 1;
    return n;
}

struct UnzCloser {
    void operator()(void* h) const {
        if (h != nullptr) unzClose(h);
    }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// The largest entry the reader takes into memory: far above any block file
// (a full block is about 64 MB) or descriptor.
constexpr std::uint64_t kMaxEntryBytes = 1ull << 30;

bool readCurrentEntry(unzFile zip, std::uint64_t declared, std::vector<std::uint8_t>& bytes,
                      std::string& error) {
    if (declared > kMaxEntryBytes) {
        error = "entry too large";
        return false;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        error = "entry cannot be opened";
        return false;
    }
    bytes.assign(static_cast<std::size_t>(declared), 0);
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - got, 1u << 24));
        int n = unzReadCurrentFile(zip, bytes.data() + got, chunk);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    if (ok && unzReadCurrentFile(zip, &extra, 1) != 0) ok = false;  // longer than declared
    int closed = unzCloseCurrentFile(zip);
    if (!ok || closed != UNZ_OK) {
        error = closed == UNZ_CRCERROR ? "entry fails its CRC check" : "entry is damaged";
        return false;
    }
    return true;
}

}  // namespace

bool parseDescriptor(const std::uint8_t* data, std::size_t size, GridDescriptor& gd, std::string& error) {
    Cursor c(data, size);
    gd = GridDescriptor{};
    gd.version = c.chars(4);
    gd.xMin = c.float64();
    gd.xMax = c.float64();
    gd.yMin = c.float64();
    gd.yMax = c.float64();
    gd.zMin = c.float64();
    gd.zMax = c.float64();
    gd.tilesX = c.int32();
    gd.tilesY = c.int32();
    gd.reservedA = c.float64();
    gd.reservedB = c.float64();
    gd.voxelSize = c.float64();
    gd.tileSize = c.float64();
    gd.cellsPerTile = c.int32();
    if (c.isShort()) {
        error = "grid descriptor ends inside its header";
        return false;
    }
    if (gd.tilesX < 0 || gd.tilesY < 0) {
        error = fmt::format("grid descriptor has {} x {} tiles", gd.tilesX, gd.tilesY);
        return false;
    }
    std::uint64_t tiles = static_cast<std::uint64_t>(gd.tilesX) * static_cast<std::uint64_t>(gd.tilesY);
    std::uint64_t need = 8ull * (static_cast<std::uint64_t>(gd.tilesX) + 1) +
                         8ull * (static_cast<std::uint64_t>(gd.tilesY) + 1) + 20ull * tiles + 4;
    if (!c.has(need)) {
        error = fmt::format("grid descriptor too short for {} x {} tiles", gd.tilesX, gd.tilesY);
        return false;
    }
    auto doubles = [&](std::vector<double>& v, std::uint64_t n) {
        v.resize(static_cast<std::size_t>(n));
        for (auto& d : v) d = c.float64();
    };
    doubles(gd.xEdges, static_cast<std::uint64_t>(gd.tilesX) + 1);
    doubles(gd.yEdges, static_cast<std::uint64_t>(gd.tilesY) + 1);
    doubles(gd.tileZMin, tiles);
    doubles(gd.tileZMax, tiles);
    gd.tileUsed.resize(static_cast<std::size_t>(tiles));
    for (auto& u : gd.tileUsed) u = c.int32();
    std::int32_t length = c.int32();
    if (length < 0 || !c.has(static_cast<std::uint64_t>(length))) {
        error = "grid descriptor ends inside its name";
        return false;
    }
    gd.name = c.chars(static_cast<std::size_t>(length));
    return true;
}

std::vector<std::uint8_t> serializeDescriptor(const GridDescriptor& gd) {
    std::vector<std::uint8_t> out;
    std::string version = gd.version;
    version.resize(4, '\0');
    out.insert(out.end(), version.begin(), version.end());
    for (double v : {gd.xMin, gd.xMax, gd.yMin, gd.yMax, gd.zMin, gd.zMax}) putFloat64(out, v);
    putInt32(out, gd.tilesX);
    putInt32(out, gd.tilesY);
    for (double v : {gd.reservedA, gd.reservedB, gd.voxelSize, gd.tileSize}) putFloat64(out, v);
    putInt32(out, gd.cellsPerTile);
    for (const auto* list : {&gd.xEdges, &gd.yEdges, &gd.tileZMin, &gd.tileZMax}) {
        for (double v : *list) putFloat64(out, v);
    }
    for (std::int32_t u : gd.tileUsed) putInt32(out, u);
    putInt32(out, static_cast<std::int32_t>(gd.name.size()));
    out.insert(out.end(), gd.name.begin(), gd.name.end());
    return out;
}

bool deriveBlocks(const GridDescriptor& gd, std::vector<BlockExtent>& blocks, std::string& error) {
    blocks.clear();
    const double v = gd.voxelSize;
    // The library replaces the stored tile size by this product on reading.
    const double tileSize = static_cast<double>(gd.cellsPerTile) * v;
    if (gd.tilesX > 0 && gd.tilesY > 0 && (!std::isfinite(v) || v <= 0.0 || !(tileSize > 0.0))) {
        error = fmt::format("grid descriptor has cell edge {:g} and {} cells per tile", v, gd.cellsPerTile);
        return false;
    }
    for (int i = 0; i < gd.tilesX; ++i) {
        for (int j = 0; j < gd.tilesY; ++j) {
            std::size_t t = static_cast<std::size_t>(i) * static_cast<std::size_t>(gd.tilesY) +
                            static_cast<std::size_t>(j);
            // Tiles marked unused have no blocks; only tiles marked used are visited.
            if (gd.tileUsed[t] <= 0) continue;
            double zLo = gd.tileZMin[t];
            double zHi = gd.tileZMax[t];
            double levels = std::ceil((zHi - zLo) / tileSize);
            if (!std::isfinite(levels) || levels < 0.0 || levels > kMaxCellsPerAxis) {
                error = fmt::format("tile ({}, {}) spans elevations {:g} to {:g}", i + 1, j + 1, zLo, zHi);
                return false;
            }
            // A used tile has at least one block, also when its points share one elevation.
            int g = std::max(1, static_cast<int>(levels));
            std::int64_t nx = cellsCovering(gd.xEdges[static_cast<std::size_t>(i)],
                                            gd.xEdges[static_cast<std::size_t>(i) + 1], v);
            std::int64_t ny = cellsCovering(gd.yEdges[static_cast<std::size_t>(j)],
                                            gd.yEdges[static_cast<std::size_t>(j) + 1], v);
            for (int k = 0; k < g; ++k) {
                double z0 = (zLo - v * 0.5) + static_cast<double>(k) * tileSize;
                double z1 =
                    (k + 1 == g) ? v * 0.5 + zHi : (zLo - v * 0.5) + static_cast<double>(k + 1) * tileSize;
                std::int64_t nz = cellsCovering(z0, z1, v);
                if (nx < 0 || ny < 0 || nz < 0) {
                    error = fmt::format("block ({}, {}, {}) has no sensible box", i + 1, j + 1, k + 1);
                    return false;
                }
                blocks.push_back(BlockExtent{i + 1, j + 1, k + 1, nx, ny, nz});
            }
        }
    }
    return true;
}

BlockFigures countBlock(const std::uint8_t* data, std::size_t size, const BlockExtent& block) {
    BlockFigures f;
    const std::int64_t ex = block.nx + 1, ey = block.ny + 1, ez = block.nz + 1;
    const std::int64_t total = ex * ey * ez;
    constexpr std::uint32_t kSubCells = (1u << 27) - 1;
    std::int64_t p = 0;
    std::size_t at = 0;
    while (p < total) {
        if (size - at < 4) {
            f.endsEarly = true;
            break;
        }
        std::uint32_t u = static_cast<std::uint32_t>(data[at]) |
                          (static_cast<std::uint32_t>(data[at + 1]) << 8) |
                          (static_cast<std::uint32_t>(data[at + 2]) << 16) |
                          (static_cast<std::uint32_t>(data[at + 3]) << 24);
        at += 4;
        auto item = static_cast<std::int32_t>(u);
        if (item < 0) {
            p += -static_cast<std::int64_t>(item);
            continue;
        }
        std::uint32_t bits = u & kSubCells;
        if (bits != 0) {
            // File order: x fastest, then y, then z. Cells of the extra layer give no points.
            std::int64_t ix = p % ex, iy = (p / ex) % ey, iz = p / (ex * ey);
            if (ix < block.nx && iy < block.ny && iz < block.nz) {
                ++f.occupiedCells;
                f.points += std::popcount(bits);
            }
        }
        ++p;
    }
    return f;
}

bool readQ3dSummary(const std::string& path, Q3dSummary& summary, std::string& error) {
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
    UnzHandle zip(unzOpen64(path.c_str()));
    if (!zip) {
        error = "not a Q3D file (no zip archive)";
        return false;
    }
    std::map<std::string, unz64_file_pos> positions;
    std::map<std::string, std::uint64_t> sizes;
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
        sizes[entry] = info.uncompressed_size;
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
    if (!readCurrentEntry(zip.get(), sizes[descriptorName], bytes, why)) {
        error = descriptorName + ": " + why;
        return false;
    }
    GridDescriptor& gd = summary.grid;
    if (!parseDescriptor(bytes.data(), bytes.size(), gd, why)) {
        error = why;
        return false;
    }
    if (gd.version != kQ3dVersion) {
        error = "grid descriptor has version '" + jsonEscape(gd.version) + "', expected " + kQ3dVersion;
        return false;
    }
    std::vector<BlockExtent> blocks;
    if (!deriveBlocks(gd, blocks, why)) {
        error = why;
        return false;
    }
    summary.tilesAll = gd.tilesX * gd.tilesY;
    for (std::int32_t u : gd.tileUsed) summary.tilesUsed += u > 0 ? 1 : 0;
    summary.blocks = static_cast<int>(blocks.size());
    for (const BlockExtent& b : blocks) {
        std::string name = summary.fileBase + "_" + std::to_string(b.i) + "_" + std::to_string(b.j) + "_" +
                           std::to_string(b.k) + ".dat";
        auto it = positions.find(name);
        if (it == positions.end()) {
            ++summary.missingBlocks;
            continue;
        }
        unzGoToFilePos64(zip.get(), &it->second);
        if (!readCurrentEntry(zip.get(), sizes[name], bytes, why)) {
            error = name + ": " + why;
            return false;
        }
        BlockFigures f = countBlock(bytes.data(), bytes.size(), b);
        summary.occupiedCells += f.occupiedCells;
        summary.points += f.points;
        summary.shortBlocks += f.endsEarly ? 1 : 0;
    }
    return true;
}

}  // namespace quillet::tool
