// Uniform random sampling of point indices. The draw is reproducible: the
// same total, count and seed give the same indices on every platform (the
// generator is std::mt19937_64, whose output the C++ standard fixes, and the
// bounded draws are done here rather than by the library's distributions).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace quillet::viewer {

inline constexpr std::uint64_t kSampleSeed = 20011;

// Uniform integer in [0, bound) from the generator, without modulo bias.
// bound must be at least 1.
std::uint64_t drawBelow(std::mt19937_64& rng, std::uint64_t bound);

// min(wanted, total) distinct indices from [0, total), every subset of that
// size equally likely, in random order, so that any prefix of the result is a
// uniform sample as well (the view draws a prefix while it is being moved).
// With wanted >= total every index appears once, shuffled. An empty result
// when either is 0 or negative.
std::vector<std::uint32_t> sampleIndices(std::int64_t total, std::int64_t wanted, std::uint64_t seed);

}  // namespace quillet::viewer
