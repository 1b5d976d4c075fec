#include "codec/dense_blocks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <memory>

#include "codec/block_slabs.h"
#include "codec/dense_priors.h"
#include "codec/dense_range_coder.h"
#include "codec/detail/file_items.h"
#include "codec/reconstruction.h"
#include "core/parallel.h"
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

// The bits of a byte, by table: the build targets no particular processor,
// so std::popcount is a library call.
struct ByteBits {
    unsigned char n[256];
    constexpr ByteBits() : n() {
        for (int v = 0; v < 256; ++v)
            n[v] = static_cast<unsigned char>(std::popcount(static_cast<unsigned>(v)));
    }
};
inline constexpr ByteBits kByteBits{};

// The index in the next level of child c of node i, whose children (their
// bits occ[i]) start at childStart[i]; kNone when it has no such child.
inline std::uint32_t childOf(const std::vector<unsigned char>& occ,
                             const std::vector<std::uint32_t>& childStart, std::uint32_t i, unsigned c) {
    const unsigned o = occ[i];
    if (((o >> c) & 1u) == 0) return kNone;
    return childStart[i] + kByteBits.n[o & ((1u << c) - 1u)];
}

// The neighbours of the next level's nodes from those of this level: a
// child's neighbour is a sibling or a child of its parent's neighbour.
// childStart[i] ... childStart[i + 1] are the children of node i in the next
// level, occ[i] their bits.
void childNeighbours(const std::vector<unsigned char>& occ, const std::vector<std::uint32_t>& childStart,
                     const std::vector<Neighbours>& neighbours, std::vector<Neighbours>& nextNeighbours) {
    nextNeighbours.resize(childStart.back());
    for (std::uint32_t i = 0; i + 1 < childStart.size(); ++i) {
        std::uint32_t k = childStart[i];
        for (unsigned m = occ[i]; m != 0; m &= m - 1, ++k) {
            const auto c = static_cast<unsigned>(std::countr_zero(m));
            Neighbours& n = nextNeighbours[k];
            for (int a = 0; a < 3; ++a) {
                const unsigned bit = 4u >> a;
                const bool high = (c & bit) != 0;
                const std::uint32_t across = neighbours[i][static_cast<std::size_t>(2 * a + (high ? 1 : 0))];
                const std::uint32_t acrossChild =
                    across == kNone ? kNone : childOf(occ, childStart, across, c ^ bit);
                const std::uint32_t sibling = childOf(occ, childStart, i, c ^ bit);
                n[static_cast<std::size_t>(2 * a)] = high ? sibling : acrossChild;
                n[static_cast<std::size_t>(2 * a + 1)] = high ? acrossChild : sibling;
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
//
// The blended contexts (mode 3) add whether any of the child's four
// lower edge and corner neighbours on its level is occupied, and blend each
// full model with a small one of the level, the siblings so far, the child's
// index and its lower neighbours.
constexpr std::size_t kContexts = 3 * 4 * 8 * 8 * 8 * 2;
constexpr std::size_t kSmallContexts = 3 * 4 * 8 * 8;
// The masks of child bits (4 x, 2 y, 1 z) of the lower edge and corner neighbours.
constexpr unsigned kDiagonals[4] = {6, 5, 3, 7};

// The mixed contexts (mode 4) take the full and small models of the blended
// ones and five more: one of the level, the siblings so far, the child's
// index and how many of the parent's six face neighbours are occupied, and
// for each axis one of the level, the siblings so far, the child's index and
// what the node last coded on the parent's level at the parent's place along
// that axis holds (its children's halves along the axis and how far it lies
// across the other two). Their probabilities are mixed in the logistic domain
// with weights learnt as they code, one set for each level, siblings so far
// and count of bits the full model has seen; a secondary estimate refines the
// mix. See docs/dense_coding.md.
constexpr std::size_t kFirstContexts = 3 * 4 * 8;  // level class, siblings so far, child index
constexpr std::size_t kFaceContexts = kFirstContexts * 7;
constexpr std::size_t kPlaneStates = 13;
constexpr std::size_t kPlaneContexts = 3 * kFirstContexts * kPlaneStates;
// The primed contexts add a ninth input, the height model; the mixed ones
// give it 0, so that its weights neither count nor learn there.
constexpr int kMixInputs = 9;
constexpr std::size_t kHeightStates = 8;
constexpr std::size_t kHeightContexts = kFirstContexts * kHeightStates * kHeightStates;
constexpr std::size_t kCountClasses = 8;
// The first sets of weights by level class, siblings so far and the full
// model's count class; the second by level class and the plane state along z.
constexpr std::size_t kMixSets = kFirstContexts / 8 * kCountClasses;
constexpr std::size_t kMixSets2 = 3 * kPlaneStates;
constexpr std::int32_t kStartWeights[kMixInputs] = {20000, 26000, 13107, 10000, 10000, 10000, 0, 0, 10000};
constexpr std::int32_t kWeightBound = 1 << 24;
constexpr int kWeightShift = 11;
constexpr std::size_t kRefinePoints = 33;
constexpr int kRefineRate = 6;

// The class of a full model's count for the choice of weights: 0 ... 3, then 4 ... 5,
// 6 ... 9, 10 ... 17 and 18 or more.
constexpr std::size_t countClass(unsigned n) {
    return n < 4 ? n : n < 6 ? 4 : n < 10 ? 5 : n < 18 ? 6 : 7;
}

class ContextModel {
public:
    // fresh: the primed contexts' models and weights start as the mixed ones
    // do (for training their tables only).
    explicit ContextModel(DenseContexts kind, DenseTraining* training = nullptr, bool fresh = false)
        : models_(kContexts * (kind == DenseContexts::first ? 1 : 2)),
          small_(kind == DenseContexts::first ? 0 : kSmallContexts),
          blended_(kind != DenseContexts::first),
          mixed_(kind == DenseContexts::mixed || kind == DenseContexts::primed),
          primed_(kind == DenseContexts::primed),
          training_(training) {
        if (!mixed_) return;
        faces_.resize(kFaceContexts);
        planes_.resize(kPlaneContexts);
        if (primed_) heights_.resize(kHeightContexts);
        weights_.resize((kMixSets + kMixSets2) * kMixInputs);
        refine_.resize(kFirstContexts * kRefinePoints);
        if (primed_ && !fresh) {
            prime();
        } else {
            for (std::size_t i = 0; i < weights_.size(); ++i) weights_[i] = kStartWeights[i % kMixInputs];
            for (std::size_t i = 0; i < refine_.size(); ++i)
                refine_[i] = static_cast<std::uint16_t>(
                    16 * dense::squash(128 * (static_cast<int>(i % kRefinePoints) - 16)));
        }
        if (training_ == nullptr) return;
        training_->bits.resize(dense::kPriorModels);
        training_->ones.resize(dense::kPriorModels);
        training_->weightSums.resize(weights_.size());
        training_->weightBlocks.resize(kMixSets + kMixSets2);
        training_->refineSums.resize(refine_.size());
        training_->refineBlocks.resize(kFirstContexts);
        setUsed_.assign(kMixSets + kMixSets2, 0);
        refineUsed_.assign(kFirstContexts, 0);
    }

    // Adds the weights and tables of the sets this stream used to the training.
    void trained() {
        if (training_ == nullptr) return;
        DenseTraining& t = *training_;
        ++t.blocks;
        for (std::size_t s = 0; s < setUsed_.size(); ++s) {
            if (setUsed_[s] == 0) continue;
            ++t.weightBlocks[s];
            for (std::size_t k = 0; k < kMixInputs; ++k) t.weightSums[s * kMixInputs + k] += weights_[s * kMixInputs + k];
        }
        for (std::size_t r = 0; r < refineUsed_.size(); ++r) {
            if (refineUsed_[r] == 0) continue;
            ++t.refineBlocks[r];
            for (std::size_t j = 0; j < kRefinePoints; ++j)
                t.refineSums[r * kRefinePoints + j] += refine_[r * kRefinePoints + j];
        }
    }

    bool mixed() const { return mixed_; }

    // The start of a level whose nodes lie within extent (mixed only): no
    // node of it is coded yet.
    void startLevel(const std::array<std::uint32_t, 3>& extent) {
        for (std::size_t a = 0; a < 3; ++a) lastAt_[a].assign(extent[a], 0);
    }

    // Prepares the contexts of the children of node i (at key) of a level
    // whose nodes have these neighbours and these children bits (as far as known).
    void atNode(const std::vector<Neighbours>& all, std::size_t i, std::uint64_t key,
                const std::vector<unsigned char>& occupancy, int levelClass) {
        const Neighbours& n = all[i];
        base_ = static_cast<std::size_t>(levelClass) * 4;
        for (int a = 0; a < 3; ++a) {
            const std::uint32_t lower = n[static_cast<std::size_t>(2 * a)];
            lowerOccupancy_[a] = lower == kNone ? 0u : occupancy[lower];
            upperExists_[a] = n[static_cast<std::size_t>(2 * a + 1)] == kNone ? 0 : 1;
        }
        if (!blended_) return;
        // The nodes below this one on the axes of each mask of child bits,
        // reached through occupied lower face neighbours (x first, then y, then z).
        std::uint32_t at[8];
        at[0] = static_cast<std::uint32_t>(i);
        at[4] = n[0];
        at[2] = n[2];
        at[1] = n[4];
        for (const unsigned m : kDiagonals) {
            at[m] = kNone;
            for (int a = 0; a < 3 && at[m] == kNone; ++a) {
                const unsigned bit = 4u >> a;
                if ((m & bit) == 0) continue;
                const std::uint32_t from = at[m ^ bit];
                if (from != kNone) at[m] = all[from][static_cast<std::size_t>(2 * a)];
            }
        }
        for (int m = 1; m < 8; ++m) below_[m] = at[m] == kNone ? 0u : occupancy[at[m]];
        if (!mixed_) return;
        unsigned faces = 0;
        for (const std::uint32_t k : n) faces += k == kNone ? 0u : 1u;
        faces_at_ = faces;
        place_[0] = compact(key >> 2);
        place_[1] = compact(key >> 1);
        place_[2] = compact(key);
        for (std::size_t a = 0; a < 3; ++a) {
            const std::uint64_t last = lastAt_[a][place_[a]];
            const auto occupied = static_cast<unsigned>(last & 0xFFu);
            if (occupied == 0) {
                planeState_[a][0] = planeState_[a][1] = 0;
                if (a < 2) heightState_[a][0] = heightState_[a][1] = 0;
                continue;
            }
            const unsigned halves = ((occupied & kLowerHalf[a]) != 0 ? 1u : 0u) |
                                    ((occupied & ~kLowerHalf[a] & 0xFFu) != 0 ? 2u : 0u);
            const std::uint32_t u = place_[(a + 1) % 3], v = place_[(a + 2) % 3];
            const auto lu = static_cast<std::uint32_t>(last >> 29);
            const auto lv = static_cast<std::uint32_t>(last >> 8) & 0x1FFFFFu;
            if (primed_ && a < 2) {
                // Along x the next axes are y and z, along y they are z and x:
                // the last node's height against this one's, and how far
                // it lies across the other horizontal axis.
                const std::uint32_t across = a == 0 ? (u > lu ? u - lu : lu - u) : (v > lv ? v - lv : lv - v);
                const std::int64_t dz = a == 0 ? std::int64_t{lv} - v : std::int64_t{lu} - u;
                if (across > 2) {
                    heightState_[a][0] = heightState_[a][1] = 0;
                } else if (dz != 0) {
                    heightState_[a][0] = heightState_[a][1] = dz <= -2 ? 1u : dz == -1 ? 2u : dz == 1 ? 6u : 7u;
                } else {
                    const unsigned zHalves = ((occupied & 0x55u) != 0 ? 1u : 0u) | ((occupied & 0xAAu) != 0 ? 2u : 0u);
                    heightState_[a][0] = 3 + (zHalves == 1 ? 0u : zHalves == 2 ? 1u : 2u);
                    heightState_[a][1] = 3 + (zHalves == 2 ? 0u : zHalves == 1 ? 1u : 2u);
                }
            }
            const std::uint32_t d = (u > lu ? u - lu : lu - u) + (v > lv ? v - lv : lv - v);
            const unsigned near = 1 + 3 * (d <= 1 ? 0u : d <= 2 ? 1u : d <= 4 ? 2u : 3u);
            // By the child's half along the axis: the last node's children
            // in that half only, in the other only, in both.
            planeState_[a][0] = near + (halves == 1 ? 0u : halves == 2 ? 1u : 2u);
            planeState_[a][1] = near + (halves == 2 ? 0u : halves == 1 ? 1u : 2u);
        }
    }

    // The children of the node last given to atNode, once coded (mixed only).
    void codedNode(unsigned occupied) {
        for (std::size_t a = 0; a < 3; ++a)
            lastAt_[a][place_[a]] = std::uint64_t{place_[(a + 1) % 3]} << 29 |
                                    std::uint64_t{place_[(a + 2) % 3]} << 8 | (occupied & 0xFFu);
    }

    // The model of child c (and, blended, its small model), given the
    // children coded so far (occupied bits of occupancy, count of them).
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
        const std::size_t first =
            (base_ + static_cast<std::size_t>(std::min(count, 3))) * 8 + static_cast<std::size_t>(c);
        const std::size_t ctx = (((first * 8 + lower) * 8 + upper) * 2) + plane;
        if (!blended_) return models_[ctx];
        small_at_ = first * 8 + lower;
        first_ = first;
        unsigned diagonal = 0;
        for (const unsigned m : kDiagonals) {
            // On the axes of m the neighbour is in this node where the
            // child's bit is 1, in the node below where it is 0.
            const unsigned node = m & ~static_cast<unsigned>(c);
            const unsigned bits = node == 0 ? occupied : below_[node];
            diagonal |= (bits >> (static_cast<unsigned>(c) ^ m)) & 1u;
        }
        return models_[ctx * 2 + diagonal];
    }

    // The small model of the child last given by model() (blended only).
    BitModel& small() { return small_[small_at_]; }

    // The probability of the child last given by model() (mixed only), full
    // being its model; learn() then takes its bit.
    std::uint32_t mixedP(const BitModel& full) {
        const auto c = static_cast<unsigned>(first_ % 8);
        for (std::size_t a = 0; a < 3; ++a)
            plane_at_[a] = (a * kFirstContexts + first_) * kPlaneStates + planeState_[a][(c >> (2 - a)) & 1u];
        st_[0] = dense::stretch(full.p());
        st_[1] = dense::stretch(small_[small_at_].p());
        st_[2] = dense::stretch(faces_[first_ * 7 + faces_at_].p());
        st_[3] = dense::stretch(planes_[plane_at_[0]].p());
        st_[4] = dense::stretch(planes_[plane_at_[1]].p());
        st_[5] = dense::stretch(planes_[plane_at_[2]].p());
        st_[6] = 256;
        st_[7] = dense::stretch(full.fast) - dense::stretch(full.slow);
        if (primed_) {
            height_at_ = (first_ * kHeightStates + heightState_[0][c & 1u]) * kHeightStates + heightState_[1][c & 1u];
            st_[8] = dense::stretch(heights_[height_at_].p());
        }
        set_ = (first_ / 8 * kCountClasses + countClass(full.n)) * kMixInputs;
        set2_ = (kMixSets + first_ / 32 * kPlaneStates + planeState_[2][c & 1u]) * kMixInputs;
        std::int64_t dot = 0, dot2 = 0;
        for (int k = 0; k < kMixInputs; ++k) {
            dot += std::int64_t{weights_[set_ + static_cast<std::size_t>(k)]} * st_[k];
            dot2 += std::int64_t{weights_[set2_ + static_cast<std::size_t>(k)]} * st_[k];
        }
        const int x = static_cast<int>(std::clamp<std::int64_t>(dot >> 16, -2047, 2047));
        const int x2 = static_cast<int>(std::clamp<std::int64_t>(dot2 >> 16, -2047, 2047));
        mix1_ = dense::squash(x);
        mix2_ = dense::squash(x2);
        mix_ = dense::squash((x + x2) >> 1);
        // The secondary estimate: interpolated between the two points of
        // the child's table around the mix's stretched value.
        const int at = dense::kStretch.s[mix_] + 2048;
        const int lo = at >> 7, w = at & 127;
        const std::uint16_t* t = &refine_[first_ * kRefinePoints + static_cast<std::size_t>(lo)];
        refine_at_ = first_ * kRefinePoints + static_cast<std::size_t>(lo + (w >> 6));
        const int refined = (t[0] * (128 - w) + t[1] * w) >> 11;
        return dense::coderP(std::max((mix_ + refined) >> 1, 1));
    }

    void learn(BitModel& full, int bit) {
        // Each set of weights learns from its own mix.
        const int err = (bit << 12) - mix1_, err2 = (bit << 12) - mix2_;
        for (int k = 0; k < kMixInputs; ++k) {
            std::int32_t& w = weights_[set_ + static_cast<std::size_t>(k)];
            w = std::clamp<std::int32_t>(w + ((st_[k] * err) >> kWeightShift), -kWeightBound, kWeightBound);
            std::int32_t& w2 = weights_[set2_ + static_cast<std::size_t>(k)];
            w2 = std::clamp<std::int32_t>(w2 + ((st_[k] * err2) >> kWeightShift), -kWeightBound, kWeightBound);
        }
        std::uint16_t& r = refine_[refine_at_];
        r = static_cast<std::uint16_t>(bit != 0 ? r + ((65535u - r) >> kRefineRate) : r - (r >> kRefineRate));
        if (training_ != nullptr) count(full, bit);
        dense::update(full, bit);
        dense::update(small_[small_at_], bit);
        dense::update(faces_[first_ * 7 + faces_at_], bit);
        for (const std::size_t p : plane_at_) dense::update(planes_[p], bit);
        if (primed_) dense::update(heights_[height_at_], bit);
    }

private:
    // The children whose bit of each axis (4 x, 2 y, 1 z) is 0.
    static constexpr unsigned kLowerHalf[3] = {0x0Fu, 0x33u, 0x55u};

    // The starting state of the primed contexts (dense_priors.h).
    void prime() {
        static_assert(dense::kPriorFullModels == 2 * kContexts && dense::kPriorSmallModels == kSmallContexts &&
                      dense::kPriorFaceModels == kFaceContexts && dense::kPriorPlaneModels == kPlaneContexts &&
                      dense::kPriorHeightModels == kHeightContexts && dense::kPriorWeightInputs == kMixInputs &&
                      dense::kPriorWeightSets == kMixSets + kMixSets2 && dense::kPriorRefineTables == kFirstContexts);
        std::size_t at = 0;
        for (std::vector<BitModel>* set : {&models_, &small_, &faces_, &planes_, &heights_}) {
            for (BitModel& m : *set) {
                m.fast = m.slow = dense::kPriorP[at];
                m.n = dense::kPriorN[at];
                ++at;
            }
        }
        std::copy(dense::kPriorWeights, dense::kPriorWeights + weights_.size(), weights_.begin());
        std::copy(dense::kPriorRefine, dense::kPriorRefine + refine_.size(), refine_.begin());
    }

    // Training only: the bit of each model taking part, and the sets used.
    void count(const BitModel& full, int bit) {
        DenseTraining& t = *training_;
        constexpr std::size_t kHeightsAt = dense::kPriorModels - dense::kPriorHeightModels;
        const std::size_t at[7] = {
            primed_ ? kHeightsAt + height_at_ : dense::kPriorModels,
            static_cast<std::size_t>(&full - models_.data()), dense::kPriorFullModels + small_at_,
            dense::kPriorFullModels + dense::kPriorSmallModels + first_ * 7 + faces_at_,
            dense::kPriorFullModels + dense::kPriorSmallModels + dense::kPriorFaceModels + plane_at_[0],
            dense::kPriorFullModels + dense::kPriorSmallModels + dense::kPriorFaceModels + plane_at_[1],
            dense::kPriorFullModels + dense::kPriorSmallModels + dense::kPriorFaceModels + plane_at_[2]};
        for (const std::size_t i : at) {
            if (i == dense::kPriorModels) continue;  // no height model in the mixed contexts
            ++t.bits[i];
            t.ones[i] += static_cast<std::uint64_t>(bit);
        }
        setUsed_[set_ / kMixInputs] = 1;
        setUsed_[set2_ / kMixInputs] = 1;
        refineUsed_[first_] = 1;
    }

    std::vector<BitModel> models_;
    std::vector<BitModel> small_;
    bool blended_, mixed_, primed_;
    std::size_t base_ = 0, small_at_ = 0, first_ = 0;
    unsigned lowerOccupancy_[3] = {0, 0, 0};
    int upperExists_[3] = {0, 0, 0};
    unsigned below_[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    // Mixed only.
    std::vector<BitModel> faces_, planes_, heights_;  // heights_: primed only
    std::vector<std::int32_t> weights_;
    std::vector<std::uint16_t> refine_;
    // Per axis, by place along it: the last node of the level there (its
    // places along the next two axes, 21 bits each, and the halves of its children).
    std::vector<std::uint64_t> lastAt_[3];
    std::uint32_t place_[3] = {0, 0, 0};
    unsigned planeState_[3][2] = {};  // [axis][the child's half along it]
    unsigned heightState_[2][2] = {};  // [x or y][the child's half along z] (primed only)
    std::size_t height_at_ = 0;
    std::size_t faces_at_ = 0, plane_at_[3] = {0, 0, 0}, set_ = 0, refine_at_ = 0;
    int st_[kMixInputs] = {};
    std::size_t set2_ = 0;
    int mix_ = 2048, mix1_ = 2048, mix2_ = 2048;
    DenseTraining* training_;
    std::vector<unsigned char> setUsed_, refineUsed_;
};

int levelClass(int level, int depth) {
    if (level == depth - 1) return 0;
    if (level == depth - 2) return 1;
    return 2;
}

// Whether child c of the node at key lies inside the next level's extents:
// on each axis the upper children where twice the node's place plus one is
// inside, the lower ones always (the node itself is inside).
unsigned insideChildren(const std::uint64_t key, const std::array<std::uint32_t, 3>& next) {
    // The children whose bit of each axis (4 x, 2 y, 1 z) is 0.
    constexpr unsigned kLower[3] = {0x0Fu, 0x33u, 0x55u};
    const std::uint32_t p[3] = {compact(key >> 2), compact(key >> 1), compact(key)};
    unsigned inside = 0xFFu;
    for (int a = 0; a < 3; ++a) {
        if (2 * p[a] >= next[static_cast<std::size_t>(a)]) return 0;
        if (2 * p[a] + 1 >= next[static_cast<std::size_t>(a)]) inside &= kLower[a];
    }
    return inside;
}

// insideChildren for the nodes of one level without unpacking their keys:
// spread keeps the order along one axis, so the node's place along an axis,
// its key's bits of that axis, is compared with the spread bounds of the
// level below: its children of bit 0 are inside where place < (next + 1) / 2,
// those of bit 1 where place < next / 2.
struct ChildrenInside {
    std::uint64_t lower[3], upper[3];
    explicit ChildrenInside(const std::array<std::uint32_t, 3>& next) {
        for (std::size_t a = 0; a < 3; ++a) {
            lower[a] = spread((std::uint64_t{next[a]} + 1) / 2);
            upper[a] = spread(next[a] / 2);
        }
    }
    unsigned of(std::uint64_t key) const {
        constexpr unsigned kLower[3] = {0x0Fu, 0x33u, 0x55u};  // children of bit 0 on x, y, z
        unsigned inside = 0xFFu;
        for (std::size_t a = 0; a < 3; ++a) {
            const std::uint64_t place = (key >> (2 - a)) & 0x1249249249249249ull;
            if (place >= lower[a]) return 0;
            if (place >= upper[a]) inside &= kLower[a];
        }
        return inside;
    }
};

// Whether every child of every node of level l lies inside the next level's
// extents: where these are twice this level's on every axis.
bool everyChildInside(const Shape& shape, int l) {
    const auto& here = shape.extent[static_cast<std::size_t>(l)];
    const auto& next = shape.extent[static_cast<std::size_t>(l) + 1];
    return next[0] == 2 * here[0] && next[1] == 2 * here[1] && next[2] == 2 * here[2];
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
    // Unrolled, every child's context is worked out for its own index.
#pragma GCC unroll 8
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

// The nodes of the levels of an octree, from one level's nodes (ascending
// Morton codes) up to a higher one, and the children bits of each node above
// the lowest level.
struct Levels {
    std::vector<std::vector<std::uint64_t>> nodes;     // [level]
    std::vector<std::vector<unsigned char>> children;  // [level], below the lowest
};

Levels levelsUp(std::vector<std::uint64_t> lowest, int bottom, int top) {
    Levels v;
    v.nodes.resize(static_cast<std::size_t>(bottom) + 1);
    v.children.resize(static_cast<std::size_t>(bottom));
    v.nodes[static_cast<std::size_t>(bottom)] = std::move(lowest);
    for (int l = bottom - 1; l >= top; --l) {
        const auto& below = v.nodes[static_cast<std::size_t>(l) + 1];
        auto& nodes = v.nodes[static_cast<std::size_t>(l)];
        auto& occ = v.children[static_cast<std::size_t>(l)];
        for (const std::uint64_t k : below) {
            if (nodes.empty() || nodes.back() != (k >> 3)) {
                nodes.push_back(k >> 3);
                occ.push_back(0);
            }
            occ.back() = static_cast<unsigned char>(occ.back() | (1u << (k & 7)));
        }
    }
    return v;
}

// Codes the children of levels from ... to - 1 of v, in order, with fresh
// models; neighbours are those of the nodes of level from.
void encodeLevels(dense::Encoder& encoder, const Shape& shape, const Levels& v, int from, int to,
                  std::vector<Neighbours> neighbours, DenseContexts kind, DenseTraining* training = nullptr,
                  bool fresh = false) {
    ContextModel contexts(kind, training, fresh);
    std::vector<Neighbours> nextNeighbours;
    std::vector<std::uint32_t> childStart;
    for (int l = from; l < to; ++l) {
        const auto& nodes = v.nodes[static_cast<std::size_t>(l)];
        const auto& occ = v.children[static_cast<std::size_t>(l)];
        const auto& next = shape.extent[static_cast<std::size_t>(l) + 1];
        const bool whole = everyChildInside(shape, l);
        const int cls = levelClass(l, shape.depth);
        if (contexts.mixed()) contexts.startLevel(shape.extent[static_cast<std::size_t>(l)]);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            contexts.atNode(neighbours, i, nodes[i], occ, cls);
            (void)codeChildren(contexts, whole ? 0xFFu : insideChildren(nodes[i], next),
                               [&](BitModel& m, int c) {
                                   const int bit = (occ[i] >> c) & 1;
                                   if (contexts.mixed()) {
                                       encoder.encodeBit(contexts.mixedP(m), bit);
                                       contexts.learn(m, bit);
                                   } else if (kind == DenseContexts::blended) {
                                       encoder.encode(m, contexts.small(), bit);
                                   } else {
                                       encoder.encode(m, bit);
                                   }
                                   return bit;
                               });
            if (contexts.mixed()) contexts.codedNode(occ[i]);
        }
        if (l + 1 == to) {
            contexts.trained();
            break;
        }
        childStart.assign(1, 0);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            childStart.push_back(childStart.back() + kByteBits.n[occ[i]]);
        childNeighbours(occ, childStart, neighbours, nextNeighbours);
        neighbours.swap(nextNeighbours);
    }
}

// Decodes the children of levels from ... to - 1 with fresh models: nodes,
// those of level from (ascending) with their neighbours, become those of
// level to. Null, or why the stream is refused: a level of more than limit
// nodes, or a stream that ends early.
const char* decodeLevels(dense::Decoder& decoder, const Shape& shape, int from, int to, std::uint64_t limit,
                         std::vector<std::uint64_t>& nodes, std::vector<Neighbours> neighbours,
                         DenseContexts kind) {
    // The decoder's state in a local copy the compiler may keep in
    // registers, handed back however the levels end.
    struct Local {
        dense::Decoder& outer;
        dense::Decoder d;
        ~Local() { outer = d; }
    } local{decoder, decoder};
    dense::Decoder& dec = local.d;
    ContextModel contexts(kind);
    std::vector<std::uint64_t> next;
    std::vector<unsigned char> occ;
    std::vector<Neighbours> nextNeighbours;
    std::vector<std::uint32_t> childStart;
    for (int l = from; l < to; ++l) {
        occ.assign(nodes.size(), 0);
        next.clear();
        // Every node has at most 8 children and the level at most limit
        // nodes: the space is only reserved, its pages touched as filled.
        next.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, 8 * std::uint64_t{nodes.size()})));
        childStart.assign(1, 0);
        childStart.reserve(nodes.size() + 1);
        const ChildrenInside inside(shape.extent[static_cast<std::size_t>(l) + 1]);
        const bool whole = everyChildInside(shape, l);
        const int cls = levelClass(l, shape.depth);
        if (contexts.mixed()) contexts.startLevel(shape.extent[static_cast<std::size_t>(l)]);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            contexts.atNode(neighbours, i, nodes[i], occ, cls);
            const unsigned occupied = codeChildren(
                contexts, whole ? 0xFFu : inside.of(nodes[i]), [&](BitModel& m, int) {
                    if (contexts.mixed()) {
                        const int bit = dec.decodeBit(contexts.mixedP(m));
                        contexts.learn(m, bit);
                        return bit;
                    }
                    return kind == DenseContexts::blended ? dec.decode(m, contexts.small()) : dec.decode(m);
                });
            for (unsigned m = occupied; m != 0; m &= m - 1)
                next.push_back(nodes[i] << 3 | static_cast<std::uint64_t>(std::countr_zero(m)));
            occ[i] = static_cast<unsigned char>(occupied);
            if (contexts.mixed()) contexts.codedNode(occupied);
            childStart.push_back(static_cast<std::uint32_t>(next.size()));
            // Every node holds at least one sub-cell.
            if (next.size() > limit) return "decodes to more sub-cells than it holds";
            if (dec.overrun() > kOverrunLimit) return "ends early";
        }
        if (l + 1 < to) {
            childNeighbours(occ, childStart, neighbours, nextNeighbours);
            neighbours.swap(nextNeighbours);
        }
        nodes.swap(next);
    }
    return nullptr;
}

