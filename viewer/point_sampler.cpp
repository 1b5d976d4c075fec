#include "point_sampler.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quillet::viewer {

std::uint64_t drawBelow(std::mt19937_64& rng, std::uint64_t bound) {
    // Multiply-and-shift with rejection of the short slice (Lemire), so that
    // every value below bound is equally likely.
    unsigned __int128 m = static_cast<unsigned __int128>(rng()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(rng()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::vector<std::uint32_t> sampleIndices(std::int64_t total, std::int64_t wanted, std::uint64_t seed) {
    std::vector<std::uint32_t> picked;
    if (total <= 0 || wanted <= 0) return picked;
    total = std::min<std::int64_t>(total, std::numeric_limits<std::uint32_t>::max());
    const std::int64_t n = std::min(total, wanted);
    picked.reserve(static_cast<std::size_t>(n));
    std::mt19937_64 rng(seed);

    if (n == total) {
        for (std::int64_t i = 0; i < total; ++i) picked.push_back(static_cast<std::uint32_t>(i));
    } else {
        // Selection sampling: index t is taken with probability
        // (n - taken) / (total - t), which yields exactly n indices.
        std::int64_t taken = 0;
        for (std::int64_t t = 0; t < total && taken < n; ++t) {
            if (static_cast<std::int64_t>(drawBelow(rng, static_cast<std::uint64_t>(total - t))) < n - taken) {
                picked.push_back(static_cast<std::uint32_t>(t));
                ++taken;
            }
        }
    }
    // Fisher-Yates, so that prefixes are uniform samples too.
    for (std::size_t i = picked.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(drawBelow(rng, i));
        std::swap(picked[i - 1], picked[j]);
    }
    return picked;
}

}  // namespace quillet::viewer
