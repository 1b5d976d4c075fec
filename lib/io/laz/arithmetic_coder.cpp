#include "io/laz/arithmetic_coder.h"

namespace quillet::io::laz {

using namespace coder;

// ---- models ----------------------------------------------------------------

BitModel::BitModel() { reset(); }

void BitModel::reset() {
    bit_0_count_ = 1;
    bit_count_ = 2;
    bit_0_prob_ = 1u << (kBitLengthShift - 1);
    update_cycle_ = bits_until_update_ = 4;
}

void BitModel::update() {
    if ((bit_count_ += update_cycle_) > kBitMaxCount) {
        bit_count_ = (bit_count_ + 1) >> 1;
        bit_0_count_ = (bit_0_count_ + 1) >> 1;
        if (bit_0_count_ == bit_count_) ++bit_count_;
    }
    const std::uint32_t scale = 0x80000000u / bit_count_;
    bit_0_prob_ = (bit_0_count_ * scale) >> (31 - kBitLengthShift);
    update_cycle_ = (5 * update_cycle_) >> 2;
    if (update_cycle_ > 64) update_cycle_ = 64;
    bits_until_update_ = update_cycle_;
}

SymbolModel::SymbolModel(std::uint32_t symbols) : symbols_(symbols) {
    last_symbol_ = symbols_ - 1;
    if (symbols_ > 16) {
        std::uint32_t table_bits = 3;
        while (symbols_ > (1u << (table_bits + 2))) ++table_bits;
        table_size_ = 1u << table_bits;
        table_shift_ = kSymbolLengthShift - table_bits;
        decoder_table_.assign(table_size_ + 2, 0);
    } else {
        table_size_ = table_shift_ = 0;
    }
    distribution_.assign(symbols_, 0);
    symbol_count_.assign(symbols_, 0);
    reset();
}

void SymbolModel::reset() {
    total_count_ = 0;
    update_cycle_ = symbols_;
    for (auto& c : symbol_count_) c = 1;
    update();
    symbols_until_update_ = update_cycle_ = (symbols_ + 6) >> 1;
}

void SymbolModel::update() {
    if ((total_count_ += update_cycle_) > kSymbolMaxCount) {
        total_count_ = 0;
        for (std::uint32_t n = 0; n < symbols_; ++n)
            total_count_ += (symbol_count_[n] = (symbol_count_[n] + 1) >> 1);
    }
    std::uint32_t sum = 0, s = 0;
    const std::uint32_t scale = 0x80000000u / total_count_;
    if (table_size_ == 0) {
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbol_count_[k];
        }
    } else {
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbol_count_[k];
            const std::uint32_t w = distribution_[k] >> table_shift_;
            while (s < w) decoder_table_[++s] = k - 1;
        }
        decoder_table_[0] = 0;
        while (s <= table_size_) decoder_table_[++s] = symbols_ - 1;
    }
    update_cycle_ = (5 * update_cycle_) >> 2;
    const std::uint32_t max_cycle = (symbols_ + 6) << 3;
    if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
    symbols_until_update_ = update_cycle_;
}

// ---- decoder ---------------------------------------------------------------

void ArithmeticDecoder::start(const unsigned char* data, std::size_t size) {
    begin_ = at_ = data;
    end_ = data + size;
    overrun_ = 0;
    length_ = kMaxLength;
    value_ = 0;
    for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | nextByte();
}

// ---- encoder -------------------------------------------------------------------

ArithmeticEncoder::ArithmeticEncoder(std::vector<unsigned char>& out) : out_(out), start_(out.size()) {}

void ArithmeticEncoder::propagateCarry() {
    for (std::size_t i = out_.size(); i-- > start_;) {
        if (out_[i] == 0xFF) {
            out_[i] = 0;
        } else {
            ++out_[i];
            return;
        }
    }
}

void ArithmeticEncoder::renormalize() {
    do {
        out_.push_back(static_cast<unsigned char>(base_ >> 24));
        base_ <<= 8;
    } while ((length_ <<= 8) < kMinLength);
}

void ArithmeticEncoder::encodeBit(BitModel& m, std::uint32_t bit) {
    const std::uint32_t x = m.bit_0_prob_ * (length_ >> kBitLengthShift);
    if (bit == 0) {
        length_ = x;
        ++m.bit_0_count_;
    } else {
        const std::uint32_t init_base = base_;
        base_ += x;
        length_ -= x;
        if (init_base > base_) propagateCarry();
    }
    if (length_ < kMinLength) renormalize();
    if (--m.bits_until_update_ == 0) m.update();
}

void ArithmeticEncoder::encodeSymbol(SymbolModel& m, std::uint32_t sym) {
    const std::uint32_t init_base = base_;
    if (sym == m.last_symbol_) {
        const std::uint32_t x = m.distribution_[sym] * (length_ >> kSymbolLengthShift);
        base_ += x;
        length_ -= x;
    } else {
        length_ >>= kSymbolLengthShift;
        const std::uint32_t x = m.distribution_[sym] * length_;
        base_ += x;
        length_ = m.distribution_[sym + 1] * length_ - x;
    }
    if (init_base > base_) propagateCarry();
    if (length_ < kMinLength) renormalize();
    ++m.symbol_count_[sym];
    if (--m.symbols_until_update_ == 0) m.update();
}