// The neighbours of n nodes of one level (ascending keys) among themselves.
std::vector<Neighbours> neighboursAmong(const std::uint64_t* keys, std::size_t n) {
    std::vector<Neighbours> out(n);
    const std::uint64_t* end = keys + n;
    const auto find = [&](std::uint64_t k) {
        const std::uint64_t* at = std::lower_bound(keys, end, k);
        return at != end && *at == k ? static_cast<std::uint32_t>(at - keys) : kNone;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t p[3] = {compact(keys[i] >> 2), compact(keys[i] >> 1), compact(keys[i])};
        for (int a = 0; a < 3; ++a) {
            std::uint32_t q[3] = {p[0], p[1], p[2]};
            std::uint32_t lower = kNone, upper = kNone;
            if (p[a] > 0) {
                q[a] = p[a] - 1;
                lower = find(morton(q[0], q[1], q[2]));
            }
            if (p[a] + 1 < (1u << kMaxDepth)) {
                q[a] = p[a] + 1;
                upper = find(morton(q[0], q[1], q[2]));
            }
            out[i][static_cast<std::size_t>(2 * a)] = lower;
            out[i][static_cast<std::size_t>(2 * a + 1)] = upper;
        }
    }
    return out;
}

std::vector<Neighbours> rootNeighbours() {
    std::vector<Neighbours> n(1);
    n[0].fill(kNone);
    return n;
}

