// The binary arithmetic coder of the dense block coding (docs/dense_coding.md):
// a range coder with a 32-bit range, carry propagation through a cached byte
// and adaptive bit models holding the probability of a 1 in 16 bits. Encoder
// and decoder make exactly the same model updates, so the decoder reads back
// exactly the bytes the encoder wrote; it counts the bytes it asks for beyond
// the end of its input, so that a short or damaged stream is noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::codec::dense {

// One adaptive bit model: two estimates of the probability of a 1 in units of
// 2^-16, a fast and a slow one, whose mean p() is the model's probability,
// kept within [kMinP, 65536 - kMinP]. Each update moves an estimate by
// (distance * rate) >> 16, the rate being kRate[n] = 65536 div (n + 2) (a
// counting estimate) until it reaches the estimate's floor: 1/8 for the
// fast one, 1/128 for the slow one.
struct BitModel {
    std::uint16_t fast = 32768, slow = 32768;
    std::uint8_t n = 0;
    std::uint32_t p() const { return (static_cast<std::uint32_t>(fast) + slow) >> 1; }
};

inline constexpr std::uint32_t kMinP = 32;
inline constexpr std::uint8_t kCountedUpdates = 126;
inline constexpr std::uint32_t kFastFloor = 65536 / 8;

struct Rates {
    std::uint32_t r[kCountedUpdates + 1];
    constexpr Rates() : r() {
        for (int n = 0; n <= kCountedUpdates; ++n) r[n] = 65536u / static_cast<std::uint32_t>(n + 2);
    }
};
inline constexpr Rates kRate{};

// An estimate within the bounds only rises on a 1 and only falls on a 0, so
// each bit needs only the bound it moves towards.
[[gnu::always_inline]] inline std::uint16_t step(std::uint32_t p, int bit, std::uint32_t rate) {
    if (bit != 0) {
        p += ((65536u - p) * rate) >> 16;
        if (p > 65536u - kMinP) p = 65536u - kMinP;
    } else {
        p -= (p * rate) >> 16;
        if (p < kMinP) p = kMinP;
    }
    return static_cast<std::uint16_t>(p);
}

[[gnu::always_inline]] inline void update(BitModel& m, int bit) {
    const std::uint32_t rate = kRate.r[m.n];
    if (m.n < kCountedUpdates) ++m.n;
    m.fast = step(m.fast, bit, rate > kFastFloor ? rate : kFastFloor);
    m.slow = step(m.slow, bit, rate);
}

inline constexpr std::uint32_t kTop = 1u << 24;

// The probability of a pair of models, a full and a small one: the full
// one's, drawn towards the small one's while the full one has seen few bits.
inline constexpr std::uint32_t kBlendWeight = 8;

// ceil(2^32 / d) for the divisors of the blend, d = n + kBlendWeight: for a
// dividend below 2^24 (at most 134 * 65504 here) the product's upper half is
// exactly the quotient, since it errs by less than 2^-8 < 1/d.
struct BlendDivisors {
    std::uint64_t m[kCountedUpdates + 1];
    constexpr BlendDivisors() : m() {
        for (int n = 0; n <= kCountedUpdates; ++n) {
            const std::uint64_t d = static_cast<std::uint64_t>(n) + kBlendWeight;
            m[n] = ((std::uint64_t{1} << 32) + d - 1) / d;
        }
    }
};
inline constexpr BlendDivisors kBlendDivisors{};

inline std::uint32_t blended(const BitModel& full, const BitModel& small) {
    const std::uint32_t n = full.n;
    const std::uint64_t x = n * full.p() + kBlendWeight * small.p();
    return static_cast<std::uint32_t>((x * kBlendDivisors.m[n]) >> 32);
}

