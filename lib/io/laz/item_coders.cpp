#include "io/laz/item_coders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

namespace quillet::io::laz {

using format::load;
using format::store;

namespace {

// ---- shared helpers ----------------------------------------------------------

inline std::uint8_t fold8(std::int32_t n) {
    // One turn of 256 is enough for the sums and differences of two bytes, which lie between -255
    // and 510: 260 folds to 4 and -240 to 16.
    return static_cast<std::uint8_t>(n < 0 ? n + 256 : (n > 255 ? n - 256 : n));
}
// Keeps a predicted colour byte inside its range instead of wrapping it: 260 becomes 255, where
// fold8 would give 4.
inline std::int32_t clamp8(std::int32_t n) { return n < 0 ? 0 : (n > 255 ? 255 : n); }
// Classes 6 and 7 both give 6. The freed lowest bit of a context then tells single returns from
// others.
inline std::uint32_t evenBits(std::uint32_t n) { return n & 0xFFFFFFFEu; }
// Coordinates and their differences wrap modulo 2^32 in the coded stream. The detour through
// unsigned gives that result, while signed overflow would be undefined.
inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Models made on first use, one per value of the byte that selects them.
class LazyModels {
public:
    // The constructor makes empty slots only. A set of 256 selectors with 256 symbols each would
    // be costly to build and reset when a chunk meets just a few selector values.
    LazyModels(std::size_t count, std::uint32_t symbols) : models_(count), symbols_(symbols) {}
    // i must be below the count given to the constructor. The model lives on the heap and its slot
    // does not move, so the reference holds until reset().
    SymbolModel& at(std::size_t i) {
        if (!models_[i]) models_[i] = std::make_unique<SymbolModel>(symbols_);
        return *models_[i];
    }
    void reset() {
        // This resets the pointer and not the model: the model is destroyed, and at() makes a
        // fresh one on the next use, which equals a model that was reset.
        for (auto& m : models_) m.reset();
    }

private:
    std::vector<std::unique_ptr<SymbolModel>> models_;
    std::uint32_t symbols_;
};

// The median of the last five values, kept sorted as they come.
class Median5 {
public:
    // high_ tells which end of the sorted row gives way next: the largest value while it is true,
    // the smallest while it is false. Encoder and decoder must start with the same setting to get
    // the same medians.
    void reset() {
        v_.fill(0);
        high_ = true;
    }
    std::int32_t get() const { return v_[2]; }
    // The value that leaves is an end of the row, not the oldest one. While high_ is true the
    // largest goes, until a value enters the upper half; then the smallest goes, until one enters
    // the lower half. From five zeros, adding 5, 7 and 6 gives 0 0 0 0 5, then 0 0 0 5 7, then 0 0
    // 5 6 7, so the median is 5.
    void add(std::int32_t v) {
        if (high_) {
            // The new value belongs below the median, so the two upper values move up, the largest
            // drops out, and the value is sorted into the lower three places.
            if (v < v_[2]) {
                v_[4] = v_[3];
                v_[3] = v_[2];
                if (v < v_[0]) {
                    v_[2] = v_[1];
                    v_[1] = v_[0];
                    v_[0] = v;
                } else if (v < v_[1]) {
                    v_[2] = v_[1];
                    v_[1] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v < v_[3]) {
                    v_[4] = v_[3];
                    v_[3] = v;
                } else {
                    v_[4] = v;
                }
                high_ = false;
            }
        } else {
            // The mirror image: the two lower values move down, the smallest drops out, and the
            // value is sorted into the upper three places.
            if (v_[2] < v) {
                v_[0] = v_[1];
                v_[1] = v_[2];
                if (v_[4] < v) {
                    v_[2] = v_[3];
                    v_[3] = v_[4];
                    v_[4] = v;
                } else if (v_[3] < v) {
                    v_[2] = v_[3];
                    v_[3] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v_[1] < v) {
                    v_[0] = v_[1];
                    v_[1] = v;
                } else {
                    v_[0] = v;
                }
                high_ = true;
            }
        }
    }

private:
    std::array<std::int32_t, 5> v_{};
    bool high_ = true;
};

// Contexts by number of returns (row) and return number (column) of the
// 20-byte core, completed for files that number their returns oddly.
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},    {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},    {11, 6, 7, 8, 9, 13, 13, 12},   {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};
inline std::uint32_t returnLevel(std::uint32_t n, std::uint32_t r, std::uint32_t cap) {
    // The distance between the two numbers, in either order: return 1 of 3 gives 2. With a cap of
    // 7 the result fits the eight-entry height tables.
    const std::uint32_t d = n > r ? n - r : r - n;
    return std::min(d, cap);
}

// The 20-byte core in memory.
struct Core10 {
    std::int32_t x, y, z;
    std::uint16_t intensity;
    std::uint8_t bits, classification, scan_angle, user_data;
    std::uint16_t point_source;

    // The fields sit at fixed offsets, and byte 14 stays packed because it is coded as one symbol.
    // The calls are qualified since the member name would hide the free function.
    void load(const unsigned char* b) {
        x = format::load<std::int32_t>(b);
        y = format::load<std::int32_t>(b + 4);
        z = format::load<std::int32_t>(b + 8);
        intensity = format::load<std::uint16_t>(b + 12);
        bits = b[14];
        classification = b[15];
        scan_angle = b[16];
        user_data = b[17];
        point_source = format::load<std::uint16_t>(b + 18);
    }
    void store(unsigned char* b) const {
        format::store(b, x);
        format::store(b + 4, y);
        format::store(b + 8, z);
        format::store(b + 12, intensity);
        b[14] = bits;
        b[15] = classification;
        b[16] = scan_angle;
        b[17] = user_data;
        format::store(b + 18, point_source);
    }
    // Byte 14 holds the return number in bits 0 to 2, the number of returns in bits 3 to 5 and the
    // scan direction in bit 6. The value 0x51 reads as return 1 of 2 with direction 1.
    std::uint32_t returnNumber() const { return bits & 7u; }
    std::uint32_t numberOfReturns() const { return (bits >> 3) & 7u; }
    std::uint32_t scanDirection() const { return (bits >> 6) & 1u; }
};

// ---- 20-byte core, version 1 ---------------------------------------------------

class Point10v1 final : public PointwiseItem {
public:
    // The 20 contexts of y and z are corrector classes, capped at 19. The 64 symbols of m_changed_
    // are the combinations of six change flags.
    Point10v1()
        : ic_dx_(32),
          ic_dy_(32, 20),
          ic_z_(32, 20),
          ic_intensity_(16),
          ic_scan_angle_(8, 2),
          ic_point_source_(16),
          m_changed_(64),
          m_bits_(256, 256),
          m_class_(256, 256),
          m_user_(256, 256) {}

    // Takes over the raw point as the first prediction and clears the difference rings and the
    // models, so that nothing learned before reaches the new run of points.
    void init(const unsigned char* raw) override {
        last_.load(raw);
        dx_.fill(0);
        dy_.fill(0);
        incr_ = 0;
        ic_dx_.reset();
        ic_dy_.reset();
        ic_z_.reset();
        ic_intensity_.reset();
        ic_scan_angle_.reset();
        ic_point_source_.reset();
        m_changed_.reset();
        m_bits_.reset();
        m_class_.reset();
        m_user_.reset();
    }

    // x and y are predicted by the median of their last three differences, z by the last z itself.
    // The calls on dec follow the order of the stream, so moving one of them spoils all that comes
    // after it.
    void read(ArithmeticDecoder& dec, unsigned char* out) override {
        const std::int32_t mx = median3(dx_);
        const std::int32_t my = median3(dy_);
        const std::int32_t x_diff = ic_dx_.decompress(dec, mx);
        last_.x = wrapAdd(last_.x, x_diff);
        // The class of the x corrector tells how far the prediction was off. A poor guess in x
        // suggests one in y, so the class selects the y context.
        std::uint32_t k_bits = ic_dx_.k();
        const std::int32_t y_diff = ic_dy_.decompress(dec, my, k_bits < 19 ? k_bits : 19);
        last_.y = wrapAdd(last_.y, y_diff);
        // z takes the mean of both classes: 6 for x and 9 for y give context 7.
        k_bits = (k_bits + ic_dy_.k()) / 2;
        last_.z = ic_z_.decompress(dec, last_.z, k_bits < 19 ? k_bits : 19);

        const std::uint32_t changed = dec.decodeSymbol(m_changed_);
        // Each flag announces one field that differs from the last point; a field without its flag
        // keeps the old value in last_. Byte fields use the model chosen by their previous value.
        if (changed != 0) {
            if (changed & 32)
                last_.intensity = static_cast<std::uint16_t>(ic_intensity_.decompress(dec, last_.intensity));
            if (changed & 16)
                last_.bits = static_cast<std::uint8_t>(dec.decodeSymbol(m_bits_.at(last_.bits)));
            if (changed & 8)
                last_.classification =
                    static_cast<std::uint8_t>(dec.decodeSymbol(m_class_.at(last_.classification)));
            if (changed & 4)
                last_.scan_angle = static_cast<std::uint8_t>(
                    ic_scan_angle_.decompress(dec, last_.scan_angle, k_bits < 3 ? 1 : 0));
            if (changed & 2)
                last_.user_data = static_cast<std::uint8_t>(dec.decodeSymbol(m_user_.at(last_.user_data)));
            if (changed & 1)
                last_.point_source =
                    static_cast<std::uint16_t>(ic_point_source_.decompress(dec, last_.point_source));
        }
        // The rings take the new differences after decoding, in step for both axes; incr_ runs 0,
        // 1, 2 and back to 0.
        dx_[incr_] = x_diff;
        dy_[incr_] = y_diff;
        if (++incr_ > 2) incr_ = 0;
        last_.store(out);
    }

private:
    // Finds the middle value in at most three comparisons: for 5, 9 and 7 the first holds, the
    // second fails and the third returns 7.
    static std::int32_t median3(const std::array<std::int32_t, 3>& d) {
        if (d[0] < d[1]) {
            if (d[1] < d[2]) return d[1];
            if (d[0] < d[2]) return d[2];
            return d[0];
        }
        if (d[0] < d[2]) return d[0];
        if (d[1] < d[2]) return d[2];
        return d[1];
    }

    Core10 last_{};
    std::array<std::int32_t, 3> dx_{}, dy_{};
    int incr_ = 0;
    IntegerCoder ic_dx_, ic_dy_, ic_z_, ic_intensity_, ic_scan_angle_, ic_point_source_;
    SymbolModel m_changed_;
    LazyModels m_bits_, m_class_, m_user_;
};

// ---- 20-byte core, version 2 ---------------------------------------------------

// What the decoder and the encoder of the core keep between points.
struct Point10v2State {
    // Decoder and encoder hold the same structure and have to change it in the same order, for
    // each context and prediction comes from here. The arrays of 16 are indexed by the kReturnMap
    // value, last_height by the distance from returnLevel().
    Core10 last{};
    std::array<Median5, 16> dx_median{}, dy_median{};
    std::array<std::uint16_t, 16> last_intensity{};
    std::array<std::int32_t, 8> last_height{};
    SymbolModel m_changed{64};
    IntegerCoder ic_intensity{16, 4};
    SymbolModel m_scan_angle[2] = {SymbolModel(256), SymbolModel(256)};
    IntegerCoder ic_point_source{16};
    LazyModels m_bits{256, 256}, m_class{256, 256}, m_user{256, 256};
    IntegerCoder ic_dx{32, 2}, ic_dy{32, 22}, ic_z{32, 20};

