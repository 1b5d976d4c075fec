#include "codec/dense_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

#include "codec/block_slabs.h"
#include "codec/dense_range_coder.h"
#include "codec/detail/file_items.h"
#include "codec/reconstruction.h"
#include "core/report.h"
#include "format/bytes.h"

namespace quillet::codec {

namespace {

using dense::BitModel;

// Sub-cells per axis of a cell, and the deepest octree a block may need.
constexpr int kSplit = 3;
constexpr int kMaxDepth = 21;
// The decoder stops once it has asked for this many bytes beyond its input.
constexpr std::size_t kOverrunLimit = 8;

// Bits of v (21 at most) spread to every third place, and back.
std::uint64_t spread(std::uint64_t v) {
    v &= 0x1FFFFFu;
    v = (v | v << 32) & 0x1F00000000FFFFull;
    v = (v | v << 16) & 0x1F0000FF0000FFull;
    v = (v | v << 8) & 0x100F00F00F00F00Full;
    v = (v | v << 4) & 0x10C30C30C30C30C3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

std::uint32_t compact(std::uint64_t v) {
    v &= 0x1249249249249249ull;
    v = (v ^ (v >> 2)) & 0x10C30C30C30C30C3ull;
    v = (v ^ (v >> 4)) & 0x100F00F00F00F00Full;
    v = (v ^ (v >> 8)) & 0x1F0000FF0000FFull;
    v = (v ^ (v >> 16)) & 0x1F00000000FFFFull;
    v = (v ^ (v >> 32)) & 0x1FFFFFu;
    return static_cast<std::uint32_t>(v);
}

// x takes the highest bit of every three: child index (bx, by, bz) is 4 bx + 2 by + bz.
std::uint64_t morton(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return spread(x) << 2 | spread(y) << 1 | spread(z);
}

// Sorts keys below 2^bits ascending (least significant digit first).
void radixSort(std::vector<std::uint64_t>& keys, int bits) {
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    if (keys.size() < 256) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    std::vector<std::uint64_t> other(keys.size());
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(count.begin(), count.end(), 0);
        for (const std::uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& c : count) {
            const std::size_t n = c;
            c = sum;
            sum += n;
        }
        for (const std::uint64_t k : keys) other[count[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(other);
    }
}

// The check of a block's cells, over their indices and masks in order.
std::uint32_t cellsCheck(const SparseCells& cells) {
    std::uint32_t h = 0x811C9DC5u;
    const auto mix = [&h](std::uint32_t v) {
        h = (h ^ v) * 0x9E3779B1u;
        h ^= h >> 15;
    };
    for (std::size_t c = 0; c < cells.index.size(); ++c) {
        mix(cells.index[c]);
        mix(static_cast<std::uint32_t>(cells.mask[c]));
    }
    return h;
}

// The shape of a block's octree: sub-cells per axis, depth, and how many
// nodes each level has along each axis.
struct Shape {
    std::uint32_t nx = 0, ny = 0, nz = 0;  // cells of the cell array per axis
    int depth = 0;
    std::array<std::array<std::uint32_t, 3>, kMaxDepth + 1> extent{};  // [level][axis]
    bool valid = false;
};

Shape shapeOf(const GridBox& box) {
    Shape s;
    const std::int64_t total = detail::blockCellCount(box);
    if (total < 0) return s;
    s.valid = true;
    if (total == 0) return s;
    s.nx = static_cast<std::uint32_t>(box.nx) + 1;
    s.ny = static_cast<std::uint32_t>(box.ny) + 1;
    s.nz = static_cast<std::uint32_t>(box.nz) + 1;
    const std::uint64_t sub[3] = {std::uint64_t{s.nx} * kSplit, std::uint64_t{s.ny} * kSplit,
                                  std::uint64_t{s.nz} * kSplit};
    const std::uint64_t most = std::max({sub[0], sub[1], sub[2]});
    while ((std::uint64_t{1} << s.depth) < most) ++s.depth;
    if (s.depth > kMaxDepth) {
        s.valid = false;
        return s;
    }
    for (int l = 0; l <= s.depth; ++l) {
        const int down = s.depth - l;
        for (int a = 0; a < 3; ++a)
            s.extent[static_cast<std::size_t>(l)][static_cast<std::size_t>(a)] =
                static_cast<std::uint32_t>((sub[a] + (std::uint64_t{1} << down) - 1) >> down);
    }
    return s;
}

// The neighbours of the nodes of one level, by face: lower x, upper x, lower
// y, upper y, lower z, upper z; kNone where the neighbour is empty.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
using Neighbours = std::array<std::uint32_t, 6>;

// The index in next of the child with code c of the node whose children are
// next[first ... last); kNone when it has none.
std::uint32_t childOf(const std::vector<std::uint64_t>& next, std::uint32_t first, std::uint32_t last,
                      unsigned c) {
    for (std::uint32_t m = first; m < last; ++m)
        if ((next[m] & 7u) == c) return m;
    return kNone;
}

// The neighbours of the next level's nodes from those of this level: a
// child's neighbour is a sibling or a child of its parent's neighbour.
// childStart[i] ... childStart[i + 1] are the children of node i in next.
void childNeighbours(const std::vector<std::uint64_t>& next, const std::vector<std::uint32_t>& childStart,
                     const std::vector<Neighbours>& neighbours, std::vector<Neighbours>& nextNeighbours) {
    nextNeighbours.resize(next.size());
    for (std::size_t i = 0; i + 1 < childStart.size(); ++i) {
        const std::uint32_t first = childStart[i], last = childStart[i + 1];
        for (std::uint32_t k = first; k < last; ++k) {
            const auto c = static_cast<unsigned>(next[k] & 7u);
            Neighbours& n = nextNeighbours[k];
            for (int a = 0; a < 3; ++a) {
                const unsigned bit = 4u >> a;
                const std::uint32_t across =
                    neighbours[i][static_cast<std::size_t>(2 * a + ((c & bit) != 0 ? 1 : 0))];
                const std::uint32_t acrossChild =
                    across == kNone ? kNone
                                    : childOf(next, childStart[across], childStart[across + 1], c ^ bit);
                const std::uint32_t sibling = childOf(next, first, last, c ^ bit);
                n[static_cast<std::size_t>(2 * a)] = (c & bit) != 0 ? sibling : acrossChild;
                n[static_cast<std::size_t>(2 * a + 1)] = (c & bit) != 0 ? acrossChild : sibling;
            }
        }
    }
}

// The contexts of the child bits: the level (the last, the one before, any
// other), the occupied siblings coded so far (0 ... 3 or more), the child's
// index, the occupancy of its three lower neighbours on its own level (a
// sibling, or a child of the parent's lower neighbour, both coded already),
// for each axis on which the child lies at its parent's upper side
// whether the parent's upper neighbour on that axis is occupied, and whether
// the parent's lower neighbours across x and y have children in the child's
// half along z.
constexpr std::size_t kContexts = 3 * 4 * 8 * 8 * 8 * 2;

class ContextModel {
public:
    ContextModel() : models_(kContexts) {}

    // Prepares the contexts of the children of a node with these neighbours.
    void atNode(const Neighbours& n, const std::vector<unsigned char>& occupancy, int levelClass) {
        base_ = static_cast<std::size_t>(levelClass) * 4;
        for (int a = 0; a < 3; ++a) {
            const std::uint32_t lower = n[static_cast<std::size_t>(2 * a)];
            lowerOccupancy_[a] = lower == kNone ? 0u : occupancy[lower];
            upperExists_[a] = n[static_cast<std::size_t>(2 * a + 1)] == kNone ? 0 : 1;
        }
    }

    // The model of child c, given the children coded so far (occupied bits of
    // occupancy, count of them).
    BitModel& model(int c, unsigned occupied, int count) {
        unsigned lower = 0, upper = 0;
        for (int a = 0; a < 3; ++a) {
            const int bit = 4 >> a;
            const bool high = (c & bit) != 0;
            const unsigned from = high ? occupied : lowerOccupancy_[a];
            lower |= ((from >> (c ^ bit)) & 1u) << a;
            if (high) upper |= static_cast<unsigned>(upperExists_[a]) << a;
        }
        // Whether the parent's lower neighbour across x or across y has
        // children in the child's half along z (the ground goes on level).
        const unsigned plane =
            ((lowerOccupancy_[0] | lowerOccupancy_[1]) & ((c & 1) != 0 ? 0xAAu : 0x55u)) != 0 ? 1u : 0u;
        const std::size_t ctx =
            ((((base_ + static_cast<std::size_t>(std::min(count, 3))) * 8 + static_cast<std::size_t>(c)) * 8 +
              lower) *
                 8 +
             upper) *
                2 +
            plane;
        return models_[ctx];
    }

private:
    std::vector<BitModel> models_;
    std::size_t base_ = 0;
    unsigned lowerOccupancy_[3] = {0, 0, 0};
    int upperExists_[3] = {0, 0, 0};
};

int levelClass(int level, int depth) {
    if (level == depth - 1) return 0;
    if (level == depth - 2) return 1;
    return 2;
}

// Whether child c of the node at p (level l) lies inside the next level's extents.
unsigned insideChildren(const std::uint64_t key, const std::array<std::uint32_t, 3>& next) {
    const std::uint32_t p[3] = {compact(key >> 2), compact(key >> 1), compact(key)};
    unsigned inside = 0;
    for (int c = 0; c < 8; ++c) {
        const std::uint32_t q[3] = {2 * p[0] + ((c >> 2) & 1u), 2 * p[1] + ((c >> 1) & 1u),
                                    2 * p[2] + (c & 1u)};
        if (q[0] < next[0] && q[1] < next[1] && q[2] < next[2]) inside |= 1u << c;
    }
    return inside;
}

// Walks the children of one node inside the extents (inside: their bits) in
// order; code(model, c) codes child c's bit with its model and gives it,
// except for the last child when none before it is occupied, which is
// occupied without a bit. Gives the occupied children.
template <class Code>
unsigned codeChildren(ContextModel& contexts, unsigned inside, Code&& code) {
    const int last = 31 - std::countl_zero(inside);
    unsigned occupied = 0;
    int count = 0;
    for (int c = 0; c < 8; ++c) {
        if ((inside & (1u << c)) == 0) continue;
        const int bit = (c == last && count == 0) ? 1 : code(contexts.model(c, occupied, count), c);
        if (bit != 0) {
            occupied |= 1u << c;
            ++count;
        }
    }
    return occupied;
}

void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::uint32_t getU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The run-length form of the dense file: the mode byte and the items.
std::vector<unsigned char> runItemsFile(const SparseCells& cells, const GridBox& box) {
    std::vector<std::int32_t> items;
    if (!appendBlockItems(cells, box, items)) return {};
    std::vector<unsigned char> out;
    out.reserve(1 + 4 * items.size());
    out.push_back(kDenseRunItems);
    for (const std::int32_t item : items) putU32(out, static_cast<std::uint32_t>(item));
    return out;
}

// Whether the cells are what the encoder gives: ascending indices inside the
// cell array, masks of sub-cell bits only.
bool octreeCodable(const SparseCells& cells, const Shape& shape) {
    if (cells.index.size() != cells.mask.size()) return false;
    const std::uint64_t total = std::uint64_t{shape.nx} * shape.ny * shape.nz;
    for (std::size_t c = 0; c < cells.index.size(); ++c) {
        const auto m = static_cast<std::uint32_t>(cells.mask[c]);
        if (m == 0 || (m & ~kMaskBits) != 0 || cells.index[c] >= total) return false;
        if (c > 0 && cells.index[c] <= cells.index[c - 1]) return false;
    }
    return true;
}

std::vector<unsigned char> octreeFile(const SparseCells& cells, const Shape& shape) {
    // The occupied sub-cells, by Morton code.
    std::vector<std::uint64_t> leaves;
    leaves.reserve(static_cast<std::size_t>(maskedPoints(cells)));
    const std::uint32_t NX = shape.nx, NY = shape.ny;
    for (std::size_t c = 0; c < cells.index.size(); ++c) {
        const std::uint32_t f = cells.index[c];
        const std::uint32_t ix = f % NX, row = f / NX, iy = row % NY, iz = row / NY;
        for (std::uint32_t m = static_cast<std::uint32_t>(cells.mask[c]); m != 0; m &= m - 1) {
            const auto b = static_cast<std::uint32_t>(std::countr_zero(m));
            leaves.push_back(morton(kSplit * ix + b / 9, kSplit * iy + (b / 3) % 3, kSplit * iz + b % 3));
        }
    }
    radixSort(leaves, 3 * shape.depth);

    std::vector<unsigned char> out;
    out.push_back(kDenseOctree);
    putU32(out, static_cast<std::uint32_t>(leaves.size()));
    putU32(out, cellsCheck(cells));
    if (leaves.empty() || shape.depth == 0) return out;

    // Every level from the leaves up, and the children each node holds.
    std::vector<std::vector<std::uint64_t>> levels(static_cast<std::size_t>(shape.depth) + 1);
    std::vector<std::vector<unsigned char>> occupancy(static_cast<std::size_t>(shape.depth));
    levels[static_cast<std::size_t>(shape.depth)] = std::move(leaves);
    for (int l = shape.depth - 1; l >= 0; --l) {
        const auto& below = levels[static_cast<std::size_t>(l) + 1];
        auto& nodes = levels[static_cast<std::size_t>(l)];
        auto& occ = occupancy[static_cast<std::size_t>(l)];
        for (const std::uint64_t k : below) {
            if (nodes.empty() || nodes.back() != (k >> 3)) {
                nodes.push_back(k >> 3);
                occ.push_back(0);
            }
            occ.back() = static_cast<unsigned char>(occ.back() | (1u << (k & 7)));
        }
    }

    dense::Encoder encoder(out);
    ContextModel contexts;
    std::vector<Neighbours> neighbours(1), nextNeighbours;
    neighbours[0].fill(kNone);
    std::vector<std::uint32_t> childStart;
    for (int l = 0; l < shape.depth; ++l) {
        const auto& nodes = levels[static_cast<std::size_t>(l)];
        const auto& occ = occupancy[static_cast<std::size_t>(l)];
        const auto& next = shape.extent[static_cast<std::size_t>(l) + 1];
        const int cls = levelClass(l, shape.depth);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            contexts.atNode(neighbours[i], occ, cls);
            (void)codeChildren(contexts, insideChildren(nodes[i], next), [&](BitModel& m, int c) {
                const int bit = (occ[i] >> c) & 1;
                encoder.encode(m, bit);
                return bit;
            });
        }
        if (l + 1 == shape.depth) break;
        const auto& below = levels[static_cast<std::size_t>(l) + 1];
        childStart.assign(1, 0);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            childStart.push_back(childStart.back() +
                                 static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(occ[i]))));
        childNeighbours(below, childStart, neighbours, nextNeighbours);
        neighbours.swap(nextNeighbours);
    }
    encoder.finish();
    return out;
}

}  // namespace

