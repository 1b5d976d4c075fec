// The entropy coding that LAZ streams use: a 32-bit range decoder and
// encoder with adaptive binary and multi-symbol models, raw bits, and the
// integer coder that codes a value as a corrector to a prediction (the number
// of corrector bits k as a symbol, then the corrector within its class).
// The decoder reads from bytes in memory and never past them: reads beyond
// the end give zero bytes and are counted, so that a damaged stream shows.
// The encoder appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::io::laz {

// Forced inline for the decoder's per-symbol paths, so that a point's
// decoding keeps the coder's state in registers.
#define QZ_LAZ_INLINE inline __attribute__((always_inline))

namespace coder {
inline constexpr std::uint32_t kMinLength = 0x01000000u;
inline constexpr std::uint32_t kMaxLength = 0xFFFFFFFFu;
inline constexpr std::uint32_t kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
inline constexpr std::uint32_t kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
// The parts of a decoder's table past its last: a value below the length
// gives a quotient by the length's unit (length >> 15, at least 2^9) below
// 2^15 + 2^15 / 2^9 = 2^15 + 64, so a part index below the table's size plus
// 64 >> 3 (the table has at most 2^12 parts, of 2^3 or more quotients each).
inline constexpr std::uint32_t kTableBeyond = 8;
}  // namespace coder

class BitModel {
public:
    BitModel();
    void reset();

private:
    friend class ArithmeticDecoder;
    friend class ArithmeticEncoder;
    void update();
    std::uint32_t update_cycle_, bits_until_update_;
    std::uint32_t bit_0_prob_, bit_0_count_, bit_count_;
};

class SymbolModel {
public:
    // 2 to 2048 symbols.
    explicit SymbolModel(std::uint32_t symbols);
    void reset();

private:
    friend class ArithmeticDecoder;
    friend class ArithmeticEncoder;
    // New interval starts from the counts; with `table`, the decoder's table
    // of them too (the encoder has no use for it).
    void update(bool table);
    std::uint32_t symbols_, last_symbol_;
    std::uint32_t total_count_, update_cycle_, symbols_until_update_;
    std::uint32_t table_size_, table_shift_;
    std::vector<std::uint32_t> distribution_, symbol_count_;
    std::vector<std::uint16_t> decoder_table_;
};

class ArithmeticDecoder {
public:
    ArithmeticDecoder() = default;
    // Starts on `size` bytes at `data` (not owned); reads the first four.
    void start(const unsigned char* data, std::size_t size);

    std::uint32_t decodeBit(BitModel& m);
    std::uint32_t decodeSymbol(SymbolModel& m);
    // 1 to 32 raw bits.
    std::uint32_t readBits(std::uint32_t bits);
    std::uint32_t readShort();
    std::uint32_t readInt() {
        const std::uint32_t lower = readShort();
        const std::uint32_t upper = readShort();
        return (upper << 16) | lower;
    }
    std::uint64_t readInt64() {
        const std::uint64_t lower = readInt();
        const std::uint64_t upper = readInt();
        return (upper << 32) | lower;
    }

    // Bytes asked for beyond the end of the stream.
    std::size_t overrun() const { return overrun_; }
    // Bytes taken from the stream so far (the overrun not included).
    std::size_t consumed() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    QZ_LAZ_INLINE unsigned char nextByte() {
        if (at_ < end_) [[likely]]
            return *at_++;
        ++overrun_;
        return 0;
    }
    QZ_LAZ_INLINE void renormalize() {
        do {
            value_ = (value_ << 8) | nextByte();
        } while ((length_ <<= 8) < coder::kMinLength);
    }
    // The same without a branch on the length while four bytes remain: the
    // length takes as many bytes as it has leading zero bytes (0 to 3; it is
    // never 0), the value as many from the stream.
    QZ_LAZ_INLINE void renormalizeAfterSymbol() {
        if (end_ - at_ >= 4) [[likely]] {
            const auto shift = static_cast<std::uint32_t>(__builtin_clz(length_)) & 24u;
            std::uint32_t ahead;
            __builtin_memcpy(&ahead, at_, 4);
            ahead = __builtin_bswap32(ahead);
            value_ = static_cast<std::uint32_t>((std::uint64_t{value_} << shift) |
                                                (std::uint64_t{ahead} >> (32 - shift)));
            length_ <<= shift;
            at_ += shift >> 3;
        } else if (length_ < coder::kMinLength) {
            renormalize();
        }
    }

    const unsigned char* begin_ = nullptr;
    const unsigned char* at_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::size_t overrun_ = 0;
    std::uint32_t value_ = 0, length_ = 0;
};