    // The intensity and height tables start at zero and not at the first point's values, so the
    // second point is predicted from zero there.
    void init(const unsigned char* raw) {
        for (auto& m : dx_median) m.reset();
        for (auto& m : dy_median) m.reset();
        last_intensity.fill(0);
        last_height.fill(0);
        m_changed.reset();
        ic_intensity.reset();
        m_scan_angle[0].reset();
        m_scan_angle[1].reset();
        ic_point_source.reset();
        m_bits.reset();
        m_class.reset();
        m_user.reset();
        ic_dx.reset();
        ic_dy.reset();
        ic_z.reset();
        last.load(raw);
    }
    // Contexts of the coordinates from the number of returns.
    static std::uint32_t yContext(std::uint32_t n, std::uint32_t k) {
        // Pairs of classes share a context and the lowest bit marks single returns: class 7 gives
        // 7 for a single return and 6 otherwise. Classes from 20 up give 20 or 21, which fills the
        // 22 contexts of ic_dy.
        return (n == 1 ? 1 : 0) + (k < 20 ? evenBits(k) : 20);
    }
    static std::uint32_t zContext(std::uint32_t n, std::uint32_t k) {
        // The same scheme with a limit of 18, so the highest context is 19 and fits the 20 of
        // ic_z.
        return (n == 1 ? 1 : 0) + (k < 18 ? evenBits(k) : 18);
    }
};

class Point10v2 final : public PointwiseItem {
public:
    static constexpr std::size_t kBytes = 20;
    void init(const unsigned char* raw) override {
        s_.init(raw);
        // Has no effect on the output, as read() sets the intensity from last_intensity in both
        // branches.
        s_.last.intensity = 0;
    }

    QZ_LAZ_INLINE void read(ArithmeticDecoder& dec, unsigned char* out) override {
        Core10& last = s_.last;
        // One symbol carries six flags: 32 the return and flag byte, 16 intensity, 8
        // classification, 4 scan angle, 2 user data and 1 point source. The coordinates have no
        // flag and follow for every point.
        const std::uint32_t changed = dec.decodeSymbol(s_.m_changed);
        // The return byte must be decoded first: the numbers in it choose the contexts and
        // histories of intensity and coordinates below.
        if (changed & 32) last.bits = static_cast<std::uint8_t>(dec.decodeSymbol(s_.m_bits.at(last.bits)));
        const std::uint32_t r = last.returnNumber();
        const std::uint32_t n = last.numberOfReturns();
        const std::uint32_t m = kReturnMap[n][r];
        const std::uint32_t l = returnLevel(n, r, 7);
        // The prediction is the last intensity seen with the same return class m, not that of the
        // point before. Without the flag this stored value is the point's intensity.
        if (changed & 16) {
            last.intensity = static_cast<std::uint16_t>(
                s_.ic_intensity.decompress(dec, s_.last_intensity[m], m < 3 ? m : 3));
            s_.last_intensity[m] = last.intensity;
        } else {
            last.intensity = s_.last_intensity[m];
        }
        if (changed & 8)
            last.classification =
                static_cast<std::uint8_t>(dec.decodeSymbol(s_.m_class.at(last.classification)));
        if (changed & 4) {
            // The symbol is the change of the angle modulo 256, from a model of its own for each
            // scan direction. An angle byte of 250 and a symbol of 16 give 266, folded to 10.
            const auto v = static_cast<std::int32_t>(dec.decodeSymbol(s_.m_scan_angle[last.scanDirection()]));
            last.scan_angle = fold8(v + last.scan_angle);
        }
        if (changed & 2)
            last.user_data = static_cast<std::uint8_t>(dec.decodeSymbol(s_.m_user.at(last.user_data)));
        if (changed & 1)
            last.point_source =
                static_cast<std::uint16_t>(s_.ic_point_source.decompress(dec, last.point_source));

        // The difference is predicted by the median of earlier ones with the same m. The median
        // learns the true difference only after it was used, as in the encoder.
        std::int32_t diff = s_.ic_dx.decompress(dec, s_.dx_median[m].get(), n == 1 ? 1 : 0);
        last.x = wrapAdd(last.x, diff);
        s_.dx_median[m].add(diff);
        // Needs the class that ic_dx has just set, so x has to be decoded before y, and both
        // before z.
        diff = s_.ic_dy.decompress(dec, s_.dy_median[m].get(), Point10v2State::yContext(n, s_.ic_dx.k()));
        last.y = wrapAdd(last.y, diff);
        s_.dy_median[m].add(diff);
        // The height is predicted from the last point with the same distance between return number
        // and number of returns, since neighbouring first returns are closer in height than the
        // returns of one pulse.
        last.z = s_.ic_z.decompress(dec, s_.last_height[l],
                                    Point10v2State::zContext(n, (s_.ic_dx.k() + s_.ic_dy.k()) / 2));
        s_.last_height[l] = last.z;
        last.store(out);
    }

private:
    Point10v2State s_;
};

class Point10v2Encoder {
public:
    static constexpr std::size_t kBytes = 20;
    void init(const unsigned char* raw) { s_.init(raw); }

    // The mirror of Point10v2::read: the same contexts, symbols and state changes in the same
    // order. A change on one side has to be made on the other too.
    QZ_LAZ_INLINE void write(ArithmeticEncoder& enc, const unsigned char* item) {
        Core10 cur{};
        cur.load(item);
        Core10& last = s_.last;
        const std::uint32_t r = cur.returnNumber();
        const std::uint32_t n = cur.numberOfReturns();
        const std::uint32_t m = kReturnMap[n][r];
        const std::uint32_t l = returnLevel(n, r, 7);
        // The intensity is compared with the history of its return class and not with the last
        // point, because that is the value the decoder falls back to without the flag.
        const std::uint32_t changed =
            ((last.bits != cur.bits) ? 32u : 0u) | ((s_.last_intensity[m] != cur.intensity) ? 16u : 0u) |
            ((last.classification != cur.classification) ? 8u : 0u) |
            ((last.scan_angle != cur.scan_angle) ? 4u : 0u) | ((last.user_data != cur.user_data) ? 2u : 0u) |
            ((last.point_source != cur.point_source) ? 1u : 0u);
        enc.encodeSymbol(s_.m_changed, changed);
        if (changed & 32) enc.encodeSymbol(s_.m_bits.at(last.bits), cur.bits);
        if (changed & 16) {
            s_.ic_intensity.compress(enc, s_.last_intensity[m], cur.intensity, m < 3 ? m : 3);
            s_.last_intensity[m] = cur.intensity;
        }
        if (changed & 8) enc.encodeSymbol(s_.m_class.at(last.classification), cur.classification);
        // The model goes by the new point's scan direction, which the decoder knows by now from
        // the byte coded under flag 32. An angle step from 250 to 10 is -240 and is coded as 16.
        if (changed & 4)
            enc.encodeSymbol(s_.m_scan_angle[cur.scanDirection()],
                             fold8(static_cast<std::int32_t>(cur.scan_angle) - last.scan_angle));
        if (changed & 2) enc.encodeSymbol(s_.m_user.at(last.user_data), cur.user_data);
        if (changed & 1) s_.ic_point_source.compress(enc, last.point_source, cur.point_source);

        std::int32_t diff = wrapSub(cur.x, last.x);
        s_.ic_dx.compress(enc, s_.dx_median[m].get(), diff, n == 1 ? 1 : 0);
        s_.dx_median[m].add(diff);
        diff = wrapSub(cur.y, last.y);
        s_.ic_dy.compress(enc, s_.dy_median[m].get(), diff, Point10v2State::yContext(n, s_.ic_dx.k()));
        s_.dy_median[m].add(diff);
        s_.ic_z.compress(enc, s_.last_height[l], cur.z,
                         Point10v2State::zContext(n, (s_.ic_dx.k() + s_.ic_dy.k()) / 2));
        s_.last_height[l] = cur.z;
        // Replaced at the end because the fields above are coded against the old point.
        last = cur;
    }

private:
    Point10v2State s_;
};

// ---- GPS time ------------------------------------------------------------------

class GpsTime11v1 final : public PointwiseItem {
public:
    // Version 1 times use two alphabets: three symbols while no difference is known, 512 once
    // there is one. The six contexts of ic_ separate the kinds of prediction.
    GpsTime11v1() : m_multi_(kMultiMax), m_0diff_(3), ic_(32, 6) {}

    void init(const unsigned char* raw) override {
        last_diff_ = 0;
        extreme_ = 0;
        m_multi_.reset();
        m_0diff_.reset();
        ic_.reset();
        last_ = load<std::int64_t>(raw);
    }

    // With no known difference, symbol 0 keeps the time, 1 brings a 32-bit difference and 2 the
    // full 64 bits. Otherwise symbols 0 to 509 are multiples of the last difference, 510 brings
    // the full time and 511 keeps it.
    void read(ArithmeticDecoder& dec, unsigned char* out) override {
        if (last_diff_ == 0) {
            const std::uint32_t multi = dec.decodeSymbol(m_0diff_);
            if (multi == 1) {
                last_diff_ = ic_.decompress(dec, 0, 0);
                last_ = static_cast<std::int64_t>(
                    static_cast<std::uint64_t>(last_) +
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff_)));
            } else if (multi == 2) {
                last_ = static_cast<std::int64_t>(dec.readInt64());
            }
        } else {
            const std::int32_t multi = static_cast<std::int32_t>(dec.decodeSymbol(m_multi_));
            if (multi < static_cast<std::int32_t>(kMultiMax) - 2) {
                std::int32_t diff;
                if (multi == 1) {
                    // A multiple of one makes the new difference the reference for the next times
                    // and clears the count of outliers.
                    diff = ic_.decompress(dec, last_diff_, 1);
                    last_diff_ = diff;
                    extreme_ = 0;
                } else if (multi == 0) {
                    // Much smaller differences are predicted by a quarter of the last one. The
                    // reference stays until the fourth outlier, so single odd steps do not spoil
                    // it, while a lasting change of pace is taken over.
                    diff = ic_.decompress(dec, last_diff_ / 4, 2);
                    if (++extreme_ > 3) {
                        last_diff_ = diff;
                        extreme_ = 0;
                    }
                } else if (multi < 10) {
                    // The context grows coarser with the multiple: 2 to 9 use context 3, 10 to 49
                    // context 4, and the rest context 5. The product may wrap, as it does when
                    // coding.
                    diff = ic_.decompress(dec, wrapMul(multi, last_diff_), 3);
                } else if (multi < 50) {
                    diff = ic_.decompress(dec, wrapMul(multi, last_diff_), 4);
                } else {
                    diff = ic_.decompress(dec, wrapMul(multi, last_diff_), 5);
                    // 509 is the largest multiple there is, so larger ratios end here as well; it
                    // counts as an outlier like symbol 0.
                    if (multi == static_cast<std::int32_t>(kMultiMax) - 3 && ++extreme_ > 3) {
                        last_diff_ = diff;
                        extreme_ = 0;
                    }
                }
                last_ =
                    static_cast<std::int64_t>(static_cast<std::uint64_t>(last_) +
                                              static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)));
            } else if (multi < static_cast<std::int32_t>(kMultiMax) - 1) {
                last_ = static_cast<std::int64_t>(dec.readInt64());
            }
        }
        store(out, last_);
    }