// The occupied sub-cells of cells, by Morton code.
std::vector<std::uint64_t> leavesOf(const SparseCells& cells, const Shape& shape) {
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
    return leaves;
}

// The short header's number (the sub-cells times 8 plus the zero bytes the
// stream's end leaves out): 7 bits a byte, the lowest first, the high bit set
// on every byte but the last.
void putGroups(std::vector<unsigned char>& out, std::uint64_t v) {
    while (v >= 0x80u) {
        out.push_back(static_cast<unsigned char>(v | 0x80u));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// Reads putGroups's form at bytes ... bytes + size into v; the bytes read,
// 0 for a form that is cut short, longer than 5 bytes or not the shortest
// (a last byte of 0 after another).
std::size_t getGroups(const unsigned char* bytes, std::size_t size, std::uint64_t& v) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size && i < 5; ++i) {
        value |= std::uint64_t{bytes[i] & 0x7Fu} << (7 * i);
        if ((bytes[i] & 0x80u) != 0) continue;
        if (i > 0 && bytes[i] == 0) return 0;
        v = value;
        return i + 1;
    }
    return 0;
}

bool shortForm(DenseContexts kind) {
    return kind == DenseContexts::blendedShort || kind == DenseContexts::primedShort;
}

// The contexts of an octree in a short form (modes 6 and 7) are those of
// modes 3 and 5.
DenseContexts longForm(DenseContexts kind) {
    return kind == DenseContexts::blendedShort  ? DenseContexts::blended
           : kind == DenseContexts::primedShort ? DenseContexts::primed
                                                : kind;
}