class ArithmeticEncoder {
public:
    // Appends to `out` (not owned), which must outlive the encoder's use.
    explicit ArithmeticEncoder(std::vector<unsigned char>& out) : out_(out), start_(out.size()) {}
    void encodeBit(BitModel& m, std::uint32_t bit);
    void encodeSymbol(SymbolModel& m, std::uint32_t sym);
    void writeBits(std::uint32_t bits, std::uint32_t sym);
    void writeShort(std::uint32_t sym);
    void writeInt(std::uint32_t sym) {
        writeShort(sym & 0xFFFFu);
        writeShort(sym >> 16);
    }
    // Ends the stream with the bytes a decoder reads past its last symbol.
    void done();

private:
    // Out of line and given the bytes only, so that an encoder on the stack
    // keeps its state in registers.
    static void propagateCarry(std::vector<unsigned char>& out, std::size_t start);
    void addToBase(std::uint32_t x) {
        const std::uint32_t init_base = base_;
        base_ += x;
        if (init_base > base_) [[unlikely]]
            propagateCarry(out_, start_);
    }
    void renormalize() {
        do {
            out_.push_back(static_cast<unsigned char>(base_ >> 24));
            base_ <<= 8;
        } while ((length_ <<= 8) < coder::kMinLength);
    }

    std::vector<unsigned char>& out_;
    std::size_t start_;
    std::uint32_t base_ = 0, length_ = 0xFFFFFFFFu;
};

// A value coded as a corrector to a prediction, in `contexts` contexts.
// bits: the width of the values (32 for full integers); range, when given,
// replaces it. Decoded values wrap into the value range as the coder did.
class IntegerCoder {
public:
    IntegerCoder(std::uint32_t bits = 16, std::uint32_t contexts = 1, std::uint32_t bits_high = 8,
                 std::uint32_t range = 0);
    void reset();
    QZ_LAZ_INLINE std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t prediction, std::uint32_t context = 0) {
        const std::int32_t corr = readCorrector(dec, m_bits_[context]);
        // Wrapped into the value range by masks (a sum below 0 takes the
        // range, one at or above it gives it back; no range, no wrap).
        const std::uint32_t sum = static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(corr);
        const std::uint32_t below = 0u - (sum >> 31);
        const std::uint32_t above =
            ~below & (0u - static_cast<std::uint32_t>(sum >= corr_range_)) & (0u - (corr_range_ != 0 ? 1u : 0u));
        return static_cast<std::int32_t>(sum + (corr_range_ & below) - (corr_range_ & above));
    }
    QZ_LAZ_INLINE void compress(ArithmeticEncoder& enc, std::int32_t prediction, std::int32_t real,
                                std::uint32_t context = 0) {
        std::int32_t corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) -
                                                      static_cast<std::uint32_t>(prediction));
        if (corr_range_ != 0) {
            if (corr < corr_min_) {
                corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) + corr_range_);
            } else if (corr > corr_max_) {
                corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) - corr_range_);
            }
        }
        writeCorrector(enc, corr, m_bits_[context]);
    }
    // The corrector class of the last decompressed value.
    std::uint32_t k() const { return k_; }

private:
    QZ_LAZ_INLINE std::int32_t readCorrector(ArithmeticDecoder& dec, SymbolModel& bits) {
        k_ = dec.decodeSymbol(bits);
        if (k_ == 0) return static_cast<std::int32_t>(dec.decodeBit(corrector0_));
        if (k_ >= 32) return corr_min_;
        std::uint32_t u = dec.decodeSymbol(corrector_[k_ - 1]);
        if (k_ > bits_high_) {
            const std::uint32_t k1 = k_ - bits_high_;
            u = (u << k1) | dec.readBits(k1);
        }
        // u lies in [0, 2^k): the upper half are the positive correctors,
        // u + 1, the lower half the negative ones, u - (2^k - 1). The
        // difference of the two, 2^k, added by a mask: a branch here would
        // follow the sign of the data.
        const std::uint32_t positive = 0u - static_cast<std::uint32_t>(u >= (1u << (k_ - 1)));
        return static_cast<std::int32_t>(u - ((1u << k_) - 1) + ((1u << k_) & positive));
    }
    QZ_LAZ_INLINE void writeCorrector(ArithmeticEncoder& enc, std::int32_t c, SymbolModel& bits) {
        // k: the bits of |c| (of c - 1 for positive c), so that class k holds
        // -(2^k - 1) .. -2^(k-1) and 2^(k-1) + 1 .. 2^k.
        const std::uint32_t c1 = c <= 0 ? static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>(c)
                                        : static_cast<std::uint32_t>(c) - 1;
        k_ = c1 == 0 ? 0u : 32u - static_cast<std::uint32_t>(__builtin_clz(c1));
        enc.encodeSymbol(bits, k_);
        if (k_ == 0) {
            enc.encodeBit(corrector0_, static_cast<std::uint32_t>(c));
            return;
        }
        if (k_ >= 32) return;
        std::uint32_t u = c < 0 ? static_cast<std::uint32_t>(c) + ((1u << k_) - 1)
                                : static_cast<std::uint32_t>(c) - 1;
        if (k_ <= bits_high_) {
            enc.encodeSymbol(corrector_[k_ - 1], u);
        } else {
            const std::uint32_t k1 = k_ - bits_high_;
            const std::uint32_t low = u & ((1u << k1) - 1);
            u >>= k1;
            enc.encodeSymbol(corrector_[k_ - 1], u);
            enc.writeBits(k1, low);
        }
    }

    std::uint32_t contexts_, bits_high_, corr_bits_, corr_range_;
    std::int32_t corr_min_, corr_max_;
    std::uint32_t k_ = 0;
    std::vector<SymbolModel> m_bits_;
    BitModel corrector0_;
    std::vector<SymbolModel> corrector_;  // index k - 1 for k = 1 .. corr_bits
};

}  // namespace quillet::io::laz