private:
    static constexpr std::uint32_t kMultiMax = 512;
    std::int64_t last_ = 0;
    std::int32_t last_diff_ = 0;
    std::int32_t extreme_ = 0;
    SymbolModel m_multi_, m_0diff_;
    IntegerCoder ic_;
};

// The code numbers of version 2: 0 to 499 are multiples, 500 is that multiple or more, 501 to 509
// are multiples -1 to -9, and 510 is -10 or less. Then follow 511 for an unchanged time, 512 for a
// full one, and 513 to 515 for a switch by one to three sequences, which makes 516 symbols.
constexpr std::int32_t kMulti = 500;
constexpr std::int32_t kMultiMinus = -10;
constexpr std::int32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
constexpr std::int32_t kMultiCodeFull = kMulti - kMultiMinus + 2;
constexpr std::uint32_t kMultiTotal = kMulti - kMultiMinus + 6;

// The GPS time coder of version 2 and of the layered core: four sequences of
// times, each with its last difference. Version 2 has a code for an
// unchanged time in both of its alphabets; the layered core, which flags
// unchanged times apart, has none, and its codes after it move down by one.
class GpsTimeSequences {
public:
    // Without the code for an unchanged time the layered alphabets have one symbol less: a full
    // time is 511 there instead of 512, and the short alphabet has 5 symbols instead of 6. The
    // object keeps this choice for life, and reset() does not alter it.
    explicit GpsTimeSequences(bool layered)
        : m_multi_(layered ? kMultiTotal - 1 : kMultiTotal),
          m_0diff_(layered ? 5 : 6),
          ic_(32, 9),
          layered_(layered),
          code_full_(layered ? kMultiCodeFull - 1 : kMultiCodeFull) {}

    // The first time fills sequence 0, the other three begin at time 0. All differences are zero,
    // so the short alphabet is used until a difference is known.
    void reset(std::uint64_t first) {
        last_ = next_ = 0;
        diff_.fill(0);
        extreme_.fill(0);
        m_multi_.reset();
        m_0diff_.reset();
        ic_.reset();
        time_ = {first, 0, 0, 0};
    }
    std::uint64_t current() const { return time_[last_]; }

    // Codes the next time as read() decodes it. The layered variant has no
    // code for an unchanged time: a time equal to its sequence's last one
    // (after a switch of sequences) is a difference of 0.
    QZ_LAZ_INLINE void write(ArithmeticEncoder& enc, std::uint64_t t) {
        const std::uint32_t base = layered_ ? 0 : 1;
        for (;;) {
            const std::int64_t d64 = static_cast<std::int64_t>(t - time_[last_]);
            const bool small = d64 >= INT32_MIN && d64 <= INT32_MAX;
            const auto d = static_cast<std::int32_t>(d64);
            if (diff_[last_] == 0) {
                if (!layered_ && t == time_[last_]) {
                    enc.encodeSymbol(m_0diff_, 0);
                } else if (small) {
                    enc.encodeSymbol(m_0diff_, base);
                    ic_.compress(enc, 0, d, 0);
                    diff_[last_] = d;
                    add(d);
                    extreme_[last_] = 0;
                } else if (const std::uint32_t other = closeSequence(t); other != 0) {
                    enc.encodeSymbol(m_0diff_, other + base + 1);
                    last_ = (last_ + other) & 3;
                    continue;
                } else {
                    enc.encodeSymbol(m_0diff_, base + 1);
                    writeFull(enc, t);
                }
                return;
            }
            if (!layered_ && t == time_[last_]) {
                enc.encodeSymbol(m_multi_, kMultiUnchanged);
                return;
            }
            if (!small) {
                if (const std::uint32_t other = closeSequence(t); other != 0) {
                    enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(code_full_) + other);
                    last_ = (last_ + other) & 3;
                    continue;
                }
                enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(code_full_));
                writeFull(enc, t);
                return;
            }
            // The multiple of the last difference nearest to this one (any
            // choice decodes; the nearest codes the smallest corrector).
            const double q = std::clamp(static_cast<double>(d) / diff_[last_], -20.0, 1000.0);
            const auto multi = static_cast<std::int32_t>(q < 0 ? q - 0.5 : q + 0.5);
            const std::int32_t last_diff = diff_[last_];
            if (multi == 1) {
                enc.encodeSymbol(m_multi_, 1);
                ic_.compress(enc, last_diff, d, 1);
                extreme_[last_] = 0;
            } else if (multi == 0) {
                enc.encodeSymbol(m_multi_, 0);
                ic_.compress(enc, 0, d, 7);
                extreme(d);
            } else if (multi > 0 && multi < kMulti) {
                enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(multi));
                ic_.compress(enc, wrapMul(multi, last_diff), d, multi < 10 ? 2 : 3);
            } else if (multi >= kMulti) {
                enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(kMulti));
                ic_.compress(enc, wrapMul(kMulti, last_diff), d, 4);
                extreme(d);
            } else if (multi > kMultiMinus) {
                enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(kMulti - multi));
                ic_.compress(enc, wrapMul(multi, last_diff), d, 5);
            } else {
                enc.encodeSymbol(m_multi_, static_cast<std::uint32_t>(kMulti - kMultiMinus));
                ic_.compress(enc, wrapMul(kMultiMinus, last_diff), d, 6);
                extreme(d);
            }
            add(d);
            return;
        }
    }

    QZ_LAZ_INLINE void read(ArithmeticDecoder& dec) {
        // A damaged stream could switch sequences without end: a sound one
        // switches at most once per point.
        for (int round = 0; round < 8; ++round) {
            if (!step(dec)) return;
        }
    }

private:
    // One decoding step; true when the coder switched to another sequence
    // and the time follows.
    QZ_LAZ_INLINE bool step(ArithmeticDecoder& dec) {
        // In version 2 symbol 0 of the short alphabet means unchanged, which shifts the others up
        // by one. The layered alphabet begins at once with the difference.
        const std::int32_t base = layered_ ? 0 : 1;
        if (diff_[last_] == 0) {
            const std::int32_t multi = static_cast<std::int32_t>(dec.decodeSymbol(m_0diff_));
            if (multi == base) {
                // The first difference also becomes the reference, so the next time of this
                // sequence uses the long alphabet, unless the difference was 0.
                diff_[last_] = ic_.decompress(dec, 0, 0);
                add(diff_[last_]);
                extreme_[last_] = 0;
            } else if (multi == base + 1) {
                full(dec);
            } else if (multi > base + 1) {
                // In version 2 the symbols 3 to 5 move ahead by 1 to 3 sequences, around the ring
                // of four. The time itself comes with the next step.
                last_ = (last_ + static_cast<std::uint32_t>(multi - base - 1)) & 3;
                return true;
            }
            return false;
        }
        const std::int32_t multi = static_cast<std::int32_t>(dec.decodeSymbol(m_multi_));
        // Both values are 511. In version 2 that code is an unchanged time: it matches none of the
        // branches, and the step ends with the time as it was. In the layered form it is the code
        // for a full time.
        const std::int32_t limit = layered_ ? code_full_ : kMultiUnchanged;
        if (multi == 1) {
            add(ic_.decompress(dec, diff_[last_], 1));
            extreme_[last_] = 0;
        } else if (multi < limit) {
            std::int32_t diff;
            if (multi == 0) {
                diff = ic_.decompress(dec, 0, 7);
                extreme(diff);
            } else if (multi < kMulti) {
                diff = ic_.decompress(dec, wrapMul(multi, diff_[last_]), multi < 10 ? 2 : 3);
            } else if (multi == kMulti) {
                diff = ic_.decompress(dec, wrapMul(kMulti, diff_[last_]), 4);
                extreme(diff);
            } else {
                // Codes 501 to 509 stand for the multiples -1 to -9. Code 510 gives -10 and counts
                // as an outlier, because lower ratios are coded with it as well.
                const std::int32_t minus = kMulti - multi;
                if (minus > kMultiMinus) {
                    diff = ic_.decompress(dec, wrapMul(minus, diff_[last_]), 5);
                } else {
                    diff = ic_.decompress(dec, wrapMul(kMultiMinus, diff_[last_]), 6);
                    extreme(diff);
                }
            }
            add(diff);
        } else if (multi == code_full_) {
            full(dec);
        } else if (multi > code_full_) {
            last_ = (last_ + static_cast<std::uint32_t>(multi - code_full_)) & 3;
            return true;
        }
        return false;
    }
    void add(std::int32_t diff) {
        // The difference is sign-extended to 64 bits before the unsigned sum, so a negative one
        // moves the time back.
        time_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
    }
    // Every fourth outlier since the last clearing replaces the reference difference of its
    // sequence. read() and write() both go through here, which keeps their references equal.
    void extreme(std::int32_t diff) {
        if (++extreme_[last_] > 3) {
            diff_[last_] = diff;
            extreme_[last_] = 0;
        }
    }
    QZ_LAZ_INLINE void full(ArithmeticDecoder& dec) {
        // A full time takes the next place in the ring and so overwrites the sequence opened
        // longest ago. The upper half is predicted by that of the current time, the lower 32 bits
        // come raw. The new sequence has no difference yet.
        next_ = (next_ + 1) & 3;
        const std::int32_t high = ic_.decompress(dec, static_cast<std::int32_t>(time_[last_] >> 32), 8);
        time_[next_] = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | dec.readInt();
        last_ = next_;
        diff_[last_] = 0;
        extreme_[last_] = 0;
    }

    // 1 to 3: how far ahead the first other sequence lies whose time is
    // within a 32-bit difference of t; 0 when none is.
    std::uint32_t closeSequence(std::uint64_t t) const {
        // The nearest sequence ahead wins, even if a later one is closer in time; the decoder just
        // follows the coded distance.
        for (std::uint32_t i = 1; i < 4; ++i) {
            const auto d = static_cast<std::int64_t>(t - time_[(last_ + i) & 3]);
            if (d >= INT32_MIN && d <= INT32_MAX) return i;
        }
        return 0;
    }
    // Must match full(): the upper half is coded against the current sequence before last_ moves
    // on, then the lower half is written raw.
    void writeFull(ArithmeticEncoder& enc, std::uint64_t t) {
        next_ = (next_ + 1) & 3;
        ic_.compress(enc, static_cast<std::int32_t>(time_[last_] >> 32), static_cast<std::int32_t>(t >> 32),
                     8);
        enc.writeInt(static_cast<std::uint32_t>(t));
        time_[next_] = t;
        last_ = next_;
        diff_[last_] = 0;
        extreme_[last_] = 0;
    }

    // last_ is the sequence of the latest time, next_ the place that a full time filled last. They
    // part when the coder switches back to an earlier sequence.
    std::uint32_t last_ = 0, next_ = 0;
    std::array<std::uint64_t, 4> time_{};
    std::array<std::int32_t, 4> diff_{};
    std::array<std::int32_t, 4> extreme_{};
    SymbolModel m_multi_, m_0diff_;
    IntegerCoder ic_;
    bool layered_;
    std::int32_t code_full_;
};