unsigned char octreeMode(DenseContexts kind) {
    return kind == DenseContexts::primedShort    ? kDensePrimedShort
           : kind == DenseContexts::blendedShort ? kDenseBlendedShort
           : kind == DenseContexts::primed       ? kDenseOctreePrimed
           : kind == DenseContexts::mixed        ? kDenseOctreeMixed
           : kind == DenseContexts::blended      ? kDenseOctreeBlended
                                                 : kDenseOctree;
}

// The octree file of leaves with the contexts of kind (a long form), and,
// where shortToo, its short form in short (the stream coded once, ended
// both ways).
std::vector<unsigned char> octreeFile(const SparseCells& cells, const Shape& shape,
                                      std::vector<std::uint64_t> leaves, DenseContexts kind,
                                      std::vector<unsigned char>* shortToo = nullptr) {
    const std::uint32_t count = static_cast<std::uint32_t>(leaves.size());
    const std::uint32_t check = cellsCheck(cells);
    std::vector<unsigned char> out;
    out.push_back(octreeMode(kind));
    putU32(out, count);
    putU32(out, check);
    const auto shortFile = [&](const std::vector<unsigned char>& stream, std::size_t left) {
        shortToo->assign(1, octreeMode(kind == DenseContexts::primed ? DenseContexts::primedShort
                                                                     : DenseContexts::blendedShort));
        putGroups(*shortToo, std::uint64_t{count} * 8 + left);
        putU32(*shortToo, check);
        shortToo->insert(shortToo->end(), stream.begin(), stream.end());
    };
    if (leaves.empty() || shape.depth == 0) {
        if (shortToo != nullptr) shortFile({}, 0);
        return out;
    }
    const Levels v = levelsUp(std::move(leaves), shape.depth, 0);
    dense::Encoder encoder(out);
    encodeLevels(encoder, shape, v, 0, shape.depth, rootNeighbours(), kind);
    if (shortToo != nullptr) {
        // The stream's bytes so far, and the encoder's state, then ended
        // short; without its first byte, always 0.
        std::vector<unsigned char> stream(out.begin() + static_cast<std::ptrdiff_t>(kDenseHeaderBytes), out.end());
        dense::Encoder other(encoder, stream);
        const std::size_t left = other.finishShort(1);
        if (stream.front() == 0) {
            stream.erase(stream.begin());
            shortFile(stream, left);
        } else {
            shortToo->clear();  // (never: no form to give)
        }
    }
    encoder.finish();
    return out;
}