// ---- the decoder's hot paths, inline ---------------------------------------

namespace quillet::io::laz {

QZ_LAZ_INLINE std::uint32_t ArithmeticDecoder::decodeBit(BitModel& m) {
    const std::uint32_t x = m.bit_0_prob_ * (length_ >> coder::kBitLengthShift);
    const std::uint32_t sym = value_ >= x ? 1u : 0u;
    if (sym == 0) {
        length_ = x;
        ++m.bit_0_count_;
    } else {
        value_ -= x;
        length_ -= x;
    }
    if (length_ < coder::kMinLength) renormalize();
    if (--m.bits_until_update_ == 0) [[unlikely]]
        m.update();
    return sym;
}

QZ_LAZ_INLINE std::uint32_t ArithmeticDecoder::decodeSymbol(SymbolModel& m) {
    const std::uint32_t* dist = m.distribution_.data();
    const std::uint32_t whole = length_;
    const std::uint32_t unit = length_ >> coder::kSymbolLengthShift;
    std::uint32_t sym;
    const std::uint32_t dv = value_ / unit;
    if (value_ < whole) [[likely]] {
        // The symbol lies between the first symbols of this part and of the
        // next: a search between them when they differ.
        const std::uint16_t* table = m.decoder_table_.data();
        const std::uint32_t t = dv >> m.table_shift_;
        sym = table[t];
        std::uint32_t n = table[t + 1] + 1;
        while (n > sym + 1) {
            const std::uint32_t k = (sym + n) >> 1;
            if (dist[k] > dv) {
                n = k;
            } else {
                sym = k;
            }
        }
    } else {
        // Only a damaged stream leaves the value at or above the length: all
        // interval starts lie at or below it.
        sym = m.last_symbol_;
    }
    const std::uint32_t x = dist[sym] * unit;
    const std::uint32_t next = dist[sym + 1] * unit;
    const std::uint32_t y = sym != m.last_symbol_ ? next : whole;
    value_ -= x;
    length_ = y - x;
    renormalizeAfterSymbol();
    ++m.symbol_count_[sym];
    if (--m.symbols_until_update_ == 0) [[unlikely]]
        m.update(true);
    return sym;
}

QZ_LAZ_INLINE std::uint32_t ArithmeticDecoder::readShort() {
    const std::uint32_t sym = value_ / (length_ >>= 16);
    value_ -= length_ * sym;
    if (length_ < coder::kMinLength) renormalize();
    return sym;
}

QZ_LAZ_INLINE std::uint32_t ArithmeticDecoder::readBits(std::uint32_t bits) {
    // More than 19 bits: the lower 16 first, then the rest.
    std::uint32_t lower = 0, shift = 0;
    if (bits > 19) [[unlikely]] {
        lower = readShort();
        bits -= 16;
        shift = 16;
    }
    const std::uint32_t sym = value_ / (length_ >>= bits);
    value_ -= length_ * sym;
    if (length_ < coder::kMinLength) renormalize();
    return (sym << shift) | lower;
}

// ---- the encoder's, inline as well ---------------------------------------------

QZ_LAZ_INLINE void ArithmeticEncoder::encodeBit(BitModel& m, std::uint32_t bit) {
    const std::uint32_t x = m.bit_0_prob_ * (length_ >> coder::kBitLengthShift);
    if (bit == 0) {
        length_ = x;
        ++m.bit_0_count_;
    } else {
        addToBase(x);
        length_ -= x;
    }
    if (length_ < coder::kMinLength) renormalize();
    if (--m.bits_until_update_ == 0) [[unlikely]]
        m.update();
}

QZ_LAZ_INLINE void ArithmeticEncoder::encodeSymbol(SymbolModel& m, std::uint32_t sym) {
    const std::uint32_t unit = length_ >> coder::kSymbolLengthShift;
    const std::uint32_t x = m.distribution_[sym] * unit;
    addToBase(x);
    length_ = sym == m.last_symbol_ ? length_ - x : m.distribution_[sym + 1] * unit - x;
    if (length_ < coder::kMinLength) renormalize();
    ++m.symbol_count_[sym];
    if (--m.symbols_until_update_ == 0) [[unlikely]]
        m.update(false);
}

QZ_LAZ_INLINE void ArithmeticEncoder::writeBits(std::uint32_t bits, std::uint32_t sym) {
    if (bits > 19) [[unlikely]] {
        writeShort(sym & 0xFFFFu);
        sym >>= 16;
        bits -= 16;
    }
    addToBase(sym * (length_ >>= bits));
    if (length_ < coder::kMinLength) renormalize();
}

QZ_LAZ_INLINE void ArithmeticEncoder::writeShort(std::uint32_t sym) {
    addToBase(sym * (length_ >>= 16));
    if (length_ < coder::kMinLength) renormalize();
}

}  // namespace quillet::io::laz
