// The dense block coding on made cells: every block decodes to exactly the
// cells it was made from, whatever its shape; the run-length form stands in
// where the octree would be larger; damaged or hostile bytes are refused
// without cells and without allocating what they claim.
#include "codec/dense_blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/dense_priors.h"
#include "codec/dense_range_coder.h"
#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

codec::GridBox boxOf(int nx, int ny, int nz) {
    codec::GridBox box;
    codec::setBox(box, 0.0, nx * 3.0, 0.0, ny * 3.0, 0.0, nz * 3.0, 3.0);
    return box;
}

struct Made {
    const char* name;
    int nx, ny, nz;
    // Cells: every cell index f with probability p, its 27 bits each with probability q.
    double p, q;
    bool extraLayerOnly;
};

const Made kMade[] = {
    {"Empty", 10, 10, 10, 0.0, 0.0, false},        {"OneCellBox", 1, 1, 1, 1.0, 0.3, false},
    {"Full", 12, 9, 7, 1.0, 1.0, false},           {"HalfRandom", 20, 20, 20, 1.0, 0.5, false},
    {"Sparse", 251, 251, 40, 0.0005, 0.05, false}, {"ThinShell", 60, 60, 60, 0.02, 0.2, false},
    {"ExtraLayer", 8, 8, 8, 1.0, 0.4, true},       {"FlatBox", 200, 3, 1, 0.5, 0.2, false},
    // Enough sub-cells for the split octree.
    {"SplitHalfRandom", 40, 40, 12, 1.0, 0.5, false}, {"SplitScattered", 90, 90, 20, 0.3, 0.3, false},
};

codec::SparseCells make(const Made& m, const codec::GridBox& box) {
    std::mt19937 rng(static_cast<unsigned>(m.nx * 131 + m.ny * 17 + m.nz));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::uint32_t NX = box.nx + 1, NY = box.ny + 1, NZ = box.nz + 1;
    codec::SparseCells cells;
    for (std::uint32_t f = 0; f < NX * NY * NZ; ++f) {
        const std::uint32_t ix = f % NX, iy = (f / NX) % NY, iz = f / (NX * NY);
        const bool extra = ix == NX - 1 || iy == NY - 1 || iz == NZ - 1;
        if (m.extraLayerOnly != extra || u(rng) >= m.p) continue;
        std::int32_t mask = 0;
        for (int b = 0; b < 27; ++b)
            if (u(rng) < m.q) mask |= 1 << b;
        if (mask == 0) mask = 1 << (f % 27);
        cells.index.push_back(f);
        cells.mask.push_back(mask);
    }
    return cells;
}

// Every context model: the primed, the mixed and the blended ones, of which
// the encoder writes the smallest, in the short form where that is smaller,
// and the first ones of the files stored before them, which stay readable
// (as do the long forms).
struct Contexts {
    codec::DenseContexts contexts;
    unsigned char octree;  // the mode of a block that is not split
};

const Contexts kContexts[] = {
    {codec::DenseContexts::primedShort, codec::kDensePrimedShort},
    {codec::DenseContexts::blendedShort, codec::kDenseBlendedShort},
    {codec::DenseContexts::primed, codec::kDenseOctreePrimed},
    {codec::DenseContexts::mixed, codec::kDenseOctreeMixed},
    {codec::DenseContexts::blended, codec::kDenseOctreeBlended},
    {codec::DenseContexts::first, codec::kDenseOctree},
};

class MadeCells : public ::testing::TestWithParam<Made> {};

TEST_P(MadeCells, DecodeToThemselves) {
    const codec::GridBox box = boxOf(GetParam().nx, GetParam().ny, GetParam().nz);
    const codec::SparseCells cells = make(GetParam(), box);
    std::vector<std::int32_t> items;
    ASSERT_TRUE(codec::appendBlockItems(cells, box, items));
    for (const Contexts& k : kContexts) {
        const std::vector<unsigned char> bytes = codec::encodeBlockDense(cells, box, k.contexts);
        ASSERT_FALSE(bytes.empty());
        // Never more than the run-length items and the mode byte.
        EXPECT_LE(bytes.size(), 1 + 4 * items.size());
        codec::SparseCells back;
        ASSERT_TRUE(
            codec::decodeBlockDense(bytes.data(), bytes.size(), box, codec::blockSubcellLimit(box), back))
            << static_cast<int>(bytes[0]);
        EXPECT_EQ(back.index, cells.index);
        EXPECT_EQ(back.mask, cells.mask);
    }
}