// The split octree: where a block's sub-cells are this many or more, its
// subtrees below a split level are coded in segments of about
// kSegmentSubcells sub-cells each, every one in a stream of its own.
constexpr std::uint64_t kSegmentSubcells = std::uint64_t{1} << 16;
constexpr std::uint64_t kSplitSubcells = 2 * kSegmentSubcells;
static_assert(kDensePrimedSubcells <= kSplitSubcells);
// Header of a split file: mode, count, check, split level, segments, top
// stream bytes; then per segment its nodes, sub-cells and bytes.
constexpr std::size_t kSplitHeaderBytes = 18;
constexpr std::size_t kSegmentEntryBytes = 12;

// The tasks the segments of a block are coded in: one each, but no more
// than a few per worker.
std::size_t segmentChunks(std::size_t segments) {
    return std::min<std::size_t>(segments, 4 * static_cast<std::size_t>(core::workerCount()));
}

struct Segment {
    std::uint32_t firstNode = 0, nodes = 0;  // of the split level
    std::uint64_t firstLeaf = 0, leaves = 0;
    std::vector<unsigned char> bytes;
};

// The split level for leaves: the highest level of at least 16 nodes per
// segment (the segments then share the sub-cells evenly enough), below the
// root and above the sub-cells; its nodes with the sub-cells under each.
int splitLevel(const std::vector<std::uint64_t>& leaves, const Shape& shape, std::size_t segments) {
    for (int l = 1; l < shape.depth - 1; ++l) {
        const int down = 3 * (shape.depth - l);
        std::size_t count = 0;
        std::uint64_t last = ~std::uint64_t{0};
        for (const std::uint64_t k : leaves) {
            if ((k >> down) != last) {
                last = k >> down;
                if (++count >= 16 * segments) return l;
            }
        }
    }
    return shape.depth - 1;
}