class GpsTime11v2 final : public PointwiseItem {
public:
    static constexpr std::size_t kBytes = 8;
    // The flag selects the alphabets with the code for an unchanged time, as this item has no
    // other way to tell.
    GpsTime11v2() : seq_(false) {}
    void init(const unsigned char* raw) override { seq_.reset(load<std::uint64_t>(raw)); }
    QZ_LAZ_INLINE void read(ArithmeticDecoder& dec, unsigned char* out) override {
        seq_.read(dec);
        store(out, seq_.current());
    }

private:
    GpsTimeSequences seq_;
};

class GpsTime11v2Encoder {
public:
    static constexpr std::size_t kBytes = 8;
    GpsTime11v2Encoder() : seq_(false) {}
    void init(const unsigned char* raw) { seq_.reset(load<std::uint64_t>(raw)); }
    QZ_LAZ_INLINE void write(ArithmeticEncoder& enc, const unsigned char* item) {
        seq_.write(enc, load<std::uint64_t>(item));
    }

private:
    GpsTimeSequences seq_;
};

// ---- colour ----------------------------------------------------------------------

class Rgb12v1 final : public PointwiseItem {
public:
    // 64 symbols for the six changed-byte flags, and one corrector context per colour byte.
    Rgb12v1() : m_used_(64), ic_(8, 6) {}
    void init(const unsigned char* raw) override {
        m_used_.reset();
        ic_.reset();
        for (int i = 0; i < 3; ++i) last_[i] = load<std::uint16_t>(raw + 2 * i);
    }
    void read(ArithmeticDecoder& dec, unsigned char* out) override {
        const std::uint32_t sym = dec.decodeSymbol(m_used_);
        std::uint16_t v[3];
        for (int i = 0; i < 3; ++i) {
            // Flag 2i announces a new low byte of colour i, flag 2i + 1 a new high byte. Each is
            // predicted by the same byte of the last colour, without regard to the other two.
            std::uint32_t lo = last_[i] & 0xFFu, hi = last_[i] >> 8;
            if (sym & (1u << (2 * i)))
                lo = static_cast<std::uint8_t>(ic_.decompress(dec, static_cast<std::int32_t>(lo), 2 * i));
            if (sym & (1u << (2 * i + 1)))
                hi = static_cast<std::uint8_t>(ic_.decompress(dec, static_cast<std::int32_t>(hi), 2 * i + 1));
            v[i] = static_cast<std::uint16_t>(lo | (hi << 8));
        }
        for (int i = 0; i < 3; ++i) {
            last_[i] = v[i];
            store(out + 2 * i, v[i]);
        }
    }

private:
    SymbolModel m_used_;
    IntegerCoder ic_;
    std::uint16_t last_[3] = {};
};

// The colour coder of version 2 and of the layered colour item.
struct RgbModels {
    SymbolModel used{128};
    std::array<SymbolModel, 6> diff{SymbolModel(256), SymbolModel(256), SymbolModel(256),
                                    SymbolModel(256), SymbolModel(256), SymbolModel(256)};
    void reset() {
        used.reset();
        for (auto& m : diff) m.reset();
    }
    // Decodes the next colour from `last` into v.
    QZ_LAZ_INLINE void decode(ArithmeticDecoder& dec, const std::uint16_t last[3], std::uint16_t v[3]) {
        const std::uint32_t sym = dec.decodeSymbol(used);
        auto corr = [&](int i) { return static_cast<std::int32_t>(dec.decodeSymbol(diff[i])); };
        std::uint32_t v0 = (sym & 1u) ? fold8(corr(0) + (last[0] & 0xFF)) : (last[0] & 0xFFu);
        v0 |= (sym & 2u) ? static_cast<std::uint32_t>(fold8(corr(1) + (last[0] >> 8))) << 8
                         : (last[0] & 0xFF00u);
        v[0] = static_cast<std::uint16_t>(v0);
        if (sym & (1u << 6)) {
            std::int32_t d = static_cast<std::int32_t>(v0 & 0xFF) - (last[0] & 0xFF);
            std::uint32_t v1 = (sym & 4u) ? fold8(corr(2) + clamp8(d + (last[1] & 0xFF))) : (last[1] & 0xFFu);
            std::uint32_t v2 = last[2] & 0xFFu;
            if (sym & 16u) {
                const std::int32_t c = corr(4);
                d = (d + (static_cast<std::int32_t>(v1 & 0xFF) - (last[1] & 0xFF))) / 2;
                v2 = fold8(c + clamp8(d + (last[2] & 0xFF)));
            }
            d = static_cast<std::int32_t>(v0 >> 8) - (last[0] >> 8);
            if (sym & 8u) {
                v1 |= static_cast<std::uint32_t>(fold8(corr(3) + clamp8(d + (last[1] >> 8)))) << 8;
            } else {
                v1 |= last[1] & 0xFF00u;
            }
            if (sym & 32u) {
                const std::int32_t c = corr(5);
                d = (d + (static_cast<std::int32_t>(v1 >> 8) - (last[1] >> 8))) / 2;
                v2 |= static_cast<std::uint32_t>(fold8(c + clamp8(d + (last[2] >> 8)))) << 8;
            } else {
                v2 |= last[2] & 0xFF00u;
            }
            v[1] = static_cast<std::uint16_t>(v1);
            v[2] = static_cast<std::uint16_t>(v2);
        } else {
            v[1] = v[2] = v[0];
        }
    }
    // Codes the colour v after `last` as decode reads it: which bytes
    // changed, whether green and blue differ from red at all, then each
    // changed byte's corrector against its prediction.
    QZ_LAZ_INLINE void encode(ArithmeticEncoder& enc, const std::uint16_t last[3], const std::uint16_t v[3]) {
        const auto lo = [](std::uint32_t c) { return static_cast<std::int32_t>(c & 0xFFu); };
        const auto hi = [](std::uint32_t c) { return static_cast<std::int32_t>(c >> 8); };
        const bool colour = v[1] != v[0] || v[2] != v[0];
        std::uint32_t sym = (lo(v[0]) != lo(last[0]) ? 1u : 0u) | (hi(v[0]) != hi(last[0]) ? 2u : 0u);
        if (colour) {
            sym |= (lo(v[1]) != lo(last[1]) ? 4u : 0u) | (hi(v[1]) != hi(last[1]) ? 8u : 0u) |
                   (lo(v[2]) != lo(last[2]) ? 16u : 0u) | (hi(v[2]) != hi(last[2]) ? 32u : 0u) | 64u;
        }
        enc.encodeSymbol(used, sym);
        auto corr = [&](int i, std::int32_t value, std::int32_t predicted) {
            enc.encodeSymbol(diff[i], fold8(value - predicted));
        };
        if (sym & 1u) corr(0, lo(v[0]), lo(last[0]));
        if (sym & 2u) corr(1, hi(v[0]), hi(last[0]));
        if (colour) {
            std::int32_t d = lo(v[0]) - lo(last[0]);
            if (sym & 4u) corr(2, lo(v[1]), clamp8(d + lo(last[1])));
            if (sym & 16u) {
                d = (d + (lo(v[1]) - lo(last[1]))) / 2;
                corr(4, lo(v[2]), clamp8(d + lo(last[2])));
            }
            d = hi(v[0]) - hi(last[0]);
            if (sym & 8u) corr(3, hi(v[1]), clamp8(d + hi(last[1])));
            if (sym & 32u) {
                d = (d + (hi(v[1]) - hi(last[1]))) / 2;
                corr(5, hi(v[2]), clamp8(d + hi(last[2])));
            }
        }
    }
};

class Rgb12v2 final : public PointwiseItem {
public:
    static constexpr std::size_t kBytes = 6;
    void init(const unsigned char* raw) override {
        models_.reset();
        for (int i = 0; i < 3; ++i) last_[i] = load<std::uint16_t>(raw + 2 * i);
    }
    QZ_LAZ_INLINE void read(ArithmeticDecoder& dec, unsigned char* out) override {
        // The new colour goes to a separate array because decode() needs the last colour until its
        // end.
        std::uint16_t v[3];
        models_.decode(dec, last_, v);
        for (int i = 0; i < 3; ++i) {
            last_[i] = v[i];
            store(out + 2 * i, v[i]);
        }
    }

private:
    RgbModels models_;
    std::uint16_t last_[3] = {};
};

class Rgb12v2Encoder {
public:
    static constexpr std::size_t kBytes = 6;
    void init(const unsigned char* raw) {
        models_.reset();
        for (int i = 0; i < 3; ++i) last_[i] = load<std::uint16_t>(raw + 2 * i);
    }
    QZ_LAZ_INLINE void write(ArithmeticEncoder& enc, const unsigned char* item) {
        std::uint16_t v[3];
        for (int i = 0; i < 3; ++i) v[i] = load<std::uint16_t>(item + 2 * i);
        models_.encode(enc, last_, v);
        std::memcpy(last_, v, sizeof v);
    }

private:
    RgbModels models_;
    std::uint16_t last_[3] = {};
};

// ---- extra bytes -------------------------------------------------------------------

class Bytev1 final : public PointwiseItem {
public:
    // Each byte of the item is its own context and is predicted by the same byte of the previous
    // record, so unrelated bytes do not disturb each other.
    explicit Bytev1(std::uint32_t n) : n_(n), ic_(8, n), last_(n) {}
    void init(const unsigned char* raw) override {
        ic_.reset();
        std::memcpy(last_.data(), raw, n_);
    }
    void read(ArithmeticDecoder& dec, unsigned char* out) override {
        for (std::uint32_t i = 0; i < n_; ++i) {
            last_[i] = static_cast<unsigned char>(ic_.decompress(dec, last_[i], i));
            out[i] = last_[i];
        }
    }

private:
    std::uint32_t n_;
    IntegerCoder ic_;
    std::vector<unsigned char> last_;
};

class Bytev2 final : public PointwiseItem {
public:
    // One 256-symbol model per byte, in place of the corrector classes of version 1.
    explicit Bytev2(std::uint32_t n) : n_(n), last_(n) {
        models_.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) models_.emplace_back(256);
    }
    void init(const unsigned char* raw) override {
        for (auto& m : models_) m.reset();
        std::memcpy(last_.data(), raw, n_);
    }
    void read(ArithmeticDecoder& dec, unsigned char* out) override {
        for (std::uint32_t i = 0; i < n_; ++i) {
            // The symbol is the change modulo 256: a last byte of 250 with symbol 10 gives 4.
            last_[i] = fold8(static_cast<std::int32_t>(last_[i]) +
                             static_cast<std::int32_t>(dec.decodeSymbol(models_[i])));
            out[i] = last_[i];
        }
    }

