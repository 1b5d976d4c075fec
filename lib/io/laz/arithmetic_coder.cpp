/*
 * Holds the slower parts of an adaptive arithmetic coder: setting up and updating the models,
 * starting the decoder, finishing the encoder's stream and laying out the integer coder. The
 * models turn symbol counts into interval bounds and set how long to wait until the next update.
 * Encoder and decoder must reset and update their models at the same symbols, because the bounds
 * are not in the stream; any change to the integer arithmetic here makes existing streams
 * unreadable.
 */
#include "io/laz/arithmetic_coder.h"

namespace quillet::io::laz {

using namespace coder;

// ---- models ----------------------------------------------------------------

BitModel::BitModel() { reset(); }

// One zero among two bits gives probability one half, the same value update would compute from
// these counts.
void BitModel::reset() {
    bit_0_count_ = 1;
    bit_count_ = 2;
    bit_0_prob_ = 1u << (kBitLengthShift - 1);
    update_cycle_ = bits_until_update_ = 4;
}

void BitModel::update() {
    if ((bit_count_ += update_cycle_) > kBitMaxCount) {
        // Halving rounds up, so the count of zeros never reaches 0; the next step keeps it below
        // the total, so a one stays possible too.
        bit_count_ = (bit_count_ + 1) >> 1;
        bit_0_count_ = (bit_0_count_ + 1) >> 1;
        if (bit_0_count_ == bit_count_) ++bit_count_;
    }
    const std::uint32_t scale = 0x80000000u / bit_count_;
    bit_0_prob_ = (bit_0_count_ * scale) >> (31 - kBitLengthShift);
    // The wait grows by about a quarter each time (4, 5, 6, 7, 8, 10 and so on) up to 64: quick
    // learning first, less work later.
    update_cycle_ = (5 * update_cycle_) >> 2;
    if (update_cycle_ > 64) update_cycle_ = 64;
    bits_until_update_ = update_cycle_;
}

SymbolModel::SymbolModel(std::uint32_t symbols) : symbols_(symbols) {
    last_symbol_ = symbols_ - 1;
    // Four parts of the interval per symbol (at least 64, at most 4096 parts):
    // the part that the value falls in mostly holds one symbol only, and the
    // decoder's search within it is rare. The table holds the first symbol
    // of each part, and past the last part the last symbol, far enough for
    // any value below the length (see decodeSymbol).
    std::uint32_t table_bits = 6;
    while ((1u << (table_bits - 2)) < symbols_ && table_bits < 12) ++table_bits;
    // 10 symbols get 64 parts, 100 symbols get 512 and 256 symbols get 1024.
    table_size_ = 1u << table_bits;
    table_shift_ = kSymbolLengthShift - table_bits;
    decoder_table_.assign(table_size_ + kTableBeyond + 1, 0);
    // One more interval start past the last symbol lets the decoder read the
    // end of the interval before it knows whether the symbol was the last.
    distribution_.assign(symbols_ + 1, 0);
    symbol_count_.assign(symbols_, 0);
    reset();
}

void SymbolModel::reset() {
    total_count_ = 0;
    // update adds the cycle to the total, so this makes the total equal the sum of the counts of
    // one set below. The real cycle is set after the call, which changes it: 131 for 256 symbols.
    update_cycle_ = symbols_;
    for (auto& c : symbol_count_) c = 1;
    update(true);
    symbols_until_update_ = update_cycle_ = (symbols_ + 6) >> 1;
}

// Expects the counts to have grown by update_cycle_ since the last call. With table false the
// decoder's lookup table is left as it was.
void SymbolModel::update(bool table) {
    if ((total_count_ += update_cycle_) > kSymbolMaxCount) {
        total_count_ = 0;
        // Rounding up keeps each count at least 1, so every symbol can still be coded.
        for (std::uint32_t n = 0; n < symbols_; ++n)
            total_count_ += (symbol_count_[n] = (symbol_count_[n] + 1) >> 1);
    }
    std::uint32_t sum = 0, s = 0;
    const std::uint32_t scale = 0x80000000u / total_count_;
    if (!table) {
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbol_count_[k];
        }
    } else {
        for (std::uint32_t k = 0; k < symbols_; ++k) {
            distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbol_count_[k];
            // Parts up to the one where symbol k starts get k - 1, so an entry may be too early
            // but not too late. With four equal symbols and 64 parts, symbol 1 starts in part 16
            // and entries 1 to 16 hold 0. Symbol 0 starts at 0 and fills nothing, so k - 1 does
            // not wrap.
            const std::uint32_t w = distribution_[k] >> table_shift_;
            while (s < w) decoder_table_[++s] = k - 1;
        }
        decoder_table_[0] = 0;
        while (s < table_size_ + kTableBeyond) decoder_table_[++s] = symbols_ - 1;
    }
    update_cycle_ = (5 * update_cycle_) >> 2;
    const std::uint32_t max_cycle = (symbols_ + 6) << 3;
    if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
    symbols_until_update_ = update_cycle_;
}

// ---- decoder ---------------------------------------------------------------

void ArithmeticDecoder::start(const unsigned char* data, std::size_t size) {
    // Only pointers are kept: the data must stay in place while decoding.
    begin_ = at_ = data;
    end_ = data + size;
    overrun_ = 0;
    length_ = kMaxLength;
    value_ = 0;
    // The first byte becomes the highest: 1, 2, 3, 4 give 0x01020304.
    for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | nextByte();
}

// ---- encoder -------------------------------------------------------------------

void ArithmeticEncoder::propagateCarry(std::vector<unsigned char>& out, std::size_t start) {
    // Adds one to the bytes already put out, as in a long number: 12 FF FF becomes 13 00 00. Bytes
    // before start belong to something else and are not touched.
    for (std::size_t i = out.size(); i-- > start;) {
        if (out[i] == 0xFF) {
            out[i] = 0;
        } else {
            ++out[i];
            return;
        }
    }
}

void ArithmeticEncoder::done() {
    bool another_byte = true;
    // Settles on a value inside the last interval. The second case leaves a length 256 times
    // smaller, so renormalize puts out one byte more and one zero less is needed at the end.
    if (length_ > 2 * kMinLength) {
        addToBase(kMinLength);
        length_ = kMinLength >> 1;
    } else {
        addToBase(kMinLength >> 1);
        length_ = kMinLength >> 9;
        another_byte = false;
    }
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
    // Finds the bits that hold range values: 100 needs 7, with corrections from -50 to 49. The
    // loop counts 9 for 256, and the step after it brings a power of two back down to 8.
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
        // 2^32 does not fit into 32 bits; zero stands for the full range.
        corr_range_ = 0;
        corr_min_ = INT32_MIN;
        corr_max_ = INT32_MAX;
    }
    m_bits_.reserve(contexts_);
    // One model per context, with a symbol for each bit count from 0 to corr_bits_.
    for (std::uint32_t i = 0; i < contexts_; ++i) m_bits_.emplace_back(corr_bits_ + 1);
    corrector_.reserve(corr_bits_);
    // The model for i bits is at index i - 1. Its size is capped: with bits_high_ 8, 12 bits get
    // 256 symbols, not 4096.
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
