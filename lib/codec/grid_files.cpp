#include "codec/grid_files.h"

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "api/report.h"
#include "codec/detail/block_items.h"

namespace quillet::codec {

namespace detail {

std::int64_t blockCellCount(const GridBox& box) {
    if (box.nx < 0 || box.ny < 0 || box.nz < 0) return 0;
    const std::int64_t n = (static_cast<std::int64_t>(box.nx) + 1) * (static_cast<std::int64_t>(box.ny) + 1);
    if (n > (std::int64_t{1} << 31)) return -1;
    const std::int64_t total = n * (static_cast<std::int64_t>(box.nz) + 1);
    return checkedByteSize(total, sizeof(std::int32_t)) < 0 ? -1 : total;
}

FileItemSink::FileItemSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    buffer_.reserve(kBuffer);
}

FileItemSink::~FileItemSink() {
    if (file_ != nullptr) std::fclose(file_);
}

void FileItemSink::flush() {
    if (file_ != nullptr && !buffer_.empty() &&
        std::fwrite(buffer_.data(), sizeof(std::uint32_t), buffer_.size(), file_) != buffer_.size())
        ok_ = false;
    buffer_.clear();
}

bool FileItemSink::close() {
    if (file_ == nullptr) return false;
    flush();
    if (std::fclose(file_) != 0) ok_ = false;
    file_ = nullptr;
    return ok_;
}

FileItemSource::FileItemSource(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}

FileItemSource::~FileItemSource() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FileItemSource::refill() {
    if (file_ == nullptr) return false;
    buffer_.resize(16384);
    end_ = std::fread(buffer_.data(), sizeof(std::uint32_t), buffer_.size(), file_);
    at_ = 0;
    return end_ > 0;
}

bool reportParse(ParseResult result, const std::string& path) {
    switch (result) {
        case ParseResult::ok:
            return true;
        case ParseResult::endsEarly:
            report::out("%s ends before the last cell of its block\n", path.c_str());
            return false;
        case ParseResult::runTooLong:
            report::out("%s has a run past the last cell of its block\n", path.c_str());
            return false;
    }
    return false;
}

}  // namespace detail

namespace {

// Little-endian fields into a byte buffer.
class Bytes {
public:
    void putInt(std::int32_t v) {
        const std::uint32_t u = detail::littleEndian(static_cast<std::uint32_t>(v));
        append(&u, 4);
    }
    void putDouble(double v) {
        std::uint64_t u = std::bit_cast<std::uint64_t>(v);
        if constexpr (std::endian::native == std::endian::big) u = swap64(u);
        append(&u, 8);
    }
    void putText(const char* text, std::size_t n) { append(text, n); }
    const std::vector<unsigned char>& data() const { return data_; }

    static std::uint64_t swap64(std::uint64_t u) {
        std::uint64_t r = 0;
        for (int b = 0; b < 8; ++b) r = (r << 8) | ((u >> (8 * b)) & 0xFF);
        return r;
    }

private:
    void append(const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        data_.insert(data_.end(), c, c + n);
    }
    std::vector<unsigned char> data_;
};

// Little-endian fields from a file, with the bytes left known up front so
// that no count read from the file is trusted beyond what the file holds.
class DescriptorReader {
public:
    explicit DescriptorReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (file_ == nullptr) return;
        if (fseeko(file_, 0, SEEK_END) == 0) {
            const off_t end = ftello(file_);
            if (end > 0) left_ = static_cast<std::int64_t>(end);
        }
        if (fseeko(file_, 0, SEEK_SET) != 0) left_ = 0;
    }
    ~DescriptorReader() { close(); }
    DescriptorReader(const DescriptorReader&) = delete;
    DescriptorReader& operator=(const DescriptorReader&) = delete;

