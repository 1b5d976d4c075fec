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
    void update();
    std::uint32_t symbols_, last_symbol_;
    std::uint32_t total_count_, update_cycle_, symbols_until_update_;
    std::uint32_t table_size_, table_shift_;
    std::vector<std::uint32_t> distribution_, symbol_count_, decoder_table_;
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
    std::uint32_t readInt();
    std::uint64_t readInt64();

    // Bytes asked for beyond the end of the stream.
    std::size_t overrun() const { return overrun_; }
    // Bytes taken from the stream so far (the overrun not included).
    std::size_t consumed() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    unsigned char nextByte() {
        if (at_ < end_) return *at_++;
        ++overrun_;
        return 0;
    }
    void renormalize();

    const unsigned char* begin_ = nullptr;
    const unsigned char* at_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::size_t overrun_ = 0;
    std::uint32_t value_ = 0, length_ = 0;
};

class ArithmeticEncoder {
public:
    // Appends to `out` (not owned), which must outlive the encoder's use.
    explicit ArithmeticEncoder(std::vector<unsigned char>& out);
    void encodeBit(BitModel& m, std::uint32_t bit);
    void encodeSymbol(SymbolModel& m, std::uint32_t sym);
    void writeBits(std::uint32_t bits, std::uint32_t sym);
    void writeShort(std::uint32_t sym);
    void writeInt(std::uint32_t sym);
    // Ends the stream with the bytes a decoder reads past its last symbol.
    void done();

private:
    void propagateCarry();
    void renormalize();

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
    std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t prediction, std::uint32_t context = 0);
    void compress(ArithmeticEncoder& enc, std::int32_t prediction, std::int32_t real,
                  std::uint32_t context = 0);
    // The corrector class of the last decompressed value.
    std::uint32_t k() const { return k_; }

private:
    std::int32_t readCorrector(ArithmeticDecoder& dec, SymbolModel& bits);
    void writeCorrector(ArithmeticEncoder& enc, std::int32_t c, SymbolModel& bits);

    std::uint32_t contexts_, bits_high_, corr_bits_, corr_range_;
    std::int32_t corr_min_, corr_max_;
    std::uint32_t k_ = 0;
    std::vector<SymbolModel> m_bits_;
    BitModel corrector0_;
    std::vector<SymbolModel> corrector_;  // index k - 1 for k = 1 .. corr_bits
};

}  // namespace quillet::io::laz