std::vector<unsigned char> splitFile(const SparseCells& cells, const Shape& shape,
                                     std::vector<std::uint64_t> leaves) {
    const std::uint64_t total = leaves.size();
    const std::size_t wanted = static_cast<std::size_t>(total / kSegmentSubcells);
    const int split = splitLevel(leaves, shape, wanted);
    const int down = 3 * (shape.depth - split);

    // The nodes of the split level, and the segments: runs of them holding
    // about total / wanted sub-cells each.
    std::vector<std::uint64_t> splitNodes;
    std::vector<Segment> segments;
    std::uint64_t leafAt = 0;
    while (leafAt < total) {
        const std::uint64_t node = leaves[leafAt] >> down;
        std::uint64_t end = leafAt;
        while (end < total && (leaves[end] >> down) == node) ++end;
        if (segments.empty() ||
            segments.back().firstLeaf + segments.back().leaves >= total * segments.size() / wanted) {
            segments.push_back(Segment{});
            segments.back().firstNode = static_cast<std::uint32_t>(splitNodes.size());
            segments.back().firstLeaf = leafAt;
        }
        splitNodes.push_back(node);
        ++segments.back().nodes;
        segments.back().leaves += end - leafAt;
        leafAt = end;
    }

    core::forChunks(segments.size(), segmentChunks(segments.size()),
                    [&](std::size_t, std::size_t from, std::size_t to) {
                        for (std::size_t s = from; s < to; ++s) {
                            Segment& seg = segments[s];
                            std::vector<std::uint64_t> own(
                                leaves.begin() + static_cast<std::ptrdiff_t>(seg.firstLeaf),
                                leaves.begin() + static_cast<std::ptrdiff_t>(seg.firstLeaf + seg.leaves));
                            const Levels v = levelsUp(std::move(own), shape.depth, split);
                            dense::Encoder encoder(seg.bytes);
                            encodeLevels(encoder, shape, v, split, shape.depth,
                                         neighboursAmong(v.nodes[static_cast<std::size_t>(split)].data(),
                                                         v.nodes[static_cast<std::size_t>(split)].size()),
                                         DenseContexts::first);
                            encoder.finish();
                        }
                    });
    std::vector<unsigned char> top;
    {
        const Levels v = levelsUp(std::move(splitNodes), split, 0);
        dense::Encoder encoder(top);
        encodeLevels(encoder, shape, v, 0, split, rootNeighbours(), DenseContexts::first);
        encoder.finish();
    }

    std::vector<unsigned char> out;
    out.push_back(kDenseSplit);
    putU32(out, static_cast<std::uint32_t>(total));
    putU32(out, cellsCheck(cells));
    out.push_back(static_cast<unsigned char>(split));
    putU32(out, static_cast<std::uint32_t>(segments.size()));
    putU32(out, static_cast<std::uint32_t>(top.size()));
    for (const Segment& seg : segments) {
        putU32(out, seg.nodes);
        putU32(out, static_cast<std::uint32_t>(seg.leaves));
        putU32(out, static_cast<std::uint32_t>(seg.bytes.size()));
    }
    out.insert(out.end(), top.begin(), top.end());
    for (const Segment& seg : segments) out.insert(out.end(), seg.bytes.begin(), seg.bytes.end());
    return out;
}

// The place of sub-cell k (a Morton code) in block-file order: its cell's
// index times 32 plus its bit.
inline std::uint64_t placeOf(std::uint64_t k, std::uint64_t NX, std::uint64_t NY) {
    const std::uint32_t X = compact(k >> 2), Y = compact(k >> 1), Z = compact(k);
    const std::uint64_t f = (std::uint64_t{Z / kSplit} * NY + Y / kSplit) * NX + X / kSplit;
    return f << 5 | ((X % kSplit) * 9 + (Y % kSplit) * 3 + Z % kSplit);
}

// Whether the cells of leaves are best gathered in an array of the masks of
// every cell of the block (few cells for the sub-cells) rather than sorted.
bool gatheredInMasks(std::uint64_t total, std::size_t leaves) { return total <= 4 * leaves + 65536; }

// The masks of every cell of the block from the occupied sub-cells (Morton
// codes), worked out in chunks on the pool: the array is cleared there, and
// a cell's bits (its sub-cells may lie in several chunks) are set by atomic or.
std::unique_ptr<std::uint32_t[]> cellMasks(const std::vector<std::uint64_t>& leaves, const Shape& shape,
                                           std::size_t total) {
    std::unique_ptr<std::uint32_t[]> masks(new std::uint32_t[total]);
    core::forChunks(total, core::chunkCount(total, 1 << 16), [&](std::size_t, std::size_t from, std::size_t to) {
        std::fill(masks.get() + from, masks.get() + to, 0u);
    });
    const std::uint64_t NX = shape.nx, NY = shape.ny;
    const std::size_t chunks = core::chunkCount(leaves.size(), 1 << 15);
    if (chunks <= 1) {
        for (const std::uint64_t k : leaves) {
            const std::uint64_t key = placeOf(k, NX, NY);
            masks[static_cast<std::size_t>(key >> 5)] |= 1u << (key & 31);
        }
        return masks;
    }
    core::forChunks(leaves.size(), chunks, [&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint64_t key = placeOf(leaves[i], NX, NY);
            std::atomic_ref<std::uint32_t>(masks[static_cast<std::size_t>(key >> 5)])
                .fetch_or(1u << (key & 31), std::memory_order_relaxed);
        }
    });
    return masks;
}

// The cells of the occupied sub-cells (Morton codes), in block-file order.
void cellsOfLeaves(const std::vector<std::uint64_t>& leaves, const Shape& shape, SparseCells& cells) {
    const std::uint64_t NX = shape.nx, NY = shape.ny;
    const std::uint64_t total = NX * NY * shape.nz;
    if (gatheredInMasks(total, leaves.size())) {
        // The masks of every cell in one array, then read in chunks: the
        // occupied cells of each chunk counted, then written in their places.
        const std::unique_ptr<std::uint32_t[]> masks = cellMasks(leaves, shape, static_cast<std::size_t>(total));
        const std::size_t chunks = core::chunkCount(static_cast<std::size_t>(total), 1 << 16);
        std::vector<std::size_t> start(chunks + 1, 0);
        core::forChunks(static_cast<std::size_t>(total), chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
            std::size_t occupied = 0;
            for (std::size_t f = from; f < to; ++f) occupied += masks[f] != 0 ? 1 : 0;
            start[c + 1] = occupied;
        });
        for (std::size_t c = 0; c < chunks; ++c) start[c + 1] += start[c];
        cells.index.resize(start[chunks]);
        cells.mask.resize(start[chunks]);
        core::forChunks(static_cast<std::size_t>(total), chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
            std::size_t at = start[c];
            for (std::size_t f = from; f < to; ++f) {
                if (masks[f] == 0) continue;
                cells.index[at] = static_cast<std::uint32_t>(f);
                cells.mask[at] = static_cast<std::int32_t>(masks[f]);
                ++at;
            }
        });
        return;
    }
    std::vector<std::uint64_t> keys;
    keys.reserve(leaves.size());
    for (const std::uint64_t k : leaves) keys.push_back(placeOf(k, NX, NY));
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
}