    bool opened() const { return file_ != nullptr; }
    void close() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }
    std::int64_t left() const { return left_; }

    bool raw(void* to, std::size_t n) {
        if (static_cast<std::int64_t>(n) > left_) return false;
        if (n > 0 && std::fread(to, 1, n, file_) != n) return false;
        left_ -= static_cast<std::int64_t>(n);
        return true;
    }
    bool getInt(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!raw(&u, 4)) return false;
        v = static_cast<std::int32_t>(detail::littleEndian(u));
        return true;
    }
    bool getDouble(double& v) {
        std::uint64_t u = 0;
        if (!raw(&u, 8)) return false;
        if constexpr (std::endian::native == std::endian::big) u = Bytes::swap64(u);
        v = std::bit_cast<double>(u);
        return true;
    }
    bool getDoubles(double* to, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i)
            if (!getDouble(to[i])) return false;
        return true;
    }

private:
    std::FILE* file_ = nullptr;
    std::int64_t left_ = 0;
};

// Everything a descriptor holds, read before the grid is touched.
struct Descriptor {
    double xMin, xMax, yMin, yMax, zMin, zMax;
    std::int32_t tilesX, tilesY;
    double reservedA, reservedB, voxelSize, tileSize;
    std::int32_t cellsPerTile;
    std::vector<double> xEdges, yEdges, zLow, zHigh;
    std::vector<std::int32_t> used;
    std::string name;
};

// The most blocks a descriptor may describe: their boxes alone take some
// 90 MB, and each needs a block file of its own. A few bytes of elevation
// range must not stand for millions of them.
constexpr double kMaxDescriptorBlocks = 1 << 20;

int refuse(const char* why) {
    report::out("%s\n", why);
    return 8;
}

int readDescriptor(DescriptorReader& in, Descriptor& d) {
    constexpr const char* kTruncated = "grid descriptor ends early";
    if (!in.getDouble(d.xMin) || !in.getDouble(d.xMax) || !in.getDouble(d.yMin) || !in.getDouble(d.yMax) ||
        !in.getDouble(d.zMin) || !in.getDouble(d.zMax) || !in.getInt(d.tilesX) || !in.getInt(d.tilesY) ||
        !in.getDouble(d.reservedA) || !in.getDouble(d.reservedB) || !in.getDouble(d.voxelSize) ||
        !in.getDouble(d.tileSize) || !in.getInt(d.cellsPerTile))
        return refuse(kTruncated);
    if (d.tilesX < 0 || d.tilesY < 0) return refuse("grid descriptor has a negative tile count");
    // Edges, two elevation tables, used flags (20 bytes per tile) and the name
    // length must all fit in what is left of the file.
    const std::int64_t tiles = static_cast<std::int64_t>(d.tilesX) * d.tilesY;
    if (tiles > in.left() / 20 ||
        8 * (static_cast<std::int64_t>(d.tilesX) + 1) + 8 * (static_cast<std::int64_t>(d.tilesY) + 1) + 20 * tiles + 4 >
            in.left())
        return refuse("grid descriptor has more tiles than the file holds");
    if (!std::isfinite(d.voxelSize) || !(d.voxelSize > 0.0))
        return refuse("grid descriptor has an invalid voxel size");

    d.xEdges.resize(static_cast<std::size_t>(d.tilesX) + 1);
    d.yEdges.resize(static_cast<std::size_t>(d.tilesY) + 1);
    d.zLow.resize(static_cast<std::size_t>(tiles));
    d.zHigh.resize(static_cast<std::size_t>(tiles));
    d.used.resize(static_cast<std::size_t>(tiles));
    if (!in.getDoubles(d.xEdges.data(), d.tilesX + 1LL) || !in.getDoubles(d.yEdges.data(), d.tilesY + 1LL) ||
        !in.getDoubles(d.zLow.data(), tiles) || !in.getDoubles(d.zHigh.data(), tiles))
        return refuse(kTruncated);
    for (auto& u : d.used)
        if (!in.getInt(u)) return refuse(kTruncated);
    std::int32_t length = 0;
    if (!in.getInt(length)) return refuse(kTruncated);
    if (length < 0 || length > in.left()) return refuse("grid descriptor has an invalid name length");
    d.name.resize(static_cast<std::size_t>(length));
    if (!in.raw(d.name.data(), d.name.size())) return refuse(kTruncated);
    return 0;
}

