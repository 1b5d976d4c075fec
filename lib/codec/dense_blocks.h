// The dense block coding (docs/dense_coding.md): the occupied sub-cells of a
// block coded as an octree of occupancy with an adaptive binary arithmetic
// coder whose contexts come from the parent level's and the already coded
// neighbours' occupancy. A dense block file decodes to exactly the sparse
// cells the run-length block file of the same block holds, so the points
// decoded from it, and their order, are those of the default coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/sparse_blocks.h"
#include "codec/tile_grid.h"

namespace quillet::codec {

// The first byte of a dense block file: how the rest is coded.
inline constexpr unsigned char kDenseOctree = 0;    // the octree of occupied sub-cells
inline constexpr unsigned char kDenseRunItems = 1;  // the run-length items of the default coding
inline constexpr unsigned char kDenseSplit = 2;     // the octree in segments that decode in parallel
inline constexpr unsigned char kDenseOctreeBlended = 3;  // mode 0 with the blended contexts
inline constexpr unsigned char kDenseOctreeMixed = 4;    // mode 0 with the mixed contexts
inline constexpr unsigned char kDenseOctreePrimed = 5;   // mode 4 with trained starting tables
// Modes 3 and 5 with the short header (the number of sub-cells in 7-bit
// groups) and the short stream (its first byte, always 0, and the zero bytes
// it ends with left out).
inline constexpr unsigned char kDenseBlendedShort = 6;
inline constexpr unsigned char kDensePrimedShort = 7;
// A block of no cells: the file is this byte alone.
inline constexpr unsigned char kDenseEmpty = 8;
// Bytes before the coded stream of an octree block: the mode, the number of
// occupied sub-cells and the check of the cells, both 32-bit little-endian.
inline constexpr std::size_t kDenseHeaderBytes = 9;

// The encoder tries the primed contexts (mode 5) for blocks of fewer
// occupied sub-cells than this only (three quarters of what the split octree
// takes): they decode about three times as slowly as the blended ones, so a
// block of this many takes them about three times as long as the largest
// block the blended ones code (just below 131,072) takes those, and a larger
// one would hold up a decompression that decodes the segments of split
// blocks in parallel. (Earlier encoders tried the mixed contexts, mode 4,
// below 65,536 sub-cells.)
inline constexpr std::uint64_t kDensePrimedSubcells = 98304;

// Below kDensePrimedSubcells the encoder does not try the blended contexts
// for a block of at least kDenseBlendedCells occupied cells that hold fewer
// than kDenseBlendedSubcellsPerCell occupied sub-cells each: the blended
// contexts code smaller than the primed ones only in blocks of nearly full
// cells (6 sub-cells a cell or more in the samples: sample_c at r = 1.0,
// vegetation_1_3 at 1.0 and 0.5) and, as small as them, in blocks of a few
// cells (hextest at 1.0). The primed ones coded smaller in every block of
// the samples and of the tile of `quillet synth` at r = 1.0, 0.5 and 0.1 that
// this leaves out, so those archives are the same as with both tried; it
// saves about a fifth of the coding of a fine resolution's sparse blocks.
inline constexpr std::size_t kDenseBlendedSubcellsPerCell = 4;
inline constexpr std::size_t kDenseBlendedCells = 16;

// The context models of the octree: the first ones (modes 0 and 2), the
// blended ones (mode 3), which code about 1.5 per cent smaller and decode about
// 30 per cent slower, the mixed ones (mode 4), which code a few per cent
// smaller again and decode about three times as slowly as the blended ones,
// and the primed ones (mode 5): the mixed ones and a height model (where the
// last nodes coded in the node's columns along x and along y lie in height)
// starting from trained tables (lib/codec/dense_priors.cpp,
// docs/dense_priors.txt) instead of afresh: their models' probabilities and
// counts, the weights of the mix and the secondary estimate's tables, so that
// small blocks need not learn them from their own few bits. They decode about
// as fast as the mixed ones and code smaller than them in about every block.
// smaller takes the smaller of modes 3 and 5 (mode 3 when equal) for blocks
// below kDensePrimedSubcells (mode 5 alone for the blocks of sparse cells
// above), mode 3 for the others, and then that octree's
// short form (modes 6 and 7, blendedShort and primedShort) where it is
// smaller still, as it is for about every block, and mode 8 for a block of
// no cells; mode 4 is only read.
enum class DenseContexts { first, blended, mixed, primed, blendedShort, primedShort, smaller };

// The bytes of the dense block file of cells (as encodeBlockSparse gives
// them); empty when box is too large for a cell array. A block of many
// sub-cells is split (mode 2, the first contexts: it is there to decode
// fast); any other octree takes the given contexts (the first, blended or
// mixed ones alone only for tests of the files encoders may make).
std::vector<unsigned char> encodeBlockDense(const SparseCells& cells, const GridBox& box,
                                            DenseContexts contexts = DenseContexts::smaller);

// Decodes a dense block file into cells. maxSubcells bounds the occupied
// sub-cells (and so the memory) the decoder accepts. False, with cells empty
// and a console line naming label, for bytes that are not a whole dense block
// file of box: a wrong mode, a count beyond the bound or the block, a stream
// that ends early, leaves bytes over or decodes to cells whose check differs.
// With reason, the refusal's reason goes there instead of to the console.
bool decodeBlockDense(const unsigned char* bytes, std::size_t size, const GridBox& box,
                      std::uint64_t maxSubcells, SparseCells& cells, const std::string& label = "dense block",
                      const char** reason = nullptr);

// The cells of a block that hold points and their points: the occupied
// cells inside the block (those of its extra layer give no points) and their
// sub-cells.
struct DenseCount {
    std::int64_t occupiedCells = 0;
    std::int64_t points = 0;
};

// What decodeBlockDense decodes, counted without building its cells: true
// with the count exactly when decodeBlockDense accepts the same bytes (same
// console line, or reason, when it does not, the count then zero).
bool countBlockDense(const unsigned char* bytes, std::size_t size, const GridBox& box,
                     std::uint64_t maxSubcells, DenseCount& count, const std::string& label = "dense block",
                     const char** reason = nullptr);

// What coding blocks with the primed contexts teaches them, for training
// their starting tables: for every model (full, small, face, plane and
// height models in that order, as dense_priors.h numbers them) its bits and
// its ones; for every set of weights and every table of
// the secondary estimate the sum of their values at the end of the blocks
// that used them, and how many blocks did.
struct DenseTraining {
    std::vector<std::uint64_t> bits, ones;            // [model]
    std::vector<std::int64_t> weightSums;             // [set * 9 + input]
    std::vector<std::uint64_t> weightBlocks;          // [set]
    std::vector<std::uint64_t> refineSums;            // [table * 33 + point]
    std::vector<std::uint64_t> refineBlocks;          // [table]
    std::uint64_t blocks = 0;
};

// Codes the octree of cells with the primed contexts as an octree file would,
// starting from the built-in tables (fromTables) or as the mixed contexts
// start, and adds what it learns to training; false (and nothing added) for
// cells the octree does not take.
bool trainDenseContexts(const SparseCells& cells, const GridBox& box, bool fromTables, DenseTraining& training);

// The sub-cells a block may hold: 27 per cell of its cell array.
std::uint64_t blockSubcellLimit(const GridBox& box);

// Reads and decodes the dense block file at path (bounded by the block's
// sub-cells); false, with a console line, when it cannot be read or decoded.
bool readBlockDataDense(const std::string& path, const GridBox& box, SparseCells& cells);

// Writes bytes as a block file; false when it cannot be created or fully written.
bool writeBlockBytes(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace quillet::codec