// Calls visit(index, mask) for the cells of the occupied sub-cells (Morton
// codes, which it overwrites) in block-file order, as cellsOfLeaves gives them.
template <class Visit>
void visitCellsOfLeaves(std::vector<std::uint64_t>& leaves, const Shape& shape, Visit&& visit) {
    const std::uint64_t NX = shape.nx, NY = shape.ny;
    const std::uint64_t total = NX * NY * shape.nz;
    if (gatheredInMasks(total, leaves.size())) {
        const std::unique_ptr<std::uint32_t[]> masks = cellMasks(leaves, shape, static_cast<std::size_t>(total));
        for (std::size_t f = 0; f < static_cast<std::size_t>(total); ++f)
            if (masks[f] != 0) visit(static_cast<std::uint32_t>(f), masks[f]);
        return;
    }
    core::forChunks(leaves.size(), core::chunkCount(leaves.size(), 1 << 15),
                    [&](std::size_t, std::size_t from, std::size_t to) {
                        for (std::size_t i = from; i < to; ++i) leaves[i] = placeOf(leaves[i], NX, NY);
                    });
    radixSort(leaves, std::bit_width(total) + 5);
    std::size_t i = 0;
    while (i < leaves.size()) {
        const auto f = static_cast<std::uint32_t>(leaves[i] >> 5);
        std::uint32_t mask = 0;
        for (; i < leaves.size() && static_cast<std::uint32_t>(leaves[i] >> 5) == f; ++i)
            mask |= 1u << (leaves[i] & 31);
        visit(f, mask);
    }
}

// Decodes the streams of a split file after its header (at, its bytes in
// all) into leaves; null, or why the file is refused.
const char* decodeSplit(const unsigned char* bytes, std::size_t size, const Shape& shape,
                        std::uint64_t declared, std::vector<std::uint64_t>& leaves) {
    if (size < kSplitHeaderBytes) return "ends early";
    const int split = bytes[9];
    const std::uint64_t count = getU32(bytes + 10);
    const std::uint64_t topBytes = getU32(bytes + 14);
    if (declared == 0 || split < 1 || split >= shape.depth) return "has a damaged split";
    if (count == 0 || count > declared || count > (size - kSplitHeaderBytes) / kSegmentEntryBytes)
        return "has a damaged split";
    std::vector<Segment> segments(static_cast<std::size_t>(count));
    const unsigned char* table = bytes + kSplitHeaderBytes;
    std::uint64_t nodes = 0, leafSum = 0, byteSum = kSplitHeaderBytes + kSegmentEntryBytes * count + topBytes;
    std::vector<std::uint64_t> streamAt(segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        Segment& seg = segments[s];
        const std::uint32_t n = getU32(table + kSegmentEntryBytes * s);
        const std::uint32_t l = getU32(table + kSegmentEntryBytes * s + 4);
        const std::uint32_t b = getU32(table + kSegmentEntryBytes * s + 8);
        if (n == 0 || l < n) return "has a damaged split";
        seg.firstNode = static_cast<std::uint32_t>(nodes);
        seg.nodes = n;
        seg.firstLeaf = leafSum;
        seg.leaves = l;
        streamAt[s] = byteSum;
        nodes += n;
        leafSum += l;
        byteSum += b;
        if (leafSum > declared) return "has a damaged split";
    }
    if (leafSum != declared) return "has a damaged split";
    if (byteSum != size) return byteSum < size ? "leaves bytes over" : "ends early";

    // The top levels give the nodes of the split level.
    std::vector<std::uint64_t> splitNodes{0};
    {
        const unsigned char* stream = table + kSegmentEntryBytes * count;
        dense::Decoder decoder(stream, static_cast<std::size_t>(topBytes));
        if (const char* why =
                decodeLevels(decoder, shape, 0, split, nodes, splitNodes, rootNeighbours(), DenseContexts::first))
            return why;
        if (decoder.overrun() != 0) return "ends early";
        if (decoder.consumed() != topBytes) return "leaves bytes over";
        if (splitNodes.size() != nodes) return "has a damaged split";
    }

    // Every segment into its own place among the leaves.
    leaves.assign(static_cast<std::size_t>(declared), 0);
    std::vector<const char*> refused(segments.size(), nullptr);
    std::atomic<bool> stop{false};  // once one segment is refused, the others need not be decoded
    core::forChunks(segments.size(), segmentChunks(segments.size()),
                    [&](std::size_t, std::size_t from, std::size_t to) {
                        for (std::size_t s = from; s < to && !stop.load(std::memory_order_relaxed); ++s) {
                            const Segment& seg = segments[s];
                            const std::uint64_t* first = splitNodes.data() + seg.firstNode;
                            std::vector<std::uint64_t> own(first, first + seg.nodes);
                            const std::size_t streamSize = static_cast<std::size_t>(
                                (s + 1 < segments.size() ? streamAt[s + 1] : size) - streamAt[s]);
                            dense::Decoder decoder(bytes + streamAt[s], streamSize);
                            const char* why = decodeLevels(decoder, shape, split, shape.depth, seg.leaves,
                                                           own, neighboursAmong(first, seg.nodes), DenseContexts::first);
                            if (why == nullptr && decoder.overrun() != 0) why = "ends early";
                            if (why == nullptr && decoder.consumed() != streamSize) why = "leaves bytes over";
                            if (why == nullptr && own.size() != seg.leaves)
                                why = "decodes to fewer sub-cells than it holds";
                            if (why != nullptr) {
                                refused[s] = why;
                                stop.store(true, std::memory_order_relaxed);
                                continue;
                            }
                            std::copy(own.begin(), own.end(),
                                      leaves.begin() + static_cast<std::ptrdiff_t>(seg.firstLeaf));
                        }
                    });
    for (const char* why : refused)
        if (why != nullptr) return why;
    return nullptr;
}

}  // namespace

std::uint64_t blockSubcellLimit(const GridBox& box) {
    const std::int64_t total = detail::blockCellCount(box);
    return total <= 0 ? 0 : static_cast<std::uint64_t>(total) * 27;
}

namespace {

bool primedAlone(std::size_t cells, std::size_t subcells) {
    return cells >= kDenseBlendedCells && subcells < kDenseBlendedSubcellsPerCell * cells;
}

}  // namespace

std::vector<unsigned char> encodeBlockDense(const SparseCells& cells, const GridBox& box,
                                            DenseContexts contexts) {
    const Shape shape = shapeOf(box);
    if (!shape.valid) return {};
    if (!octreeCodable(cells, shape)) return runItemsFile(cells, box);
    if (cells.index.empty() && contexts == DenseContexts::smaller) return {kDenseEmpty};
    std::vector<std::uint64_t> leaves = leavesOf(cells, shape);
    std::vector<unsigned char> octree;
    if (leaves.size() >= kSplitSubcells && shape.depth >= 3) {
        octree = splitFile(cells, shape, std::move(leaves));
    } else if (shortForm(contexts)) {
        std::vector<unsigned char> shorter;
        octree = octreeFile(cells, shape, std::move(leaves), longForm(contexts), &shorter);
        if (!shorter.empty()) octree.swap(shorter);
    } else if (contexts != DenseContexts::smaller) {
        octree = octreeFile(cells, shape, std::move(leaves), contexts);
    } else {
        std::vector<unsigned char> shorter;
        if (leaves.size() >= kDensePrimedSubcells) {
            octree = octreeFile(cells, shape, std::move(leaves), DenseContexts::blended, &shorter);
        } else if (primedAlone(cells.index.size(), leaves.size())) {
            octree = octreeFile(cells, shape, std::move(leaves), DenseContexts::primed, &shorter);
        } else {
            // The blended contexts where they code no larger: they decode
            // faster. The mixed ones are not tried: the primed ones code smaller
            // in about every block (not in every one of nearly full cells,
            // which the blended ones code best).
            octree = octreeFile(cells, shape, leaves, DenseContexts::blended, &shorter);
            std::vector<unsigned char> primedShorter;
            std::vector<unsigned char> primed =
                octreeFile(cells, shape, std::move(leaves), DenseContexts::primed, &primedShorter);
            if (primed.size() < octree.size()) {
                octree.swap(primed);
                shorter.swap(primedShorter);
            }
        }
        // The short form of the same octree where it is smaller.
        if (!shorter.empty() && shorter.size() < octree.size()) octree.swap(shorter);
    }
    // The items of a block are never fewer than its cells: only a coding that
    // could lose against them is compared with them.
    if (octree.size() > 1 + 4 * cells.size()) {
        std::vector<unsigned char> items = runItemsFile(cells, box);
        if (!items.empty() && items.size() < octree.size()) return items;
    }
    return octree;
}