void fillTable(DoubleArray2D& table, int rows, int cols, const std::vector<double>& values) {
    table.initialize(rows, cols);
    if (!values.empty()) std::memcpy(table.data(), values.data(), sizeof(double) * values.size());
}

// The blocks that rebuilding will make, counted as buildTileBlocks does (a
// NaN range is left to it), up to just past the most a descriptor may have.
double blocksOf(const Descriptor& d) {
    const double tileSize = static_cast<double>(d.cellsPerTile) * d.voxelSize;
    double blocks = 0.0;
    for (std::size_t t = 0; t < d.used.size() && blocks <= kMaxDescriptorBlocks; ++t) {
        if (d.used[t] == 0) continue;
        const double q = std::ceil((d.zHigh[t] - d.zLow[t]) / tileSize);
        blocks += q > 1.0 ? q : 1.0;
    }
    return blocks;
}

// Moves a checked descriptor into mgd and rebuilds its blocks.
int rebuild(Descriptor& d, MultiGD& mgd) {
    mgd.releaseBlocks();
    mgd.xMin = d.xMin;
    mgd.xMax = d.xMax;
    mgd.yMin = d.yMin;
    mgd.yMax = d.yMax;
    mgd.zMin = d.zMin;
    mgd.zMax = d.zMax;
    mgd.tilesX = d.tilesX;
    mgd.tilesY = d.tilesY;
    mgd.reservedA = d.reservedA;
    mgd.reservedB = d.reservedB;
    mgd.voxelSize = d.voxelSize;
    mgd.tileSize = d.tileSize;
    mgd.cellsPerTile = d.cellsPerTile;
    mgd.xEdges = std::move(d.xEdges);
    mgd.yEdges = std::move(d.yEdges);
    fillTable(mgd.tileZMax, d.tilesX, d.tilesY, d.zHigh);
    fillTable(mgd.tileZMin, d.tilesX, d.tilesY, d.zLow);
    if (!mgd.tileUsed.initialize(d.tilesX, d.tilesY)) return 4;
    std::copy(d.used.begin(), d.used.end(), mgd.tileUsed.data);
    mgd.name = std::move(d.name);

    const std::int64_t tiles = static_cast<std::int64_t>(d.tilesX) * d.tilesY;
    if (checkedByteSize(tiles, sizeof(MultiGD::TileBlocks)) < 0) throw std::bad_alloc();
    mgd.mbGD.resize(static_cast<std::size_t>(d.tilesX));
    for (auto& row : mgd.mbGD) row.resize(static_cast<std::size_t>(d.tilesY));
    mgd.tileSize = static_cast<double>(mgd.cellsPerTile) * mgd.voxelSize;
    if (!mgd.blockCount.initialize(d.tilesX, d.tilesY)) return 4;
    for (int i = 0; i < mgd.tilesX; ++i)
        for (int j = 0; j < mgd.tilesY; ++j) mgd.buildTileBlocks(i, j);
    return 0;
}

bool cellsMatch(const IntArray3D& cells, const GridBox& box) {
    return cells.ni() == box.nx + 1 && cells.nj() == box.ny + 1 && cells.nk() == box.nz + 1;
}

}  // namespace

