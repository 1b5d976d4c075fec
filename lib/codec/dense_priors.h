// The starting tables of the primed contexts (mode 5 of the dense block
// coding, docs/dense_coding.md): trained on synthetic tiles of `quillet
// synth` by tools/dense_priors_train.cpp, which writes dense_priors.cpp and
// docs/dense_priors.txt from the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet::codec::dense {

// The models of the primed contexts, numbered in one run: the full models,
// then the small, the face, the plane and the height ones.
inline constexpr std::size_t kPriorFullModels = 24576;
inline constexpr std::size_t kPriorSmallModels = 768;
inline constexpr std::size_t kPriorFaceModels = 672;
inline constexpr std::size_t kPriorPlaneModels = 3744;
inline constexpr std::size_t kPriorHeightModels = 6144;
inline constexpr std::size_t kPriorModels =
    kPriorFullModels + kPriorSmallModels + kPriorFaceModels + kPriorPlaneModels + kPriorHeightModels;
// The sets of weights (96 by count class, then 39 by plane state) of 9 each,
// and the 96 tables of 33 points of the secondary estimate.
inline constexpr std::size_t kPriorWeightSets = 96 + 39;
inline constexpr std::size_t kPriorWeightInputs = 9;
inline constexpr std::size_t kPriorRefineTables = 96;

// Each model starts with fast = slow = kPriorP[i] and n = kPriorN[i].
extern const std::uint16_t kPriorP[kPriorModels];
extern const std::uint8_t kPriorN[kPriorModels];
extern const std::int32_t kPriorWeights[kPriorWeightSets * kPriorWeightInputs];
extern const std::uint16_t kPriorRefine[kPriorRefineTables * 33];

}  // namespace quillet::codec::dense