bool trainDenseContexts(const SparseCells& cells, const GridBox& box, bool fromTables, DenseTraining& training) {
    const Shape shape = shapeOf(box);
    if (!shape.valid || !octreeCodable(cells, shape)) return false;
    std::vector<std::uint64_t> leaves = leavesOf(cells, shape);
    if (leaves.empty() || shape.depth == 0) return false;
    const Levels v = levelsUp(std::move(leaves), shape.depth, 0);
    std::vector<unsigned char> out;
    dense::Encoder encoder(out);
    encodeLevels(encoder, shape, v, 0, shape.depth, rootNeighbours(), DenseContexts::primed, &training, !fromTables);
    return true;
}

namespace {

// The occupied sub-cells of an octree file (modes 0 and 2 ... 7, and the
// none of mode 8) into leaves and its check; null, or why the file is refused.
const char* decodeLeaves(const unsigned char* bytes, std::size_t size, const GridBox& box, const Shape& shape,
                         std::uint64_t maxSubcells, std::vector<std::uint64_t>& nodes, std::uint32_t& check) {
    const unsigned char mode = bytes[0];
    if (mode == kDenseEmpty) {
        check = cellsCheck(SparseCells{});
        return size != 1 ? "leaves bytes over" : nullptr;
    }
    if (mode != kDenseOctree && mode != kDenseSplit && mode != kDenseOctreeBlended && mode != kDenseOctreeMixed &&
        mode != kDenseOctreePrimed && mode != kDenseBlendedShort && mode != kDensePrimedShort)
        return "has an unknown coding";
    const DenseContexts kind = mode == kDenseOctreePrimed || mode == kDensePrimedShort ? DenseContexts::primed
                               : mode == kDenseOctreeMixed                             ? DenseContexts::mixed
                               : mode == kDenseOctreeBlended || mode == kDenseBlendedShort
                                   ? DenseContexts::blended
                                   : DenseContexts::first;
    const bool shorter = mode == kDenseBlendedShort || mode == kDensePrimedShort;
    // The header: the mode, the number of sub-cells (32 bits, or in a short
    // form 8 times it plus the zero bytes left out at the end, in 7-bit
    // groups) and the check.
    std::uint32_t count = 0;
    std::size_t header = kDenseHeaderBytes, leftOut = 0;
    if (shorter) {
        std::uint64_t groups = 0;
        const std::size_t read = getGroups(bytes + 1, size - 1, groups);
        if (read == 0) return size < 6 ? "ends early" : "has a damaged count";
        if ((groups >> 3) > 0xFFFFFFFFull) return "holds more sub-cells than it may";
        count = static_cast<std::uint32_t>(groups >> 3);
        leftOut = static_cast<std::size_t>(groups & 7u);
        header = 1 + read + 4;
        if (size < header) return "ends early";
    } else {
        if (size < kDenseHeaderBytes) return "ends early";
        count = getU32(bytes + 1);
    }
    const std::uint64_t declared = count;
    check = getU32(bytes + header - 4);
    if (declared > blockSubcellLimit(box) || declared > maxSubcells) return "holds more sub-cells than it may";

    if (mode == kDenseSplit) return decodeSplit(bytes, size, shape, declared, nodes);
    if (declared == 0) return size != header || leftOut != 0 ? "leaves bytes over" : nullptr;
    if (shape.depth == 0) return "holds more sub-cells than it may";
    const unsigned char* stream = bytes + header;
    const std::size_t streamSize = size - header;
    dense::Decoder decoder(stream, streamSize, !shorter);
    nodes.push_back(0);
    if (const char* why =
            decodeLevels(decoder, shape, 0, shape.depth, declared, nodes, rootNeighbours(), kind))
        return why;
    // A short end leaves out as many zero bytes as its header says, read
    // beyond the end.
    if (decoder.overrun() > leftOut) return "ends early";
    if (decoder.consumed() != streamSize || decoder.overrun() != leftOut) return "leaves bytes over";
    if (nodes.size() != declared) return "decodes to fewer sub-cells than it holds";
    return nullptr;
}

}  // namespace

bool decodeBlockDense(const unsigned char* bytes, std::size_t size, const GridBox& box,
                      std::uint64_t maxSubcells, SparseCells& cells, const std::string& label,
                      const char** reason) {
    cells = SparseCells{};
    const auto refuse = [&](const char* why) {
        cells = SparseCells{};
        if (reason != nullptr)
            *reason = why;
        else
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
        if (!readBlockItemsSparse(items.data(), items.size(), box, cells, reason != nullptr))
            return refuse("has damaged items");
        return true;
    }
    std::vector<std::uint64_t> nodes;
    std::uint32_t check = 0;
    if (const char* why = decodeLeaves(bytes, size, box, shape, maxSubcells, nodes, check)) return refuse(why);
    cellsOfLeaves(nodes, shape, cells);
    std::vector<std::uint64_t>().swap(nodes);
    if (cellsCheck(cells) != check) return refuse("decodes to cells whose check differs");
    return true;
}

bool countBlockDense(const unsigned char* bytes, std::size_t size, const GridBox& box,
                     std::uint64_t maxSubcells, DenseCount& count, const std::string& label,
                     const char** reason) {
    count = DenseCount{};
    const Shape shape = shapeOf(box);
    const bool octree = shape.valid && size >= 1 && bytes[0] != kDenseRunItems;
    // A cell counts where it lies inside the block, not in its extra layer.
    const std::uint32_t nx = shape.nx, ny = shape.ny, nz = shape.nz;
    const auto add = [&](std::uint32_t f, std::uint32_t mask) {
        if (nx == 0 || ny == 0) return;  // a block of no cells holds none
        const std::uint32_t bits = mask & kMaskBits;
        const std::uint32_t ix = f % nx, iy = (f / nx) % ny, iz = f / nx / ny;
        if (bits != 0 && ix + 1 < nx && iy + 1 < ny && iz + 1 < nz) {
            ++count.occupiedCells;
            count.points += kByteBits.n[bits & 0xFFu] + kByteBits.n[(bits >> 8) & 0xFFu] +
                            kByteBits.n[(bits >> 16) & 0xFFu] + kByteBits.n[bits >> 24];
        }
    };
    if (!octree) {
        // The run-length form, or a file refused before its coding is read.
        SparseCells cells;
        if (!decodeBlockDense(bytes, size, box, maxSubcells, cells, label, reason)) return false;
        for (std::size_t c = 0; c < cells.size(); ++c)
            add(cells.index[c], static_cast<std::uint32_t>(cells.mask[c]));
        return true;
    }
    std::vector<std::uint64_t> nodes;
    std::uint32_t check = 0;
    const char* why = decodeLeaves(bytes, size, box, shape, maxSubcells, nodes, check);
    if (why == nullptr) {
        // cellsCheck over the cells as they are visited.
        std::uint32_t h = 0x811C9DC5u;
        const auto mix = [&h](std::uint32_t v) {
            h = (h ^ v) * 0x9E3779B1u;
            h ^= h >> 15;
        };
        visitCellsOfLeaves(nodes, shape, [&](std::uint32_t f, std::uint32_t mask) {
            mix(f);
            mix(mask);
            add(f, mask);
        });
        if (h != check) why = "decodes to cells whose check differs";
    }
    if (why != nullptr) {
        count = DenseCount{};
        if (reason != nullptr)
            *reason = why;
        else
            core::out("%s %s\n", label.c_str(), why);
        return false;
    }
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