private:
    std::uint32_t n_;
    std::vector<SymbolModel> models_;
    std::vector<unsigned char> last_;
};

// Codes each extra byte as its difference from the byte before it, in a
// model of its own.
class Bytev2Encoder {
public:
    explicit Bytev2Encoder(std::uint32_t n) : n_(n), last_(n) {
        models_.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) models_.emplace_back(256);
    }
    std::size_t bytes() const { return n_; }
    void init(const unsigned char* raw) {
        for (auto& m : models_) m.reset();
        std::memcpy(last_.data(), raw, n_);
    }
    void write(ArithmeticEncoder& enc, const unsigned char* item) {
        for (std::uint32_t i = 0; i < n_; ++i) {
            enc.encodeSymbol(models_[i], fold8(static_cast<std::int32_t>(item[i]) - last_[i]));
            last_[i] = item[i];
        }
    }

private:
    std::uint32_t n_;
    std::vector<SymbolModel> models_;
    std::vector<unsigned char> last_;
};

// ---- layered items ------------------------------------------------------------------

// One layer of a layered chunk: its bytes and the decoder on them, or nothing
// when the chunk does not change the layer's fields.
struct Layer {
    // The count is set by readLayerSizes() and used by start(), so the sizes have to be read
    // first.
    std::uint32_t bytes = 0;
    bool changed = false;
    ArithmeticDecoder dec;

    bool start(format::ByteReader& in) {
        changed = false;
        // An empty layer takes nothing from the input, and its fields keep their last values for
        // the whole chunk. This is no failure; false means that the input is shorter than the
        // announced count.
        if (bytes == 0) return true;
        const unsigned char* data = in.peek();
        if (!in.skip(bytes)) return false;
        // The decoder reads straight from the input's memory, which must stay in place until the
        // chunk's last point is read.
        dec.start(data, bytes);
        changed = true;
        return true;
    }
};

// The byte counts of a run of layers, their starts, and what their decoders
// asked for beyond them.
template <class Layers>
bool readLayerSizes(Layers& layers, format::ByteReader& in) {
    // The counts stand together ahead of the bytes of the layers, in the same order as these.
    for (auto& l : layers) {
        if (!in.get(l.bytes)) return false;
    }
    return true;
}
template <class Layers>
bool startAllLayers(Layers& layers, format::ByteReader& in) {
    for (auto& l : layers) {
        if (!l.start(in)) return false;
    }
    return true;
}
template <class Layers>
std::size_t layersOverrun(const Layers& layers) {
    std::size_t n = 0;
    // A layer left out of this chunk is skipped, for its decoder was not restarted and may still
    // hold the count of an earlier one.
    for (const auto& l : layers) n += l.changed ? l.dec.overrun() : 0;
    return n;
}

// The x and y contexts of the layered core by number of returns (row) and
// return number (column): the kind of return, single (0), first (1) or last
// (2) of two, first (3), intermediate (4) or last (5) of many; a number of 2
// counts as first and one next to the count as last from 11 returns on. The
// table is symmetric: a number beyond the count takes the kind of the pair
// with the two swapped.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// The 30-byte core of LAS 1.4 formats 6 to 8 in memory.
struct Core14 {
    std::int32_t x, y, z;
    std::uint16_t intensity;
    std::uint8_t return_number, number_of_returns;
    std::uint8_t class_flags, scanner_channel, scan_direction, edge;
    std::uint8_t classification, user_data;
    std::int16_t scan_angle;
    std::uint16_t point_source;
    std::uint64_t gps_time;
    bool gps_time_change;

    // Byte 14 holds two four-bit return numbers. Byte 15 holds the class flags in bits 0 to 3, the
    // scanner channel in 4 and 5, the scan direction in 6 and the edge in 7: 0x95 reads as flags
    // 5, channel 1, direction 0 and edge 1.
    void load(const unsigned char* b) {
        x = format::load<std::int32_t>(b);
        y = format::load<std::int32_t>(b + 4);
        z = format::load<std::int32_t>(b + 8);
        intensity = format::load<std::uint16_t>(b + 12);
        return_number = b[14] & 15u;
        number_of_returns = b[14] >> 4;
        class_flags = b[15] & 15u;
        scanner_channel = (b[15] >> 4) & 3u;
        scan_direction = (b[15] >> 6) & 1u;
        edge = b[15] >> 7;
        classification = b[16];
        user_data = b[17];
        scan_angle = format::load<std::int16_t>(b + 18);
        point_source = format::load<std::uint16_t>(b + 20);
        gps_time = format::load<std::uint64_t>(b + 22);
        // Not part of the record: it remembers for the next point whether this one brought a new
        // time.
        gps_time_change = false;
    }
    // Packs the fields without masking, so each must fit its bits: four for the return numbers and
    // class flags, two for the channel, one for direction and edge.
    void store(unsigned char* b) const {
        format::store(b, x);
        format::store(b + 4, y);
        format::store(b + 8, z);
        format::store(b + 12, intensity);
        b[14] = static_cast<unsigned char>(return_number | (number_of_returns << 4));
        b[15] = static_cast<unsigned char>(class_flags | (scanner_channel << 4) | (scan_direction << 6) |
                                           (edge << 7));
        b[16] = classification;
        b[17] = user_data;
        format::store(b + 18, scan_angle);
        format::store(b + 20, point_source);
        format::store(b + 22, gps_time);
    }
};

// What the decoder and the encoder of the layered core keep per scanner
// channel.
struct Point14Context {
    Core14 last{};
    std::array<std::uint16_t, 8> last_intensity{};
    std::array<Median5, 12> dx_median{}, dy_median{};
    std::array<std::int32_t, 8> last_z{};
    std::array<SymbolModel, 8> m_changed{SymbolModel(128), SymbolModel(128), SymbolModel(128),
                                         SymbolModel(128), SymbolModel(128), SymbolModel(128),
                                         SymbolModel(128), SymbolModel(128)};
    SymbolModel m_scanner_channel{3};
    LazyModels m_number_of_returns{16, 16};
    SymbolModel m_return_number_gps_same{13};
    LazyModels m_return_number{16, 16};
    IntegerCoder ic_dx{32, 2}, ic_dy{32, 22}, ic_z{32, 20};
    LazyModels m_classification{64, 256}, m_flags{64, 64}, m_user_data{64, 256};
    IntegerCoder ic_intensity{16, 4}, ic_scan_angle{16, 2}, ic_point_source{16};
    GpsTimeSequences gps{true};
};

// A fresh context for a channel, starting from the point `from`.
inline std::unique_ptr<Point14Context> point14Context(const Core14& from) {
    auto made = std::make_unique<Point14Context>();
    Point14Context& c = *made;
    for (auto& m : c.dx_median) m.reset();
    for (auto& m : c.dy_median) m.reset();
    c.last_z.fill(from.z);
    c.last_intensity.fill(from.intensity);
    c.gps.reset(from.gps_time);
    c.last = from;
    c.last.gps_time_change = false;
    return made;
}

class Point14v3 final : public LayeredItem {
public:
    bool readSizes(format::ByteReader& in) override { return readLayerSizes(layers_, in); }
    bool startLayers(format::ByteReader& in) override { return startAllLayers(layers_, in); }
    std::size_t overrun() const override { return layersOverrun(layers_); }

    // Drops the contexts of the chunk before and makes one for the channel of the raw first point.
    // The channel is handed on through context, which the items after the core need in their own
    // init().
    void init(const unsigned char* raw, std::uint32_t& context) override {
        Core14 first{};
        first.load(raw);
        for (auto& c : contexts_) c.reset();
        current_ = first.scanner_channel;
        context = current_;
        start(current_, first);
    }