bool writeMultiGDdata(const MultiGD& mgd, const std::string& path) {
    const std::int64_t tiles = static_cast<std::int64_t>(mgd.tilesX) * mgd.tilesY;
    if (mgd.tilesX < 0 || mgd.tilesY < 0 || mgd.xEdges.size() != static_cast<std::size_t>(mgd.tilesX) + 1 ||
        mgd.yEdges.size() != static_cast<std::size_t>(mgd.tilesY) + 1 ||
        mgd.name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    if (tiles > 0 && (mgd.tileZMin.rows() != mgd.tilesX || mgd.tileZMin.cols() != mgd.tilesY ||
                      mgd.tileZMax.rows() != mgd.tilesX || mgd.tileZMax.cols() != mgd.tilesY ||
                      mgd.tileUsed.data == nullptr || mgd.tileUsed.rows != mgd.tilesX ||
                      mgd.tileUsed.cols != mgd.tilesY))
        return false;

    Bytes b;
    b.putText(mgd.version, 4);
    for (double v : {mgd.xMin, mgd.xMax, mgd.yMin, mgd.yMax, mgd.zMin, mgd.zMax}) b.putDouble(v);
    b.putInt(mgd.tilesX);
    b.putInt(mgd.tilesY);
    for (double v : {mgd.reservedA, mgd.reservedB, mgd.voxelSize, mgd.tileSize}) b.putDouble(v);
    b.putInt(mgd.cellsPerTile);
    for (double v : mgd.xEdges) b.putDouble(v);
    for (double v : mgd.yEdges) b.putDouble(v);
    for (std::int64_t t = 0; t < tiles; ++t) b.putDouble(mgd.tileZMin.data()[t]);
    for (std::int64_t t = 0; t < tiles; ++t) b.putDouble(mgd.tileZMax.data()[t]);
    for (std::int64_t t = 0; t < tiles; ++t) b.putInt(mgd.tileUsed.data[t]);
    b.putInt(static_cast<std::int32_t>(mgd.name.size()));
    b.putText(mgd.name.data(), mgd.name.size());

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const auto& bytes = b.data();
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

int readMultiGDdata(const std::string& path, MultiGD& mgd, const char* expected) {
    DescriptorReader in(path);
    if (!in.opened()) {
        report::out("failed to open\n");
        return 8;
    }
    char version[4];
    if (!in.raw(version, 4)) return refuse("grid descriptor ends early");
    std::memcpy(mgd.version, version, 4);
    mgd.version[4] = '\0';
    for (int c = 0; c < 4; ++c) {
        if (expected == nullptr || expected[c] == '\0' || version[c] != expected[c]) return 9;
    }

    Descriptor d;
    const int read = readDescriptor(in, d);
    in.close();
    if (read != 0) return read;
    try {
        if (blocksOf(d) > kMaxDescriptorBlocks) throw std::bad_alloc();
        if (rebuild(d, mgd) != 0) return 4;
    } catch (const std::bad_alloc&) {
        report::out("mbGD failed to allocate in 'readMultiGDdata'\n");
        return 4;
    }
    return 0;
}

bool writeBlockData(const std::string& path, const IntArray3D& cells, const GridBox& box) {
    if (!cellsMatch(cells, box) || detail::blockCellCount(box) < 0) return false;
    detail::FileItemSink sink(path);
    if (!sink.opened()) return false;
    detail::ItemEmitter<detail::FileItemSink> emit(sink);
    for (int iz = 0; iz <= box.nz; ++iz)
        for (int iy = 0; iy <= box.ny; ++iy)
            for (int ix = 0; ix <= box.nx; ++ix) emit.cell(cells.at(ix, iy, iz));
    emit.finish();
    return sink.close();
}

bool readBlockData(const std::string& path, const GridBox& box, IntArray3D& cells) {
    detail::FileItemSource source(path);
    if (!source.opened()) {
        report::out("%s failed to open\n", path.c_str());
        return false;
    }
    const std::int64_t total = detail::blockCellCount(box);
    if (total < 0 || !cellsMatch(cells, box)) {
        report::out("%s does not fit the cells of its block\n", path.c_str());
        return false;
    }
    std::fill_n(cells.data(), total, 0);
    const std::int64_t nx = box.nx + 1LL, ny = box.ny + 1LL;
    const auto result = detail::parseBlockItems(source, total, [&](std::int64_t cell, std::int32_t value) {
        const std::int64_t ix = cell % nx, rest = cell / nx;
        cells.at(static_cast<int>(ix), static_cast<int>(rest % ny), static_cast<int>(rest / ny)) = value;
    });
    return detail::reportParse(result, path);
}

}  // namespace quillet::codec
