// The sizes an entry of a Q3D archive can have, for readers that must not
// trust the sizes an archive declares: the largest block file, the largest
// descriptor a grid may have, and the most bytes an entry's compressed data
// can inflate to.
#pragma once

#include <cstdint>

namespace quillet::format {

// A block file of the largest block: 252 x 252 x 252 cells, one item each,
// plus the closing item.
inline constexpr std::uint64_t kMaxBlockFileBytes = 4ull * (252ull * 252ull * 252ull + 1ull);

// The largest grid descriptor a compression writes and a reader accepts: no
// larger than the largest block file, so that one entry limit holds both.
inline constexpr std::uint64_t kMaxDescriptorBytes = kMaxBlockFileBytes;

// The most bytes one entry of a Q3D archive may hold.
inline constexpr std::uint64_t kMaxEntryBytes = kMaxBlockFileBytes;

// Deflate gives at most 258 bytes for a code of at least 2 bits: 1032 bytes
// per compressed byte.
inline constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The zip compression methods a Q3D reader inflates.
inline constexpr std::uint32_t kMethodStored = 0;
inline constexpr std::uint32_t kMethodDeflated = 8;

// The most bytes that compressed bytes of an entry stored with method can
// give: as many for a stored entry, 1032 times as many (and a little slack
// for the stream's end) for a deflated one, none for any other method.
constexpr std::uint64_t inflatedSizeBound(std::uint32_t method, std::uint64_t compressed) {
    if (method == kMethodStored) return compressed;
    if (method != kMethodDeflated) return 0;
    constexpr std::uint64_t kLargest = ~0ull / kMaxDeflateRatio - 1;
    if (compressed > kLargest) return ~0ull;
    return compressed * kMaxDeflateRatio + kMaxDeflateRatio;
}

}  // namespace quillet::format
