// The size rule of the library's arrays: an array whose byte size does not
// fit in 32 bits cannot be had.
#pragma once

#include <cstdint>
#include <limits>

namespace quillet::core {

// Element count x width as bytes when it fits in 32 bits; -1 otherwise
// (negative counts included).
inline std::int64_t checkedByteSize(std::int64_t count, std::int64_t width) {
    if (count < 0 || width <= 0) return -1;
    constexpr std::int64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (count > kLimit / width) return -1;
    return count * width;
}

}  // namespace quillet::core