// The count of the cells inside the block (not its extra layer) and their
// sub-cells, from decoded cells.
codec::DenseCount countOf(const codec::SparseCells& cells, const codec::GridBox& box) {
    codec::DenseCount n;
    const std::uint32_t NX = box.nx + 1, NY = box.ny + 1;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const std::uint32_t f = cells.index[c];
        const std::uint32_t ix = f % NX, iy = (f / NX) % NY, iz = f / (NX * NY);
        if (ix < static_cast<std::uint32_t>(box.nx) && iy < static_cast<std::uint32_t>(box.ny) &&
            iz < static_cast<std::uint32_t>(box.nz)) {
            ++n.occupiedCells;
            n.points += std::popcount(static_cast<std::uint32_t>(cells.mask[c]));
        }
    }
    return n;
}

// Counting without the cells gives what the decoded cells give, in every
// form a block file takes (both octrees, the split one, the run-length items).
TEST_P(MadeCells, CountAsTheyDecode) {
    const codec::GridBox box = boxOf(GetParam().nx, GetParam().ny, GetParam().nz);
    const codec::SparseCells cells = make(GetParam(), box);
    const codec::DenseCount expected = countOf(cells, box);
    std::vector<std::vector<unsigned char>> files;
    for (const Contexts& k : kContexts) files.push_back(codec::encodeBlockDense(cells, box, k.contexts));
    std::vector<std::int32_t> items;
    ASSERT_TRUE(codec::appendBlockItems(cells, box, items));
    files.emplace_back(1, codec::kDenseRunItems);
    for (const std::int32_t item : items)
        for (int i = 0; i < 4; ++i) files.back().push_back(static_cast<unsigned char>(item >> (8 * i)));
    for (const std::vector<unsigned char>& bytes : files) {
        codec::DenseCount n;
        ASSERT_TRUE(codec::countBlockDense(bytes.data(), bytes.size(), box, codec::blockSubcellLimit(box), n))
            << static_cast<int>(bytes[0]);
        EXPECT_EQ(n.occupiedCells, expected.occupiedCells) << static_cast<int>(bytes[0]);
        EXPECT_EQ(n.points, expected.points) << static_cast<int>(bytes[0]);
    }
    if (std::string(GetParam().name) == "ExtraLayer") {
        EXPECT_EQ(expected.points, 0);
    }
}