    // The changes, returns, x and y come from the first layer for every point. The other fields
    // have their own layers, which can be empty. All state belongs to a scanner channel, so the
    // channel is settled before any field is decoded.
    void read(unsigned char* out, std::uint32_t& context) override {
        Context* c = &ctx(current_);
        Core14* last = &c->last;
        ArithmeticDecoder& xy = layers_[kXY].dec;

        // The model for the change flags depends on the last point of this channel: 1 for a first
        // return, 2 for a last one, 4 if its time was new. A single return with a new time gives
        // 7, the last of the eight models.
        std::uint32_t lpr = last->return_number == 1 ? 1 : 0;
        lpr += last->return_number >= last->number_of_returns ? 2 : 0;
        lpr += last->gps_time_change ? 4 : 0;
        const std::uint32_t changed = xy.decodeSymbol(c->m_changed[lpr]);

        if (changed & (1u << 6)) {
            // The symbol, 0 to 2, skips the current channel: from channel 3 the symbol 1 leads to
            // (3 + 1 + 1) % 4 = 1.
            const std::uint32_t diff = xy.decodeSymbol(c->m_scanner_channel);
            const std::uint32_t channel = (current_ + diff + 1) % 4;
            // A channel seen for the first time starts from the last point of the channel being
            // left, so current_ must not move before this.
            if (!contexts_[channel]) start(channel, *last);
            current_ = channel;
            context = current_;
            // From here on the last point and the models are those of the new channel, although
            // the flags were decoded with a model of the old one.
            c = &ctx(current_);
            last = &c->last;
            // A context just started is a copy of the other channel's point and still carries that
            // channel's number.
            last->scanner_channel = static_cast<std::uint8_t>(channel);
        }
        const bool point_source_change = (changed & (1u << 5)) != 0;
        const bool gps_time_change = (changed & (1u << 4)) != 0;
        const bool scan_angle_change = (changed & (1u << 3)) != 0;

        const std::uint32_t last_n = last->number_of_returns;
        const std::uint32_t last_r = last->return_number;
        std::uint32_t n = last_n;
        if (changed & (1u << 2)) {
            n = xy.decodeSymbol(c->m_number_of_returns.at(last_n));
            last->number_of_returns = static_cast<std::uint8_t>(n);
        }
        std::uint32_t r = last_r;
        // The two low flags code the common steps: 0 the same return number, 1 the next, 2 the one
        // before, modulo 16, so that 15 is added instead of taking 1 away.
        switch (changed & 3u) {
            case 0:
                break;
            case 1:
                r = (last_r + 1) % 16;
                break;
            case 2:
                r = (last_r + 15) % 16;
                break;
            default:
                // A new time usually means a new pulse, where the number is coded outright. Within
                // a pulse the step is coded: the 13 symbols are +2 to +14, as 0, +1 and -1 have
                // codes above. After return 5, symbol 3 gives 10.
                if (gps_time_change) {
                    r = xy.decodeSymbol(c->m_return_number.at(last_r));
                } else {
                    r = (last_r + xy.decodeSymbol(c->m_return_number_gps_same) + 2) % 16;
                }
        }
        last->return_number = static_cast<std::uint8_t>(r);

        const std::uint32_t m = kReturnMap6[n][r];
        const std::uint32_t l = returnLevel(n, r, 7);
        // Classes of return: 3 for a single one, 2 for the first of several, 1 for the last and 0
        // for one in between.
        std::uint32_t cpr = r == 1 ? 2 : 0;
        cpr += r >= n ? 1 : 0;
        const std::uint32_t g = gps_time_change ? 1 : 0;

        // The median is chosen by return class and by whether the time is new: m goes up to 5, so
        // the index stays below the 12 medians.
        std::int32_t diff = c->ic_dx.decompress(xy, c->dx_median[(m << 1) | g].get(), n == 1 ? 1 : 0);
        last->x = wrapAdd(last->x, diff);
        c->dx_median[(m << 1) | g].add(diff);

        std::uint32_t k_bits = c->ic_dx.k();
        diff = c->ic_dy.decompress(xy, c->dy_median[(m << 1) | g].get(),
                                   (n == 1 ? 1 : 0) + (k_bits < 20 ? evenBits(k_bits) : 20));
        last->y = wrapAdd(last->y, diff);
        c->dy_median[(m << 1) | g].add(diff);

        // Without a z layer the height stays at that of the channel's last point, and the height
        // history is left alone too.
        if (layers_[kZ].changed) {
            k_bits = (c->ic_dx.k() + c->ic_dy.k()) / 2;
            last->z = c->ic_z.decompress(layers_[kZ].dec, c->last_z[l],
                                         (n == 1 ? 1 : 0) + (k_bits < 18 ? evenBits(k_bits) : 18));
            c->last_z[l] = last->z;
        }
        if (layers_[kClass].changed) {
            // The low five bits of the last class and the single-return flag make up the 64
            // selectors.
            const std::uint32_t ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
            last->classification =
                static_cast<std::uint8_t>(layers_[kClass].dec.decodeSymbol(c->m_classification.at(ccc)));
        }
        if (layers_[kFlags].changed) {
            // Edge, direction and four class flags are joined to one six-bit value, which selects
            // the model and is coded in the same form: edge 1, direction 0 and flags 5 give 37.
            const std::uint32_t last_flags =
                (last->edge << 5) | (last->scan_direction << 4) | last->class_flags;
            const std::uint32_t flags = layers_[kFlags].dec.decodeSymbol(c->m_flags.at(last_flags));
            last->edge = (flags >> 5) & 1u;
            last->scan_direction = (flags >> 4) & 1u;
            last->class_flags = flags & 0x0Fu;
        }
        if (layers_[kIntensity].changed) {
            // The history is kept for each return class with and without a new time, eight entries
            // in all, while the corrector context goes by the return class alone.
            const std::uint32_t at = (cpr << 1) | g;
            last->intensity = static_cast<std::uint16_t>(
                c->ic_intensity.decompress(layers_[kIntensity].dec, c->last_intensity[at], cpr));
            c->last_intensity[at] = last->intensity;
        }
        // Needs both the layer in the chunk and the flag of this point. With the flag set but no
        // layer there is nothing to decode and the value stays; point source and time below work
        // alike.
        if (layers_[kScanAngle].changed && scan_angle_change) {
            last->scan_angle = static_cast<std::int16_t>(
                c->ic_scan_angle.decompress(layers_[kScanAngle].dec, last->scan_angle, g));
        }
        if (layers_[kUserData].changed) {
            // Four neighbouring values share a model, so the 256 possible ones need 64 selectors.
            last->user_data = static_cast<std::uint8_t>(
                layers_[kUserData].dec.decodeSymbol(c->m_user_data.at(last->user_data / 4)));
        }
        if (layers_[kPointSource].changed && point_source_change) {
            last->point_source = static_cast<std::uint16_t>(
                c->ic_point_source.decompress(layers_[kPointSource].dec, last->point_source));
        }
        if (layers_[kGpsTime].changed && gps_time_change) {
            c->gps.read(layers_[kGpsTime].dec);
            last->gps_time = c->gps.current();
        }
        last->store(out);
        // Kept for the next point of the same channel, whose flag model depends on it.
        last->gps_time_change = gps_time_change;
    }

private:
    enum { kXY, kZ, kClass, kFlags, kIntensity, kScanAngle, kUserData, kPointSource, kGpsTime, kLayers };

    using Context = Point14Context;

    Context& ctx(std::uint32_t i) { return *contexts_[i]; }

    // A fresh context for `channel`, starting from the point `from`.
    void start(std::uint32_t channel, const Core14& from) { contexts_[channel] = point14Context(from); }

    std::array<Layer, kLayers> layers_{};
    std::array<std::unique_ptr<Context>, 4> contexts_{};
    std::uint32_t current_ = 0;
};

// Per scanner channel state of the layered items that follow the core.
template <class State>
class ChannelStates {
public:
    void reset() {
        for (auto& s : states_) s.reset();
    }
    // The state of `context`, made from the last values of the current one
    // when the channel is new.
    State& select(std::uint32_t context) {
        // first() must have been called before, because a new channel copies from the current
        // state. For the same reason current_ moves only after the copy.
        if (context != current_) {
            if (!states_[context]) {
                states_[context] = std::make_unique<State>();
                states_[context]->from(*states_[current_]);
            }
            current_ = context;
        }
        return *states_[current_];
    }
    // Starts the chunk with an empty state, which the caller fills from the raw first record. The
    // context is the channel the core has reported.
    State& first(std::uint32_t context) {
        current_ = context;
        states_[context] = std::make_unique<State>();
        return *states_[context];
    }

private:
    std::array<std::unique_ptr<State>, 4> states_{};
    std::uint32_t current_ = 0;
};

struct RgbState {
    RgbModels rgb;
    std::uint16_t last[3] = {};
    SymbolModel nir_used{4};
    SymbolModel nir_diff[2] = {SymbolModel(256), SymbolModel(256)};
    std::uint16_t last_nir = 0;
    // Only the last values pass to a new channel; its models stay fresh.
    void from(const RgbState& o) {
        std::memcpy(last, o.last, sizeof last);
        last_nir = o.last_nir;
    }
};

// Colour (and near infrared) of formats 7 and 8.
class Rgb14v3 final : public LayeredItem {
public:
    explicit Rgb14v3(bool nir) : nir_(nir) {}
    bool readSizes(format::ByteReader& in) override {
        // The near infrared count follows the colour count and is there only for the 8-byte item.
        return in.get(rgb_.bytes) && (!nir_ || in.get(nir_layer_.bytes));
    }
    bool startLayers(format::ByteReader& in) override {
        return rgb_.start(in) && (!nir_ || nir_layer_.start(in));
    }
    std::size_t overrun() const override {
        return (rgb_.changed ? rgb_.dec.overrun() : 0) + (nir_layer_.changed ? nir_layer_.dec.overrun() : 0);
    }
    // context must already hold the channel set by the core's init(). The near infrared value sits
    // behind the three colours, at byte 6.
    void init(const unsigned char* raw, std::uint32_t& context) override {
        states_.reset();
        RgbState& s = states_.first(context);
        for (int i = 0; i < 3; ++i) s.last[i] = load<std::uint16_t>(raw + 2 * i);
        if (nir_) s.last_nir = load<std::uint16_t>(raw + 6);
    }
    void read(unsigned char* out, std::uint32_t& context) override {
        // Done even when the layers are empty, for the output then repeats the last colour of this
        // point's channel.
        RgbState& s = states_.select(context);
        if (rgb_.changed) {
            std::uint16_t v[3];
            s.rgb.decode(rgb_.dec, s.last, v);
            std::memcpy(s.last, v, sizeof v);
        }
        for (int i = 0; i < 3; ++i) store(out + 2 * i, s.last[i]);
        if (!nir_) return;
        if (nir_layer_.changed) {
            ArithmeticDecoder& dec = nir_layer_.dec;
            // Bit 0 announces a new low byte and bit 1 a new high byte. Both are changes modulo
            // 256 against the last value, with no prediction from the colours.
            const std::uint32_t sym = dec.decodeSymbol(s.nir_used);
            std::uint32_t lo = s.last_nir & 0xFFu, hi = s.last_nir & 0xFF00u;
            if (sym & 1u)
                lo = fold8(static_cast<std::int32_t>(dec.decodeSymbol(s.nir_diff[0])) +
                           static_cast<std::int32_t>(lo));
            if (sym & 2u)
                hi = static_cast<std::uint32_t>(
                         fold8(static_cast<std::int32_t>(dec.decodeSymbol(s.nir_diff[1])) +
                               static_cast<std::int32_t>(s.last_nir >> 8)))
                     << 8;
            s.last_nir = static_cast<std::uint16_t>(lo | hi);
        }
        store(out + 6, s.last_nir);
    }

private:
    bool nir_;
    Layer rgb_, nir_layer_;
    ChannelStates<RgbState> states_;
};

struct ByteState {
    std::vector<SymbolModel> models;
    std::vector<unsigned char> last;
    // The number of models follows the number of bytes, so the last bytes are copied first.
    void from(const ByteState& o) {
        last = o.last;
        models.clear();
        for (std::size_t i = 0; i < last.size(); ++i) models.emplace_back(256);
    }
};

class Byte14v3 final : public LayeredItem {
public:
    // Every additional byte has a layer to itself, so a byte that is constant in a chunk costs
    // only its count.
    explicit Byte14v3(std::uint32_t n) : layers_(n) {}
    bool readSizes(format::ByteReader& in) override { return readLayerSizes(layers_, in); }
    bool startLayers(format::ByteReader& in) override { return startAllLayers(layers_, in); }
    std::size_t overrun() const override { return layersOverrun(layers_); }
    void init(const unsigned char* raw, std::uint32_t& context) override {
        states_.reset();
        ByteState& s = states_.first(context);
        s.last.assign(raw, raw + layers_.size());
        for (std::size_t i = 0; i < layers_.size(); ++i) s.models.emplace_back(256);
    }
    void read(unsigned char* out, std::uint32_t& context) override {
        ByteState& s = states_.select(context);
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            if (layers_[i].changed) {
                // The change is added modulo 256 to the last byte of the same channel. An empty
                // layer leaves the byte as it was.
                s.last[i] = fold8(static_cast<std::int32_t>(s.last[i]) +
                                  static_cast<std::int32_t>(layers_[i].dec.decodeSymbol(s.models[i])));
            }
            out[i] = s.last[i];
        }
    }

private:
    std::vector<Layer> layers_;
    ChannelStates<ByteState> states_;
};

// ---- layered encoders ------------------------------------------------------------

// One layer being coded: its bytes and the encoder on them, for a layer whose
// fields change within the chunk (a layer that does not is left out: no
// bytes, and the decoder keeps the first point's values).
struct OutLayer {
    bool present = false;
    std::vector<unsigned char> bytes;
    std::unique_ptr<ArithmeticEncoder> enc;

    void begin(bool changes) {
        present = changes;
        bytes.clear();
        enc = present ? std::make_unique<ArithmeticEncoder>(bytes) : nullptr;
    }
    void end() {
        if (enc) enc->done();
        enc.reset();
    }
    std::uint32_t size() const { return present ? static_cast<std::uint32_t>(bytes.size()) : 0; }
};