void ArithmeticEncoder::writeBits(std::uint32_t bits, std::uint32_t sym) {
    if (bits > 19) {
        writeShort(sym & 0xFFFFu);
        sym >>= 16;
        bits -= 16;
    }
    const std::uint32_t init_base = base_;
    base_ += sym * (length_ >>= bits);
    if (init_base > base_) propagateCarry();
    if (length_ < kMinLength) renormalize();
}

void ArithmeticEncoder::writeShort(std::uint32_t sym) {
    const std::uint32_t init_base = base_;
    base_ += sym * (length_ >>= 16);
    if (init_base > base_) propagateCarry();
    if (length_ < kMinLength) renormalize();
}

void ArithmeticEncoder::writeInt(std::uint32_t sym) {
    writeShort(sym & 0xFFFFu);
    writeShort(sym >> 16);
}

void ArithmeticEncoder::done() {
    const std::uint32_t init_base = base_;
    bool another_byte = true;
    if (length_ > 2 * kMinLength) {
        base_ += kMinLength;
        length_ = kMinLength >> 1;
    } else {
        base_ += kMinLength >> 1;
        length_ = kMinLength >> 9;
        another_byte = false;
    }
    if (init_base > base_) propagateCarry();
    renormalize();
    // The decoder holds four bytes ahead: these keep it inside the stream.
    out_.push_back(0);
    out_.push_back(0);
    if (another_byte) out_.push_back(0);
}

// ---- integer coder ------------------------------------------------------------
// ----------------------------------------------------

IntegerCoder::IntegerCoder(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high,
                           std::uint32_t range)
    : contexts_(contexts), bits_high_(bits_high) {
    if (range != 0) {
        corr_bits_ = 0;
        corr_range_ = range;
        while (range != 0) {
            range >>= 1;
            ++corr_bits_;
        }
        if (corr_range_ == (1u << (corr_bits_ - 1))) --corr_bits_;
        corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
        corr_max_ = corr_min_ + static_cast<std::int32_t>(corr_range_ - 1);
    } else if (bits != 0 && bits < 32) {
        corr_bits_ = bits;
        corr_range_ = 1u << bits;
        corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
        corr_max_ = corr_min_ + static_cast<std::int32_t>(corr_range_ - 1);
    } else {
        corr_bits_ = 32;
        corr_range_ = 0;
        corr_min_ = INT32_MIN;
        corr_max_ = INT32_MAX;
    }
    m_bits_.reserve(contexts_);
    for (std::uint32_t i = 0; i < contexts_; ++i) m_bits_.emplace_back(corr_bits_ + 1);
    corrector_.reserve(corr_bits_);
    for (std::uint32_t i = 1; i <= corr_bits_; ++i)
        corrector_.emplace_back(i <= bits_high_ ? 1u << i : 1u << bits_high_);
}

void IntegerCoder::reset() {
    k_ = 0;
    for (auto& m : m_bits_) m.reset();
    corrector0_.reset();
    for (auto& m : corrector_) m.reset();
}

}  // namespace quillet::io::laz

namespace quillet::io::laz {

void IntegerCoder::writeCorrector(ArithmeticEncoder& enc, std::int32_t c, SymbolModel& bits) {
    // k: the bits of |c| (of c - 1 for positive c), so that class k holds
    // -(2^k - 1) .. -2^(k-1) and 2^(k-1) + 1 .. 2^k.
    std::uint32_t c1 = c <= 0 ? static_cast<std::uint32_t>(0) - static_cast<std::uint32_t>(c)
                              : static_cast<std::uint32_t>(c) - 1;
    k_ = 0;
    while (c1 != 0) {
        c1 >>= 1;
        ++k_;
    }
    enc.encodeSymbol(bits, k_);
    if (k_ == 0) {
        enc.encodeBit(corrector0_, static_cast<std::uint32_t>(c));
        return;
    }
    if (k_ >= 32) return;
    std::uint32_t u =
        c < 0 ? static_cast<std::uint32_t>(c) + ((1u << k_) - 1) : static_cast<std::uint32_t>(c) - 1;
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

void IntegerCoder::compress(ArithmeticEncoder& enc, std::int32_t prediction, std::int32_t real,
                            std::uint32_t context) {
    std::int32_t corr =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(prediction));
    if (corr_range_ != 0) {
        if (corr < corr_min_) {
            corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) + corr_range_);
        } else if (corr > corr_max_) {
            corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) - corr_range_);
        }
    }
    writeCorrector(enc, corr, m_bits_[context]);
}

}  // namespace quillet::io::laz