// The encoder's own choice: the smaller of the blended and the primed octree
// (the blended one when both are as small) below kDensePrimedSubcells, the
// primed one alone there for a block of sparse cells, the blended one from
// there, and then its short form where that is smaller; a
// block of no cells is the byte of mode 8 alone; a split block keeps the
// split form whatever the contexts asked for.
TEST_P(MadeCells, TheEncoderTakesTheSmallestForm) {
    const codec::GridBox box = boxOf(GetParam().nx, GetParam().ny, GetParam().nz);
    const codec::SparseCells cells = make(GetParam(), box);
    const std::vector<unsigned char> chosen = codec::encodeBlockDense(cells, box);
    std::map<codec::DenseContexts, std::vector<unsigned char>> files;
    for (const Contexts& k : kContexts) files[k.contexts] = codec::encodeBlockDense(cells, box, k.contexts);
    ASSERT_FALSE(chosen.empty());
    if (chosen[0] == codec::kDenseSplit) {
        for (const auto& [contexts, bytes] : files) EXPECT_EQ(bytes, chosen);
        return;
    }
    if (cells.index.empty()) {
        EXPECT_EQ(chosen, std::vector<unsigned char>{codec::kDenseEmpty});
        return;
    }
    std::uint64_t subcells = 0;
    for (const std::int32_t m : cells.mask) subcells += std::popcount(static_cast<std::uint32_t>(m));
    const std::vector<unsigned char>& blended = files[codec::DenseContexts::blended];
    const std::vector<unsigned char>& primed = files[codec::DenseContexts::primed];
    const bool sparse = cells.size() >= codec::kDenseBlendedCells &&
                        subcells < codec::kDenseBlendedSubcellsPerCell * cells.size();
    const bool primedWins = subcells < codec::kDensePrimedSubcells && (sparse || primed.size() < blended.size());
    const std::vector<unsigned char>& octree = primedWins ? primed : blended;
    const std::vector<unsigned char>& shorter =
        files[primedWins ? codec::DenseContexts::primedShort : codec::DenseContexts::blendedShort];
    EXPECT_EQ(chosen, shorter.size() < octree.size() ? shorter : octree);
    // The short form codes the same octree in fewer bytes (unless both give
    // way to the run-length form).
    EXPECT_LE(shorter.size(), octree.size());
    if (shorter[0] != codec::kDenseRunItems) {
        EXPECT_LT(shorter.size(), octree.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, MadeCells, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

// Lone sub-cells, as fine resolutions make them: one point at the first or
// the last sub-cell of a block or in its extra layer, and one at each corner
// of a box whose sub-cells are no power of two along any axis (the octree's
// children beyond the extents are not coded there). Every form decodes to
// them and counts them, and the encoder's choice is a short form.
struct LonePoints {
    const char* name;
    int nx, ny, nz;
    std::vector<std::array<std::uint32_t, 3>> subcells;  // (X, Y, Z) of the cell array
};

codec::SparseCells cellsOf(const LonePoints& t) {
    const std::uint32_t NX = static_cast<std::uint32_t>(t.nx) + 1, NY = static_cast<std::uint32_t>(t.ny) + 1;
    std::map<std::uint32_t, std::int32_t> masks;
    for (const auto& [X, Y, Z] : t.subcells)
        masks[((Z / 3) * NY + Y / 3) * NX + X / 3] |= 1 << (9 * (X % 3) + 3 * (Y % 3) + Z % 3);
    codec::SparseCells cells;
    for (const auto& [f, m] : masks) {
        cells.index.push_back(f);
        cells.mask.push_back(m);
    }
    return cells;
}

TEST(DenseBlocks, LonePointsDecodeInEveryForm) {
    const std::vector<LonePoints> cases = {
        {"first", 40, 40, 12, {{0, 0, 0}}},
        {"last", 40, 40, 12, {{119, 119, 35}}},
        {"extraLayer", 40, 40, 12, {{122, 5, 7}}},
        {"corners", 7, 5, 3, {{0, 0, 0}, {20, 0, 0}, {0, 14, 0}, {0, 0, 8}, {20, 14, 0}, {20, 0, 8}, {0, 14, 8},
                              {20, 14, 8}, {23, 17, 11}}},
        {"edges", 250, 250, 40, {{0, 377, 60}, {749, 377, 60}, {377, 0, 60}, {377, 749, 60}, {377, 377, 0},
                                 {377, 377, 119}, {1, 1, 1}, {748, 748, 118}}},
    };
    Outlets quiet;
    for (const LonePoints& t : cases) {
        const codec::GridBox box = boxOf(t.nx, t.ny, t.nz);
        const codec::SparseCells cells = cellsOf(t);
        const codec::DenseCount expected = countOf(cells, box);
        std::vector<std::vector<unsigned char>> files = {codec::encodeBlockDense(cells, box)};
        EXPECT_TRUE(files[0][0] == codec::kDenseBlendedShort || files[0][0] == codec::kDensePrimedShort)
            << t.name << " " << int{files[0][0]};
        for (const Contexts& k : kContexts) files.push_back(codec::encodeBlockDense(cells, box, k.contexts));
        for (const std::vector<unsigned char>& bytes : files) {
            codec::SparseCells back;
            ASSERT_TRUE(codec::decodeBlockDense(bytes.data(), bytes.size(), box, codec::blockSubcellLimit(box), back))
                << t.name << " " << int{bytes[0]};
            EXPECT_EQ(back.index, cells.index) << t.name << " " << int{bytes[0]};
            EXPECT_EQ(back.mask, cells.mask) << t.name << " " << int{bytes[0]};
            codec::DenseCount n;
            ASSERT_TRUE(codec::countBlockDense(bytes.data(), bytes.size(), box, codec::blockSubcellLimit(box), n));
            EXPECT_EQ(n.points, expected.points) << t.name;
            EXPECT_EQ(n.occupiedCells, expected.occupiedCells) << t.name;
        }
    }
}

// The short header's count: 8 times the sub-cells plus the zero bytes left
// out at the end, in groups of 7 bits, lowest first. A count written longer
// than it need be, one of more than five groups, one cut short, and a
// different number of bytes left out are refused.
TEST(DenseBlocks, TheShortHeaderIsReadExactly) {
    const codec::GridBox box = boxOf(20, 20, 6);
    const codec::SparseCells cells = make(Made{"", 20, 20, 6, 0.1, 0.1, false}, box);
    const std::vector<unsigned char> bytes = codec::encodeBlockDense(cells, box, codec::DenseContexts::primedShort);
    ASSERT_EQ(bytes[0], codec::kDensePrimedShort);
    std::uint64_t subcells = 0;
    for (const std::int32_t m : cells.mask) subcells += std::popcount(static_cast<std::uint32_t>(m));
    ASSERT_GE(subcells, 16u);
    ASSERT_LT(subcells, 2048u);  // two groups
    const std::uint64_t count = (bytes[1] & 0x7Fu) | std::uint64_t{bytes[2]} << 7;
    ASSERT_EQ(bytes[1] & 0x80u, 0x80u);
    ASSERT_LT(bytes[2], 0x80u);
    EXPECT_EQ(count >> 3, subcells);
    const std::vector<unsigned char> rest(bytes.begin() + 3, bytes.end());
    const auto withCount = [&](const std::vector<unsigned char>& groups) {
        std::vector<unsigned char> b = groups;
        b.insert(b.begin(), codec::kDensePrimedShort);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const auto decodes = [&](const std::vector<unsigned char>& b) {
        codec::SparseCells back;
        return codec::decodeBlockDense(b.data(), b.size(), box, codec::blockSubcellLimit(box), back) &&
               back.index == cells.index && back.mask == cells.mask;
    };
    Outlets quiet;
    EXPECT_TRUE(decodes(withCount({bytes[1], bytes[2]})));
    EXPECT_FALSE(decodes(withCount({bytes[1], static_cast<unsigned char>(bytes[2] | 0x80u), 0x00})));
    EXPECT_FALSE(decodes(withCount({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
    const std::uint64_t left = count & 7u;
    for (std::uint64_t other = 0; other < 8; ++other) {
        if (other == left) continue;
        const std::uint64_t c = (count & ~std::uint64_t{7}) | other;
        EXPECT_FALSE(decodes(withCount({static_cast<unsigned char>(c | 0x80u), static_cast<unsigned char>(c >> 7)})))
            << other << " bytes left out instead of " << left;
    }
    const std::vector<unsigned char> cut = {codec::kDensePrimedShort, bytes[1]};
    EXPECT_FALSE(decodes(cut));
}

// A block of no cells is one byte, and decodes and counts to nothing; a byte
// more is refused.
TEST(DenseBlocks, AnEmptyBlockIsOneByte) {
    const codec::GridBox box = boxOf(40, 40, 12);
    const std::vector<unsigned char> empty = codec::encodeBlockDense(codec::SparseCells{}, box);
    ASSERT_EQ(empty, std::vector<unsigned char>{codec::kDenseEmpty});
    codec::SparseCells back;
    back.index.push_back(3);
    back.mask.push_back(1);
    ASSERT_TRUE(codec::decodeBlockDense(empty.data(), empty.size(), box, codec::blockSubcellLimit(box), back));
    EXPECT_EQ(back.size(), 0u);
    codec::DenseCount n;
    ASSERT_TRUE(codec::countBlockDense(empty.data(), empty.size(), box, codec::blockSubcellLimit(box), n));
    EXPECT_EQ(n.points, 0);
    EXPECT_EQ(n.occupiedCells, 0);
    Outlets quiet;
    for (const unsigned char more : {0x00, 0x08}) {
        const std::vector<unsigned char> longer = {codec::kDenseEmpty, more};
        EXPECT_FALSE(codec::decodeBlockDense(longer.data(), longer.size(), box, codec::blockSubcellLimit(box), back));
        EXPECT_EQ(back.size(), 0u);
        EXPECT_FALSE(codec::countBlockDense(longer.data(), longer.size(), box, codec::blockSubcellLimit(box), n));
    }
}

TEST(DenseBlocks, FullCellsCostLittleAndTheRunItemFormReadsBack) {
    const codec::GridBox box = boxOf(12, 9, 7);
    const std::vector<unsigned char> full = codec::encodeBlockDense(make(kMade[2], box), box);
    ASSERT_FALSE(full.empty());
    EXPECT_TRUE(full[0] == codec::kDenseBlendedShort || full[0] == codec::kDensePrimedShort) << int{full[0]};
    EXPECT_LT(full.size(), 200u);  // against 4 bytes for each of the 1,040 cells
    // The run-length form: the mode, then the items of the default coding.
    const std::vector<unsigned char> items = {codec::kDenseRunItems,
                                              0xFB,
                                              0xFF,
                                              0xFF,
                                              0xFF,  // -5
                                              0x11,
                                              0x40,
                                              0x00,
                                              0x00,  // mask 0x4011
                                              0xF6,
                                              0xFB,
                                              0xFF,
                                              0xFF};  // -1034: the rest
    codec::SparseCells back;
    ASSERT_TRUE(
        codec::decodeBlockDense(items.data(), items.size(), box, codec::blockSubcellLimit(box), back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.index[0], 5u);
    EXPECT_EQ(back.mask[0], 0x4011);
    Outlets quiet;
    const std::vector<unsigned char> partial(items.begin(), items.end() - 1);
    EXPECT_FALSE(
        codec::decodeBlockDense(partial.data(), partial.size(), box, codec::blockSubcellLimit(box), back));
}

// Every single-byte change of a block is refused: the count, the check, the
// stream's length and the decoded cells all have to agree.
TEST(DenseBlocks, EveryChangedByteIsRefused) {
    const codec::GridBox box = boxOf(30, 30, 10);
    const codec::SparseCells cells = make(Made{"", 30, 30, 10, 0.05, 0.2, false}, box);
    Outlets quiet;
    for (const Contexts& k : kContexts) {
        const std::vector<unsigned char> bytes = codec::encodeBlockDense(cells, box, k.contexts);
        ASSERT_EQ(bytes[0], k.octree);
        for (std::size_t at = 0; at < bytes.size(); at += 1 + at / 16) {
            for (unsigned char flip : {0x01, 0x80}) {
                std::vector<unsigned char> damaged = bytes;
                damaged[at] = static_cast<unsigned char>(damaged[at] ^ flip);
                codec::SparseCells back;
                const bool ok = codec::decodeBlockDense(damaged.data(), damaged.size(), box,
                                                        codec::blockSubcellLimit(box), back);
                EXPECT_FALSE(ok && (back.index != cells.index || back.mask != cells.mask)) << at;
                if (!ok) {
                    EXPECT_EQ(back.size(), 0u);
                }
                // The count refuses exactly what the decoder refuses.
                codec::DenseCount n;
                EXPECT_EQ(codec::countBlockDense(damaged.data(), damaged.size(), box,
                                                 codec::blockSubcellLimit(box), n),
                          ok)
                    << at;
                if (!ok) {
                    EXPECT_EQ(n.points, 0);
                }
            }
        }
    }
}

// Every truncation of an octree file (modes 0 and 3 ... 7), a byte more, and
// its count or check one up or one down are refused, without cells, by the
// decoder and the count alike.
TEST(DenseBlocks, OctreeTruncationsAndChangedFieldsAreRefused) {
    const codec::GridBox box = boxOf(24, 24, 8);
    const codec::SparseCells cells = make(Made{"", 24, 24, 8, 0.1, 0.15, false}, box);
    Outlets quiet;
    const auto refused = [&](const std::vector<unsigned char>& b) {
        codec::SparseCells out;
        codec::DenseCount n;
        const bool decoded = codec::decodeBlockDense(b.data(), b.size(), box, codec::blockSubcellLimit(box), out);
        const bool counted = codec::countBlockDense(b.data(), b.size(), box, codec::blockSubcellLimit(box), n);
        return !decoded && out.size() == 0 && !counted && n.points == 0 && n.occupiedCells == 0;
    };
    for (const Contexts& k : kContexts) {
        const std::vector<unsigned char> bytes = codec::encodeBlockDense(cells, box, k.contexts);
        ASSERT_EQ(bytes[0], k.octree);
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_TRUE(refused(std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(n))))
                << int{k.octree} << " truncated to " << n;
        std::vector<unsigned char> longer = bytes;
        longer.push_back(0);
        EXPECT_TRUE(refused(longer)) << int{k.octree};
        for (const std::size_t at : {1, 5}) {
            for (const std::uint32_t delta : {1u, ~0u}) {
                std::vector<unsigned char> changed = bytes;
                const std::uint32_t v = (static_cast<std::uint32_t>(changed[at]) |
                                         static_cast<std::uint32_t>(changed[at + 1]) << 8 |
                                         static_cast<std::uint32_t>(changed[at + 2]) << 16 |
                                         static_cast<std::uint32_t>(changed[at + 3]) << 24) + delta;
                for (int i = 0; i < 4; ++i) changed[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
                EXPECT_TRUE(refused(changed)) << int{k.octree} << " field at " << at;
            }
        }
        // Read with another octree's contexts, the stream is refused too.
        for (const unsigned char mode : {codec::kDenseOctree, codec::kDenseOctreeBlended, codec::kDenseOctreeMixed,
                                         codec::kDenseOctreePrimed, codec::kDenseBlendedShort,
                                         codec::kDensePrimedShort, codec::kDenseEmpty}) {
            if (mode == k.octree) continue;
            std::vector<unsigned char> other = bytes;
            other[0] = mode;
            EXPECT_TRUE(refused(other)) << int{k.octree} << " read as " << int{mode};
        }
        // A mode no reader knows yet (the first after the empty block's, and the last).
        for (const unsigned char mode : {static_cast<unsigned char>(codec::kDenseEmpty + 1),
                                         static_cast<unsigned char>(0xFF)}) {
            std::vector<unsigned char> other = bytes;
            other[0] = mode;
            EXPECT_TRUE(refused(other)) << int{k.octree} << " as mode " << int{mode};
        }
    }
}

// A header that claims more sub-cells than the bound, or than the block, is
// refused before anything is decoded; a tiny stream that claims a full large
// block is refused once its bytes run out, long before it could decode that many.
TEST(DenseBlocks, ClaimsBeyondTheBoundAreRefused) {
    Outlets quiet;
    const codec::GridBox big = boxOf(251, 251, 251);
    std::vector<unsigned char> claim = {codec::kDenseOctree, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x12, 0x34};
    codec::SparseCells cells;
    EXPECT_FALSE(codec::decodeBlockDense(claim.data(), claim.size(), boxOf(2, 2, 2), ~0ull, cells));
    EXPECT_FALSE(codec::decodeBlockDense(claim.data(), claim.size(), big, 1000, cells));
    claim[1] = 0x00;
    claim[4] = 0x10;  // 268 million sub-cells, within the big block
    for (int n = 0; n < 64; ++n) claim.push_back(static_cast<unsigned char>(n * 37));
    EXPECT_FALSE(
        codec::decodeBlockDense(claim.data(), claim.size(), big, codec::blockSubcellLimit(big), cells));
    EXPECT_EQ(cells.size(), 0u);
    const std::vector<unsigned char> none;
    EXPECT_FALSE(codec::decodeBlockDense(none.data(), 0, big, 1000, cells));
}

std::uint32_t u32At(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void addU32At(std::vector<unsigned char>& b, std::size_t at, std::uint32_t delta) {
    const std::uint32_t v = u32At(b, at) + delta;
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// A block of many sub-cells is coded in segments. Every truncation, every
// changed field of its header and segment table and a byte moved from one
// stream to the next are refused without cells; a node moved from one
// segment to the next is refused or decodes to the same cells.
TEST(DenseBlocks, LargeBlocksSplitAndChangedLengthsAreRefused) {
    const codec::GridBox box = boxOf(40, 40, 12);
    const codec::SparseCells cells = make(Made{"", 40, 40, 12, 1.0, 0.5, false}, box);
    const std::vector<unsigned char> bytes = codec::encodeBlockDense(cells, box);
    ASSERT_EQ(bytes[0], codec::kDenseSplit);
    const std::uint32_t segments = u32At(bytes, 10);
    ASSERT_GE(segments, 2u);
    const std::size_t table = 18, streams = table + 12 * segments;
    const auto decodes = [&](const std::vector<unsigned char>& b, codec::SparseCells& back) {
        return codec::decodeBlockDense(b.data(), b.size(), box, codec::blockSubcellLimit(box), back);
    };
    codec::SparseCells back;
    ASSERT_TRUE(decodes(bytes, back));
    EXPECT_EQ(back.index, cells.index);
    EXPECT_EQ(back.mask, cells.mask);

    Outlets quiet;
    // Refused by the decoder, and by the count without the cells alike.
    const auto refused = [&](const std::vector<unsigned char>& b) {
        codec::SparseCells out;
        codec::DenseCount n;
        const bool counted = codec::countBlockDense(b.data(), b.size(), box, codec::blockSubcellLimit(box), n);
        return !decodes(b, out) && out.size() == 0 && !counted && n.points == 0;
    };
    for (std::size_t n = 0; n < bytes.size(); n += n < streams + 16 ? 1 : 1 + n / 8)
        EXPECT_TRUE(refused(std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(n))))
            << "truncated to " << n;
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_TRUE(refused(longer));

    // The split level, the segment count, the top's length, each segment's
    // nodes, sub-cells and length, one up and one down.
    std::vector<std::size_t> fields = {10, 14};
    for (std::size_t s = 0; s < segments; ++s)
        for (std::size_t k : {0, 4, 8}) fields.push_back(table + 12 * s + k);
    for (const std::size_t at : fields) {
        for (const std::uint32_t delta : {1u, ~0u}) {
            std::vector<unsigned char> changed = bytes;
            addU32At(changed, at, delta);
            EXPECT_TRUE(refused(changed)) << "field at " << at;
        }
    }
    for (const int level : {bytes[9] - 1, bytes[9] + 1, 0, 255}) {
        std::vector<unsigned char> changed = bytes;
        changed[9] = static_cast<unsigned char>(level);
        EXPECT_TRUE(refused(changed)) << "split level " << level;
    }
    // A byte moved across the border of two streams (the top's and the
    // first segment's, or two segments').
    for (std::size_t s = 0; s < segments; ++s) {
        const std::size_t from = s == 0 ? 14 : table + 12 * (s - 1) + 8, to = table + 12 * s + 8;
        for (const std::uint32_t delta : {1u, ~0u}) {
            std::vector<unsigned char> moved = bytes;
            addU32At(moved, from, delta);
            addU32At(moved, to, 0u - delta);
            EXPECT_TRUE(refused(moved)) << "segment " << s;
        }
    }
    // A node of the split level moved to the neighbouring segment.
    for (std::size_t s = 0; s + 1 < segments; ++s) {
        for (const std::uint32_t delta : {1u, ~0u}) {
            std::vector<unsigned char> moved = bytes;
            addU32At(moved, table + 12 * s, delta);
            addU32At(moved, table + 12 * (s + 1), 0u - delta);
            codec::SparseCells out;
            const bool ok = decodes(moved, out);
            EXPECT_FALSE(ok && (out.index != cells.index || out.mask != cells.mask)) << "segment " << s;
            if (!ok) {
                EXPECT_EQ(out.size(), 0u);
            }
        }
    }
}

// A split header that claims more segments than its file could list, or
// sub-cells beyond the bound, is refused before anything is allocated for it.
TEST(DenseBlocks, SplitClaimsBeyondTheFileAreRefused) {
    Outlets quiet;
    const codec::GridBox big = boxOf(251, 251, 251);
    // 2^20 sub-cells, split level 3, 2^32 - 1 segments, a top of 5 bytes.
    std::vector<unsigned char> claim = {codec::kDenseSplit, 0, 0, 0x10, 0, 0, 0, 0, 0, 3,
                                        0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0};
    for (int n = 0; n < 64; ++n) claim.push_back(static_cast<unsigned char>(n * 37));
    codec::SparseCells cells;
    EXPECT_FALSE(codec::decodeBlockDense(claim.data(), claim.size(), big, codec::blockSubcellLimit(big), cells));
    EXPECT_FALSE(codec::decodeBlockDense(claim.data(), claim.size(), big, 1000, cells));
    // One segment that claims all the sub-cells, its stream far too short.
    claim[10] = 1, claim[11] = claim[12] = claim[13] = 0;
    const unsigned char entry[12] = {1, 0, 0, 0, 0, 0, 0x10, 0, 59, 0, 0, 0};
    std::copy(entry, entry + 12, claim.begin() + 18);
    EXPECT_FALSE(codec::decodeBlockDense(claim.data(), claim.size(), big, codec::blockSubcellLimit(big), cells));
    EXPECT_EQ(cells.size(), 0u);
}

TEST(DenseBlocks, FilesRoundTripAndAMissingFileFails) {
    TempDir dir;
    const codec::GridBox box = boxOf(5, 6, 7);
    const codec::SparseCells cells = make(kMade[3], box);
    ASSERT_TRUE(codec::writeBlockBytes(dir.file("b.dat"), codec::encodeBlockDense(cells, box)));
    codec::SparseCells back;
    ASSERT_TRUE(codec::readBlockDataDense(dir.file("b.dat"), box, back));
    EXPECT_EQ(back.mask, cells.mask);
    Outlets quiet;
    EXPECT_FALSE(codec::readBlockDataDense(dir.file("none.dat"), box, back));
    EXPECT_FALSE(codec::writeBlockBytes(dir.file("no/such/b.dat"), {1, 2, 3}));
}

// The starting tables of the primed contexts as docs/dense_priors.txt writes
// them down for other readers: every table, every entry, the same as the
// coder's own.
TEST(DenseBlocks, ThePrimedTablesAreTheDocumentedOnes) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/docs/dense_priors.txt");
    ASSERT_TRUE(in) << "docs/dense_priors.txt";
    std::map<std::string, std::vector<long long>> tables;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        if (std::isalpha(static_cast<unsigned char>(line[0])) != 0) {
            std::size_t count = 0;
            words >> name >> count;
            tables[name].reserve(count);
            continue;
        }
        for (long long v; words >> v;) tables[name].push_back(v);
    }
    const auto same = [&](const char* table, const auto& code) {
        const std::vector<long long> expected(std::begin(code), std::end(code));
        EXPECT_EQ(tables[table], expected) << table;
    };
    same("p", codec::dense::kPriorP);
    same("n", codec::dense::kPriorN);
    same("weights", codec::dense::kPriorWeights);
    same("refine", codec::dense::kPriorRefine);
    for (const std::uint16_t p : codec::dense::kPriorP) {
        EXPECT_GE(p, codec::dense::kMinP);
        EXPECT_LE(p, 65536 - codec::dense::kMinP);
    }
    for (const std::uint8_t n : codec::dense::kPriorN) EXPECT_LE(n, codec::dense::kCountedUpdates);
}

// What the primed contexts are for: a small block of ground, a gently
// sloping surface one sub-cell thick with a point in about every third
// place, codes smaller with them than with the mixed contexts starting afresh.
TEST(DenseBlocks, PrimedContextsCodeASmallGroundBlockSmaller) {
    const codec::GridBox box = boxOf(40, 40, 12);
    const std::uint32_t NX = 41, NY = 41;
    std::mt19937 rng(7);
    std::map<std::uint32_t, std::int32_t> masks;
    for (std::uint32_t X = 0; X < 120; ++X) {
        for (std::uint32_t Y = 0; Y < 120; ++Y) {
            if (rng() % 3 != 0) continue;
            const std::uint32_t Z = 6 + (X + 2 * Y) / 16 + rng() % 2;
            const std::uint32_t f = ((Z / 3) * NY + Y / 3) * NX + X / 3;
            masks[f] |= 1 << (9 * (X % 3) + 3 * (Y % 3) + Z % 3);
        }
    }
    codec::SparseCells cells;
    for (const auto& [f, m] : masks) {
        cells.index.push_back(f);
        cells.mask.push_back(m);
    }
    const std::vector<unsigned char> primed = codec::encodeBlockDense(cells, box, codec::DenseContexts::primed);
    const std::vector<unsigned char> mixed = codec::encodeBlockDense(cells, box, codec::DenseContexts::mixed);
    ASSERT_EQ(primed[0], codec::kDenseOctreePrimed);
    EXPECT_LT(primed.size(), mixed.size());
    codec::SparseCells back;
    ASSERT_TRUE(codec::decodeBlockDense(primed.data(), primed.size(), box, codec::blockSubcellLimit(box), back));
    EXPECT_EQ(back.index, cells.index);
    EXPECT_EQ(back.mask, cells.mask);
}

}  // namespace
}  // namespace quillet::test