// Whether bytes [at, at + n) of any record after the first differ from the
// first's, under the mask of each byte (0xFF: all bits).
bool bytesChange(const unsigned char* records, std::size_t count, std::size_t length, std::size_t at,
                 std::size_t n, unsigned char mask = 0xFF) {
    for (std::size_t i = 1; i < count; ++i) {
        const unsigned char* r = records + i * length + at;
        for (std::size_t k = 0; k < n; ++k)
            if (((r[k] ^ records[at + k]) & mask) != 0) return true;
    }
    return false;
}

// Codes the 30-byte core as Point14v3 reads it: the changes, the scanner
// channel, the returns and x and y in the first layer, every other field
// group in a layer of its own, all in the context of the point's channel.
class Point14v3Encoder {
public:
    static constexpr std::size_t kBytes = 30;
    enum { kXY, kZ, kClass, kFlags, kIntensity, kScanAngle, kUserData, kPointSource, kGpsTime, kLayers };

    void init(const unsigned char* records, std::size_t n, std::size_t length, std::uint32_t& context) {
        Core14 first{};
        first.load(records);
        for (auto& c : contexts_) c.reset();
        current_ = first.scanner_channel;
        context = current_;
        contexts_[current_] = point14Context(first);
        layers_[kXY].begin(n > 1);
        layers_[kZ].begin(bytesChange(records, n, length, 8, 4));
        layers_[kClass].begin(bytesChange(records, n, length, 16, 1));
        layers_[kFlags].begin(bytesChange(records, n, length, 15, 1, 0xCF));
        layers_[kIntensity].begin(bytesChange(records, n, length, 12, 2));
        layers_[kScanAngle].begin(bytesChange(records, n, length, 18, 2));
        layers_[kUserData].begin(bytesChange(records, n, length, 17, 1));
        layers_[kPointSource].begin(bytesChange(records, n, length, 20, 2));
        layers_[kGpsTime].begin(bytesChange(records, n, length, 22, 8));
    }

    void write(const unsigned char* raw, std::uint32_t& context) {
        Core14 cur{};
        cur.load(raw);
        Point14Context* const before = contexts_[current_].get();
        Point14Context* c = before;
        Core14* last = &c->last;
        ArithmeticEncoder& xy = *layers_[kXY].enc;

        std::uint32_t lpr = last->return_number == 1 ? 1 : 0;
        lpr += last->return_number >= last->number_of_returns ? 2 : 0;
        lpr += last->gps_time_change ? 4 : 0;

        const bool switched = cur.scanner_channel != current_;
        const std::uint32_t channel_step = (cur.scanner_channel + 3u - current_) % 4u;
        if (switched) {
            const std::uint32_t channel = cur.scanner_channel;
            if (!contexts_[channel]) contexts_[channel] = point14Context(*last);
            current_ = channel;
            context = current_;
            c = contexts_[channel].get();
            last = &c->last;
            last->scanner_channel = static_cast<std::uint8_t>(channel);
        }
        const bool point_source_change = cur.point_source != last->point_source;
        const bool gps_time_change = cur.gps_time != last->gps_time;
        const bool scan_angle_change = cur.scan_angle != last->scan_angle;
        const std::uint32_t last_n = last->number_of_returns;
        const std::uint32_t last_r = last->return_number;
        const std::uint32_t n = cur.number_of_returns;
        const std::uint32_t r = cur.return_number;
        const std::uint32_t return_code = r == last_r               ? 0u
                                          : r == (last_r + 1) % 16  ? 1u
                                          : r == (last_r + 15) % 16 ? 2u
                                                                    : 3u;
        const std::uint32_t changed = (switched ? 64u : 0u) | (point_source_change ? 32u : 0u) |
                                      (gps_time_change ? 16u : 0u) | (scan_angle_change ? 8u : 0u) |
                                      (n != last_n ? 4u : 0u) | return_code;
        xy.encodeSymbol(before->m_changed[lpr], changed);
        if (switched) xy.encodeSymbol(before->m_scanner_channel, channel_step);
        if (n != last_n) xy.encodeSymbol(c->m_number_of_returns.at(last_n), n);
        if (return_code == 3) {
            if (gps_time_change) {
                xy.encodeSymbol(c->m_return_number.at(last_r), r);
            } else {
                xy.encodeSymbol(c->m_return_number_gps_same, (r + 30u - last_r) % 16u);
            }
        }

        const std::uint32_t m = kReturnMap6[n][r];
        const std::uint32_t l = returnLevel(n, r, 7);
        std::uint32_t cpr = r == 1 ? 2 : 0;
        cpr += r >= n ? 1 : 0;
        const std::uint32_t g = gps_time_change ? 1 : 0;

        std::int32_t diff = wrapSub(cur.x, last->x);
        c->ic_dx.compress(xy, c->dx_median[(m << 1) | g].get(), diff, n == 1 ? 1 : 0);
        c->dx_median[(m << 1) | g].add(diff);
        std::uint32_t k_bits = c->ic_dx.k();
        diff = wrapSub(cur.y, last->y);
        c->ic_dy.compress(xy, c->dy_median[(m << 1) | g].get(), diff,
                          (n == 1 ? 1 : 0) + (k_bits < 20 ? evenBits(k_bits) : 20));
        c->dy_median[(m << 1) | g].add(diff);

        if (layers_[kZ].present) {
            k_bits = (c->ic_dx.k() + c->ic_dy.k()) / 2;
            c->ic_z.compress(*layers_[kZ].enc, c->last_z[l], cur.z,
                             (n == 1 ? 1 : 0) + (k_bits < 18 ? evenBits(k_bits) : 18));
            c->last_z[l] = cur.z;
        }
        if (layers_[kClass].present) {
            const std::uint32_t ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
            layers_[kClass].enc->encodeSymbol(c->m_classification.at(ccc), cur.classification);
        }
        if (layers_[kFlags].present) {
            const std::uint32_t last_flags =
                (last->edge << 5) | (last->scan_direction << 4) | last->class_flags;
            layers_[kFlags].enc->encodeSymbol(c->m_flags.at(last_flags),
                                              (cur.edge << 5) | (cur.scan_direction << 4) | cur.class_flags);
        }
        if (layers_[kIntensity].present) {
            const std::uint32_t at = (cpr << 1) | g;
            c->ic_intensity.compress(*layers_[kIntensity].enc, c->last_intensity[at], cur.intensity, cpr);
            c->last_intensity[at] = cur.intensity;
        }
        if (layers_[kScanAngle].present && scan_angle_change)
            c->ic_scan_angle.compress(*layers_[kScanAngle].enc, last->scan_angle, cur.scan_angle, g);
        if (layers_[kUserData].present)
            layers_[kUserData].enc->encodeSymbol(c->m_user_data.at(last->user_data / 4), cur.user_data);
        if (layers_[kPointSource].present && point_source_change)
            c->ic_point_source.compress(*layers_[kPointSource].enc, last->point_source, cur.point_source);
        if (layers_[kGpsTime].present && gps_time_change) c->gps.write(*layers_[kGpsTime].enc, cur.gps_time);
        *last = cur;
        last->gps_time_change = gps_time_change;
    }

    std::array<OutLayer, kLayers>& layers() { return layers_; }

private:
    std::array<OutLayer, kLayers> layers_{};
    std::array<std::unique_ptr<Point14Context>, 4> contexts_{};
    std::uint32_t current_ = 0;
};

// Codes the colour (and near infrared) of formats 7 and 8 as Rgb14v3 reads it.
class Rgb14v3Encoder {
public:
    explicit Rgb14v3Encoder(bool nir) : nir_(nir), layers_(nir ? 2 : 1) {}
    std::size_t bytes() const { return nir_ ? 8 : 6; }
    void init(const unsigned char* records, std::size_t n, std::size_t length, std::size_t at,
              std::uint32_t& context) {
        states_.reset();
        RgbState& s = states_.first(context);
        const unsigned char* raw = records + at;
        for (int i = 0; i < 3; ++i) s.last[i] = load<std::uint16_t>(raw + 2 * i);
        layers_[0].begin(bytesChange(records, n, length, at, 6));
        if (nir_) {
            s.last_nir = load<std::uint16_t>(raw + 6);
            layers_[1].begin(bytesChange(records, n, length, at + 6, 2));
        }
    }
    void write(const unsigned char* raw, std::uint32_t& context) {
        RgbState& s = states_.select(context);
        if (layers_[0].present) {
            std::uint16_t v[3];
            for (int i = 0; i < 3; ++i) v[i] = load<std::uint16_t>(raw + 2 * i);
            s.rgb.encode(*layers_[0].enc, s.last, v);
            std::memcpy(s.last, v, sizeof v);
        }
        if (!nir_ || !layers_[1].present) return;
        ArithmeticEncoder& enc = *layers_[1].enc;
        const std::uint16_t v = load<std::uint16_t>(raw + 6);
        const std::int32_t lo = v & 0xFF, hi = v >> 8;
        const std::int32_t last_lo = s.last_nir & 0xFF, last_hi = s.last_nir >> 8;
        const std::uint32_t sym = (lo != last_lo ? 1u : 0u) | (hi != last_hi ? 2u : 0u);
        enc.encodeSymbol(s.nir_used, sym);
        if (sym & 1u) enc.encodeSymbol(s.nir_diff[0], fold8(lo - last_lo));
        if (sym & 2u) enc.encodeSymbol(s.nir_diff[1], fold8(hi - last_hi));
        s.last_nir = v;
    }
    std::vector<OutLayer>& layers() { return layers_; }

private:
    bool nir_;
    std::vector<OutLayer> layers_;
    ChannelStates<RgbState> states_;
};

// Codes the extra bytes after the layered core as Byte14v3 reads them: each
// byte in a layer of its own.
class Byte14v3Encoder {
public:
    explicit Byte14v3Encoder(std::uint32_t n) : layers_(n) {}
    std::size_t bytes() const { return layers_.size(); }
    void init(const unsigned char* records, std::size_t n, std::size_t length, std::size_t at,
              std::uint32_t& context) {
        states_.reset();
        ByteState& s = states_.first(context);
        s.last.assign(records + at, records + at + layers_.size());
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            s.models.emplace_back(256);
            layers_[i].begin(bytesChange(records, n, length, at + i, 1));
        }
    }
    void write(const unsigned char* raw, std::uint32_t& context) {
        ByteState& s = states_.select(context);
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            if (!layers_[i].present) continue;
            layers_[i].enc->encodeSymbol(s.models[i], fold8(static_cast<std::int32_t>(raw[i]) - s.last[i]));
            s.last[i] = raw[i];
        }
    }
    std::vector<OutLayer>& layers() { return layers_; }

private:
    std::vector<OutLayer> layers_;
    ChannelStates<ByteState> states_;
};