// Logistic mixing (mode 4): probabilities of a 1 in units of 2^-12 and
// their stretched values, the logit scaled by 256 within -2047 ... 2047.
// squash interpolates linearly between the values of a table at every 128
// steps of the stretched domain; stretch is its least inverse.
inline constexpr int kSquashPoints[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                          310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                          3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

constexpr int squash(int x) {
    if (x > 2047) x = 2047;
    if (x < -2047) x = -2047;
    const int w = x & 127;
    const int d = (x >> 7) + 16;
    return (kSquashPoints[d] * (128 - w) + kSquashPoints[d + 1] * w + 64) >> 7;
}

struct StretchTable {
    std::int16_t s[4096];
    constexpr StretchTable() : s() {
        int at = 0;
        for (int x = -2047; x <= 2047; ++x) {
            const int v = squash(x);
            for (; at <= v; ++at) s[at] = static_cast<std::int16_t>(x);
        }
        for (; at < 4096; ++at) s[at] = 2047;
    }
};
inline constexpr StretchTable kStretch{};

// The stretched value of a model's 16-bit probability.
inline int stretch(std::uint32_t p16) { return kStretch.s[p16 >> 4]; }

// A probability of the mixer in units of 2^-12 as the coder's 16-bit one.
inline std::uint32_t coderP(int p12) {
    std::uint32_t p = static_cast<std::uint32_t>(p12) << 4;
    if (p < kMinP) p = kMinP;
    if (p > 65536u - kMinP) p = 65536u - kMinP;
    return p;
}

class Encoder {
public:
    explicit Encoder(std::vector<unsigned char>& out) : out_(out) {}
    // An encoder in the state of other that writes on to out (a copy of
    // other's output), so that one stream can be ended both ways.
    Encoder(const Encoder& other, std::vector<unsigned char>& out)
        : out_(out), low_(other.low_), range_(other.range_), cache_(other.cache_), pending_(other.pending_) {}

    // Codes bit with the probability p of a 1 (16 bits, within kMinP ... 65536 - kMinP).
    void encodeBit(std::uint32_t p, int bit) { encodeWith(p, bit); }

    void encode(BitModel& m, int bit) {
        encodeWith(m.p(), bit);
        update(m, bit);
    }

    // Codes bit with the blended probability of full and small, then updates both.
    void encode(BitModel& full, BitModel& small, int bit) {
        encodeWith(blended(full, small), bit);
        update(full, bit);
        update(small, bit);
    }

    // Writes the last bytes; the encoder is not used afterwards.
    void finish() {
        for (int i = 0; i < 5; ++i) shiftLow();
    }

    // Writes the last bytes of the short end: low moves up to the value of
    // the interval [low, low + range) with the most low zero bits, and the
    // zero bytes the stream then ends with (none of the first from bytes of
    // the output) are left out, at most kShortEndBytes; a decoder reads them
    // back as the zeros it takes beyond the end. Gives how many it left out.
    // (A stream so ended also leaves out its first byte, always 0.)
    std::size_t finishShort(std::size_t from) {
        for (int k = 32; k >= 0; --k) {
            const std::uint64_t step = std::uint64_t{1} << k;
            const std::uint64_t v = (low_ + step - 1) & ~(step - 1);
            if (v < low_ + range_) {
                low_ = v;
                break;
            }
        }
        for (int i = 0; i < 5; ++i) shiftLow();
        std::size_t left = 0;
        while (left < kShortEndBytes && out_.size() > from && out_.back() == 0) {
            out_.pop_back();
            ++left;
        }
        return left;
    }

    // The most zero bytes a short end leaves out.
    static constexpr std::size_t kShortEndBytes = 7;

private:
    void encodeWith(std::uint32_t p, int bit) {
        const std::uint32_t bound = (range_ >> 16) * p;
        if (bit != 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        while (range_ < kTop) {
            range_ <<= 8;
            shiftLow();
        }
    }

    void shiftLow() {
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<unsigned char>(low_ >> 32);
            unsigned char byte = cache_;
            do {
                out_.push_back(static_cast<unsigned char>(byte + carry));
                byte = 0xFF;
            } while (--pending_ != 0);
            cache_ = static_cast<unsigned char>(low_ >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<unsigned char>& out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    unsigned char cache_ = 0;
    std::uint64_t pending_ = 1;
};

class Decoder {
public:
    // The first of the five bytes the decoder starts from is always 0 (the
    // encoder's first byte: its value lies below 2^32 - 1 at first), and
    // falls out of the 32-bit code: a stream may leave it out (leadingZero
    // false).
    Decoder(const unsigned char* bytes, std::size_t size, bool leadingZero = true) : bytes_(bytes), size_(size) {
        for (int i = leadingZero ? 0 : 1; i < 5; ++i) code_ = (code_ << 8) | next();
    }

    int decode(BitModel& m) {
        const int bit = decodeWith(m.p());
        update(m, bit);
        return bit;
    }

    // Decodes a bit with the blended probability of full and small, then updates both.
    int decode(BitModel& full, BitModel& small) {
        const int bit = decodeWith(blended(full, small));
        update(full, bit);
        update(small, bit);
        return bit;
    }

    // Decodes a bit coded with the probability p of a 1.
    int decodeBit(std::uint32_t p) { return decodeWith(p); }

    // Bytes asked for beyond the end of the input.
    std::size_t overrun() const { return overrun_; }
    // Bytes of the input read so far.
    std::size_t consumed() const { return at_; }

private:
    int decodeWith(std::uint32_t p) {
        const std::uint32_t bound = (range_ >> 16) * p;
        int bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 1;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 0;
        }
        while (range_ < kTop) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
        return bit;
    }

    std::uint32_t next() {
        if (at_ < size_) return bytes_[at_++];
        ++overrun_;
        return 0;
    }

    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::size_t overrun_ = 0;
    std::uint32_t code_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace quillet::codec::dense