std::uint64_t blockSubcellLimit(const GridBox& box) {
    const std::int64_t total = detail::blockCellCount(box);
    return total <= 0 ? 0 : static_cast<std::uint64_t>(total) * 27;
}

std::vector<unsigned char> encodeBlockDense(const SparseCells& cells, const GridBox& box) {
    const Shape shape = shapeOf(box);
    if (!shape.valid) return {};
    if (!octreeCodable(cells, shape)) return runItemsFile(cells, box);
    std::vector<unsigned char> octree = octreeFile(cells, shape);
    // The items of a block are never fewer than its cells: only a coding that
    // could lose against them is compared with them.
    if (octree.size() > 1 + 4 * cells.size()) {
        std::vector<unsigned char> items = runItemsFile(cells, box);
        if (!items.empty() && items.size() < octree.size()) return items;
    }
    return octree;
}

bool decodeBlockDense(const unsigned char* bytes, std::size_t size, const GridBox& box,
                      std::uint64_t maxSubcells, SparseCells& cells, const std::string& label) {
    cells = SparseCells{};
    const auto refuse = [&](const char* why) {
        cells = SparseCells{};
        core::out("%s %s\n", label.c_str(), why);
        return false;
    };
    const Shape shape = shapeOf(box);
    if (!shape.valid) return refuse("belongs to a block too large for a cell array");
    if (size < 1) return refuse("is empty");
    if (bytes[0] == kDenseRunItems) {
        if ((size - 1) % 4 != 0) return refuse("has a partial item");
        std::vector<std::int32_t> items((size - 1) / 4);
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i] = static_cast<std::int32_t>(getU32(bytes + 1 + 4 * i));
        if (!readBlockItemsSparse(items.data(), items.size(), box, cells)) return refuse("has damaged items");
        return true;
    }
    if (bytes[0] != kDenseOctree) return refuse("has an unknown coding");
    if (size < kDenseHeaderBytes) return refuse("ends early");
    const std::uint64_t declared = getU32(bytes + 1);
    const std::uint32_t check = getU32(bytes + 5);
    if (declared > blockSubcellLimit(box) || declared > maxSubcells)
        return refuse("holds more sub-cells than it may");
    const unsigned char* stream = bytes + kDenseHeaderBytes;
    const std::size_t streamSize = size - kDenseHeaderBytes;

    std::vector<std::uint64_t> nodes;
    if (declared == 0) {
        if (streamSize != 0) return refuse("leaves bytes over");
    } else if (shape.depth == 0) {
        return refuse("holds more sub-cells than it may");
    } else {
        dense::Decoder decoder(stream, streamSize);
        ContextModel contexts;
        std::vector<std::uint64_t> next;
        std::vector<unsigned char> occ;
        std::vector<Neighbours> neighbours(1), nextNeighbours;
        neighbours[0].fill(kNone);
        std::vector<std::uint32_t> childStart;
        nodes.push_back(0);
        for (int l = 0; l < shape.depth; ++l) {
            occ.assign(nodes.size(), 0);
            next.clear();
            childStart.assign(1, 0);
            const auto& below = shape.extent[static_cast<std::size_t>(l) + 1];
            const int cls = levelClass(l, shape.depth);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                contexts.atNode(neighbours[i], occ, cls);
                const unsigned occupied = codeChildren(contexts, insideChildren(nodes[i], below),
                                                       [&](BitModel& m, int) { return decoder.decode(m); });
                for (unsigned m = occupied; m != 0; m &= m - 1)
                    next.push_back(nodes[i] << 3 | static_cast<std::uint64_t>(std::countr_zero(m)));
                occ[i] = static_cast<unsigned char>(occupied);
                childStart.push_back(static_cast<std::uint32_t>(next.size()));
                // Every node holds at least one sub-cell.
                if (next.size() > declared) return refuse("decodes to more sub-cells than it holds");
                if (decoder.overrun() > kOverrunLimit) return refuse("ends early");
            }
            if (l + 1 < shape.depth) {
                childNeighbours(next, childStart, neighbours, nextNeighbours);
                neighbours.swap(nextNeighbours);
            }
            nodes.swap(next);
        }
        if (decoder.overrun() != 0) return refuse("ends early");
        if (decoder.consumed() != streamSize) return refuse("leaves bytes over");
        if (nodes.size() != declared) return refuse("decodes to fewer sub-cells than it holds");
    }

    // The sub-cells as cells in block-file order, with their masks.
    std::vector<std::uint64_t> keys;
    keys.reserve(nodes.size());
    const std::uint64_t NX = shape.nx, NY = shape.ny;
    for (const std::uint64_t k : nodes) {
        const std::uint32_t X = compact(k >> 2), Y = compact(k >> 1), Z = compact(k);
        const std::uint64_t f = (std::uint64_t{Z / kSplit} * NY + Y / kSplit) * NX + X / kSplit;
        const std::uint32_t bit = (X % kSplit) * 9 + (Y % kSplit) * 3 + Z % kSplit;
        keys.push_back(f << 5 | bit);
    }
    std::vector<std::uint64_t>().swap(nodes);
    const std::uint64_t total = NX * NY * shape.nz;
    radixSort(keys, std::bit_width(total) + 5);
    for (const std::uint64_t key : keys) {
        const auto f = static_cast<std::uint32_t>(key >> 5);
        const std::int32_t bit = static_cast<std::int32_t>(1u << (key & 31));
        if (!cells.index.empty() && cells.index.back() == f) {
            cells.mask.back() |= bit;
        } else {
            cells.index.push_back(f);
            cells.mask.push_back(bit);
        }
    }
    if (cellsCheck(cells) != check) return refuse("decodes to cells whose check differs");
    return true;
}

bool readBlockDataDense(const std::string& path, const GridBox& box, SparseCells& cells) {
    cells = SparseCells{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        core::out("%s failed to open\n", path.c_str());
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    std::size_t n;
    bool failed = false;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    if (std::ferror(file) != 0) failed = true;
    std::fclose(file);
    if (failed) {
        core::out("%s cannot be read\n", path.c_str());
        return false;
    }
    return decodeBlockDense(bytes.data(), bytes.size(), box, blockSubcellLimit(box), cells, path);
}

bool writeBlockBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace quillet::codec
