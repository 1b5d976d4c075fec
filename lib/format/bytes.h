// Little-endian loads and stores of the fixed-width fields that every file
// format of the system uses (memcpy, never an unaligned cast), and a growing
// byte buffer for writing them. The one set of such helpers in the code base.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillet::format {

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "the formats need IEEE float widths");

namespace detail {

template <class U>
constexpr U byteSwap(U v) {
    U r = 0;
    for (std::size_t b = 0; b < sizeof(U); ++b) r = static_cast<U>((r << 8) | ((v >> (8 * b)) & 0xFF));
    return r;
}

template <class T>
using UnsignedOf =
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

}  // namespace detail

// The value of type T stored little-endian at p.
template <class T>
inline T load(const unsigned char* p) {
    static_assert(std::is_trivially_copyable_v<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    detail::UnsignedOf<T> u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::big) u = detail::byteSwap(u);
    return std::bit_cast<T>(u);
}

// Stores v little-endian at p.
template <class T>
inline void store(unsigned char* p, T v) {
    static_assert(std::is_trivially_copyable_v<T> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    auto u = std::bit_cast<detail::UnsignedOf<T>>(v);
    if constexpr (std::endian::native == std::endian::big) u = detail::byteSwap(u);
    std::memcpy(p, &u, sizeof u);
}

// A 32-bit item between native and little-endian order (its own inverse).
inline std::uint32_t littleEndian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = detail::byteSwap(v);
    return v;
}

// Fields appended to a byte buffer in file order.
class ByteWriter {
public:
    template <class T>
    void put(T v) {
        unsigned char field[sizeof(T)];
        store(field, v);
        bytes_.insert(bytes_.end(), field, field + sizeof(T));
    }
    void putBytes(const void* data, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), c, c + n);
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    std::vector<unsigned char> take() { return std::move(bytes_); }

private:
    std::vector<unsigned char> bytes_;
};

// Fields read in file order from bytes in memory; every read checks that the
// bytes are there, so that no count read from the data is trusted beyond
// what the data holds.
class ByteReader {
public:
    ByteReader(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
    std::size_t left() const { return left_; }
    template <class T>
    bool get(T& v) {
        if (left_ < sizeof(T)) return false;
        v = load<T>(data_);
        data_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    bool getBytes(void* to, std::size_t n) {
        if (left_ < n) return false;
        if (n > 0) std::memcpy(to, data_, n);
        data_ += n;
        left_ -= n;
        return true;
    }
    // The next byte's address (valid while left() > 0).
    const unsigned char* peek() const { return data_; }
    // Passes over n bytes; false (nothing passed) when fewer are left.
    bool skip(std::size_t n) {
        if (left_ < n) return false;
        data_ += n;
        left_ -= n;
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t left_;
};

}  // namespace quillet::format