// Any combination of items, one call per item and record.
class AnyRecord final : public PointwiseRecord {
public:
    // items and offsets run in parallel: item i starts at offsets[i] of each record, and length is
    // the step from one record to the next.
    AnyRecord(std::vector<std::unique_ptr<PointwiseItem>> items, std::vector<std::uint32_t> offsets,
              std::uint32_t length)
        : items_(std::move(items)), offsets_(std::move(offsets)), length_(length) {}
    void init(const unsigned char* first) override {
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->init(first + offsets_[i]);
    }
    void read(ArithmeticDecoder& dec, unsigned char* out, std::size_t n) override {
        for (std::size_t p = 0; p < n; ++p, out += length_) {
            // The items are decoded record by record in their order, since they draw from one
            // common stream.
            for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->read(dec, out + offsets_[i]);
        }
    }

private:
    std::vector<std::unique_ptr<PointwiseItem>> items_;
    std::vector<std::uint32_t> offsets_;
    std::uint32_t length_;
};

// A fixed combination of items of known sizes, called directly.
template <class... Items>
class FixedRecord final : public PointwiseRecord {
public:
    void init(const unsigned char* first) override {
        std::apply(
            [&](auto&... item) {
                // The comma fold runs from left to right, so each item starts where the sizes
                // before it end: 0, 20 and 28 for core, time and colour.
                std::size_t at = 0;
                ((item.init(first + at), at += sizeOf(item)), ...);
            },
            items_);
    }
    void read(ArithmeticDecoder& dec, unsigned char* out, std::size_t n) override {
        constexpr std::size_t kLength = (Items::kBytes + ...);
        // The coder's state as a local whose address never leaves the
        // inlined decoding: it stays in registers from symbol to symbol.
        ArithmeticDecoder local = dec;
        for (std::size_t p = 0; p < n; ++p, out += kLength) readOne(local, out, std::index_sequence_for<Items...>{});
        // Hands position and overrun back to the caller's decoder, so that the next call goes on
        // from here.
        dec = local;
    }

private:
    template <class Item>
    static constexpr std::size_t sizeOf(const Item&) {
        return Item::kBytes;
    }
    template <std::size_t... I>
    QZ_LAZ_INLINE void readOne(ArithmeticDecoder& dec, unsigned char* out, std::index_sequence<I...>) {
        std::size_t at = 0;
        ((std::get<I>(items_).read(dec, out + at), at += Items::kBytes), ...);
    }
    std::tuple<Items...> items_;
};

bool isItem(const ItemSpec& s, ItemType type, std::uint16_t size, std::uint16_t version) {
    return s.type == type && s.size == size && s.version == version;
}

}  // namespace

// The usual version 2 combinations get a record type with direct calls; others are built item by
// item. The result is null as soon as one item has a type, size or version that no decoder
// handles.
std::unique_ptr<PointwiseRecord> makePointwiseRecord(const std::vector<ItemSpec>& items) {
    const std::size_t n = items.size();
    if (n >= 1 && isItem(items[0], ItemType::point10, 20, 2)) {
        const bool gps = n >= 2 && isItem(items[1], ItemType::gpstime11, 8, 2);
        // The colour must be the last item and directly follow the core or the time: with a time
        // it is looked for at index 2 of three, without one at index 1 of two.
        const bool rgb = n == 2u + (gps ? 1u : 0u) && isItem(items[n - 1], ItemType::rgb12, 6, 2);
        if (n == 1) return std::make_unique<FixedRecord<Point10v2>>();
        if (n == 2 && gps) return std::make_unique<FixedRecord<Point10v2, GpsTime11v2>>();
        if (n == 2 && rgb) return std::make_unique<FixedRecord<Point10v2, Rgb12v2>>();
        if (n == 3 && gps && rgb) return std::make_unique<FixedRecord<Point10v2, GpsTime11v2, Rgb12v2>>();
    }
    std::vector<std::unique_ptr<PointwiseItem>> decoders;
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    for (const auto& item : items) {
        decoders.push_back(makePointwiseItem(item));
        if (!decoders.back()) return nullptr;
        // Offsets are the running sum of the sizes, and the final sum is the record length.
        offsets.push_back(at);
        at += item.size;
    }
    return std::make_unique<AnyRecord>(std::move(decoders), std::move(offsets), at);
}

namespace {

// The records after the first coded by the given item encoders, called
// directly on an encoder on the stack, and, when extra > 0, that many extra
// bytes after their items.
template <class... Items>
std::vector<unsigned char> compressRecords(const unsigned char* records, std::size_t n, std::uint32_t extra) {
    constexpr std::size_t kItems = (Items::kBytes + ...);
    const std::size_t length = kItems + extra;
    std::vector<unsigned char> out(records, records + (n > 0 ? length : 0));
    if (n == 0) return out;
    auto items = std::make_unique<std::tuple<Items...>>();
    std::apply(
        [&](auto&... item) {
            std::size_t at = 0;
            ((item.init(records + at), at += Items::kBytes), ...);
        },
        *items);
    std::unique_ptr<Bytev2Encoder> bytes;
    if (extra > 0) {
        bytes = std::make_unique<Bytev2Encoder>(extra);
        bytes->init(records + kItems);
    }
    ArithmeticEncoder enc(out);
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned char* record = records + i * length;
        std::apply(
            [&](auto&... item) {
                std::size_t at = 0;
                ((item.write(enc, record + at), at += Items::kBytes), ...);
            },
            *items);
        if (bytes) bytes->write(enc, record + kItems);
    }
    enc.done();
    return out;
}

}  // namespace

std::vector<unsigned char> compressPointwiseChunk(const unsigned char* records, std::size_t n,
                                                  const PointwiseLayout& layout) {
    const std::uint32_t e = layout.extra;
    if (layout.gps && layout.rgb)
        return compressRecords<Point10v2Encoder, GpsTime11v2Encoder, Rgb12v2Encoder>(records, n, e);
    if (layout.gps) return compressRecords<Point10v2Encoder, GpsTime11v2Encoder>(records, n, e);
    if (layout.rgb) return compressRecords<Point10v2Encoder, Rgb12v2Encoder>(records, n, e);
    return compressRecords<Point10v2Encoder>(records, n, e);
}

std::vector<ItemSpec> PointwiseLayout::items() const {
    std::vector<ItemSpec> out{{ItemType::point10, 20, 2}};
    if (gps) out.push_back({ItemType::gpstime11, 8, 2});
    if (rgb) out.push_back({ItemType::rgb12, 6, 2});
    if (extra > 0) out.push_back({ItemType::byte, static_cast<std::uint16_t>(extra), 2});
    return out;
}

std::uint32_t PointwiseLayout::length() const { return 20 + (gps ? 8 : 0) + (rgb ? 6 : 0) + extra; }

std::vector<ItemSpec> LayeredLayout::items() const {
    std::vector<ItemSpec> out{{ItemType::point14, 30, 3}};
    if (nir) {
        out.push_back({ItemType::rgbnir14, 8, 3});
    } else if (rgb) {
        out.push_back({ItemType::rgb14, 6, 3});
    }
    if (extra > 0) out.push_back({ItemType::byte14, static_cast<std::uint16_t>(extra), 3});
    return out;
}

std::uint32_t LayeredLayout::length() const { return 30 + (nir ? 8 : rgb ? 6 : 0) + extra; }

std::vector<unsigned char> compressLayeredChunk(const unsigned char* records, std::size_t n,
                                                const LayeredLayout& layout) {
    if (n == 0) return {};
    const std::size_t length = layout.length();
    std::vector<unsigned char> out(records, records + length);
    format::ByteWriter count;
    count.put<std::uint32_t>(static_cast<std::uint32_t>(n));
    out.insert(out.end(), count.bytes().begin(), count.bytes().end());

    std::uint32_t context = 0;
    auto core = std::make_unique<Point14v3Encoder>();
    core->init(records, n, length, context);
    std::unique_ptr<Rgb14v3Encoder> rgb;
    const std::size_t rgb_at = Point14v3Encoder::kBytes;
    if (layout.rgb || layout.nir) {
        rgb = std::make_unique<Rgb14v3Encoder>(layout.nir);
        rgb->init(records, n, length, rgb_at, context);
    }
    const std::size_t byte_at = rgb_at + (rgb ? rgb->bytes() : 0);
    std::unique_ptr<Byte14v3Encoder> extra;
    if (layout.extra > 0) {
        extra = std::make_unique<Byte14v3Encoder>(layout.extra);
        extra->init(records, n, length, byte_at, context);
    }
    for (std::size_t i = 1; i < n; ++i) {
        const unsigned char* record = records + i * length;
        core->write(record, context);
        if (rgb) rgb->write(record + rgb_at, context);
        if (extra) extra->write(record + byte_at, context);
    }
    // The layer sizes of every item in item order, then the layers.
    std::vector<OutLayer*> layers;
    for (auto& l : core->layers()) layers.push_back(&l);
    if (rgb)
        for (auto& l : rgb->layers()) layers.push_back(&l);
    if (extra)
        for (auto& l : extra->layers()) layers.push_back(&l);
    format::ByteWriter sizes;
    for (OutLayer* l : layers) {
        l->end();
        sizes.put<std::uint32_t>(l->size());
    }
    out.insert(out.end(), sizes.bytes().begin(), sizes.bytes().end());
    for (OutLayer* l : layers)
        if (l->present) out.insert(out.end(), l->bytes.begin(), l->bytes.end());
    return out;
}

// The sizes are checked because the decoders read and write fixed numbers of bytes. Only the byte
// item takes its length from the description, and it needs at least one.
std::unique_ptr<PointwiseItem> makePointwiseItem(const ItemSpec& s) {
    switch (s.type) {
        case ItemType::point10:
            if (s.size != 20) return nullptr;
            if (s.version == 1) return std::make_unique<Point10v1>();
            if (s.version == 2) return std::make_unique<Point10v2>();
            return nullptr;
        case ItemType::gpstime11:
            if (s.size != 8) return nullptr;
            if (s.version == 1) return std::make_unique<GpsTime11v1>();
            if (s.version == 2) return std::make_unique<GpsTime11v2>();
            return nullptr;
        case ItemType::rgb12:
            if (s.size != 6) return nullptr;
            if (s.version == 1) return std::make_unique<Rgb12v1>();
            if (s.version == 2) return std::make_unique<Rgb12v2>();
            return nullptr;
        case ItemType::byte:
            if (s.size == 0) return nullptr;
            if (s.version == 1) return std::make_unique<Bytev1>(s.size);
            if (s.version == 2) return std::make_unique<Bytev2>(s.size);
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace quillet::io::laz

namespace quillet::io::laz {

// Null stands for an item that cannot be decoded: another version, an unknown type or a size that
// differs from the fixed layout.
std::unique_ptr<LayeredItem> makeLayeredItem(const ItemSpec& s) {
    if (s.version != 3) return nullptr;
    switch (s.type) {
        case ItemType::point14:
            return s.size == 30 ? std::make_unique<Point14v3>() : nullptr;
        case ItemType::rgb14:
            return s.size == 6 ? std::make_unique<Rgb14v3>(false) : nullptr;
        case ItemType::rgbnir14:
            return s.size == 8 ? std::make_unique<Rgb14v3>(true) : nullptr;
        case ItemType::byte14:
            return s.size != 0 ? std::make_unique<Byte14v3>(s.size) : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace quillet::io::laz
