// The cell arithmetic of one axis of a block box as a table of thresholds:
// for every value the cell index that cell_math::cellIndexFast gives and the
// sub-cell digit that cell_math::digitFast gives from that cell's node, found
// by comparisons alone, with no division and no product to check.
//
// Why this is exact: every step of the arithmetic, (v - lo) + 1e-8, then the
// quotient by d (or by s for a digit), is a correctly rounded operation with a
// constant operand, so each is a non-decreasing function of v; the index and,
// within one cell, the digit are therefore non-decreasing in v. The values that
// reach index k (or digit 1, 2 of cell k) thus form an upper set of the doubles,
// and its least member, found once by a search over the ordered doubles with
// the arithmetic itself as the test, decides every value: v reaches k exactly
// when v >= that least member. A set that not even +infinity reaches has NaN as
// its threshold, which no value passes; a NaN value passes none and gets index
// and digit 0, as the arithmetic gives it. Tables are made only for boxes with
// finite bounds and positive finite edges.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "codec/block_encoding.h"

namespace quillet::codec {

class AxisCells {
public:
    struct Cell {
        int index, digit;
    };

    // Whether the table of an axis can be made: finite lower bound, positive
    // finite edges and a cell count that a key can hold.
    static bool fits(double lo, double d, int n, double s) {
        return std::isfinite(lo) && std::isfinite(d) && std::isfinite(s) && d > 0.0 && s > 0.0 && n >= 0 &&
               n < (1 << 16);
    }

    // The axis [lo, ...) of n + 1 cells of edge d and sub-cells of edge s
    // (fits must hold).
    AxisCells(double lo, double d, int n, double s)
        : lo_(lo), inverse_(1.0 / d), n_(n), cells_(static_cast<std::size_t>(n) + 1) {
        using namespace cell_math;
        const double inverseS = 1.0 / s;
        cells_[0].start = -std::numeric_limits<double>::infinity();
        for (int k = 1; k <= n; ++k) {
            cells_[static_cast<std::size_t>(k)].start =
                least([&](double v) { return cellIndexFast(v, lo, d, inverse_, n) >= k; },
                      node(k, d, lo) - 0.00000001);
        }
        for (int k = 0; k <= n; ++k) {
            const double base = node(k, d, lo);
            Entry& e = cells_[static_cast<std::size_t>(k)];
            e.one = least([&](double v) { return digitFast(v - base, s, inverseS) >= 1; }, base + s);
            e.two = least([&](double v) { return digitFast(v - base, s, inverseS) >= 2; }, base + 2.0 * s);
        }
    }

    [[gnu::always_inline]] Cell operator()(double v) const {
        // Only a first guess, held to 0 ... n without branches (NaN as 0):
        // the thresholds decide.
        int k = static_cast<int>(heldTo((v - lo_) * inverse_, static_cast<double>(n_)));
        while (k < n_ && v >= cells_[static_cast<std::size_t>(k) + 1].start) ++k;
        while (k > 0 && !(v >= cells_[static_cast<std::size_t>(k)].start)) --k;
        const Entry& e = cells_[static_cast<std::size_t>(k)];
        return Cell{k, static_cast<int>(v >= e.one) + static_cast<int>(v >= e.two)};
    }

    // The least double (by value; -0 before +0) that passes a test true of
    // every value from some point on; NaN when not even +infinity passes.
    // Starts near estimate, which need not be close.
    template <class Test>
    static double least(const Test& test, double estimate) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        if (!test(inf)) return std::numeric_limits<double>::quiet_NaN();
        if (test(-inf)) return -inf;
        // below fails the test, above passes it; below < above.
        std::uint64_t below = orderOf(-inf), above = orderOf(inf);
        std::uint64_t e = orderOf(estimate);
        if (!(e > below)) e = below + 1;
        if (!(e < above)) e = above - 1;
        constexpr std::uint64_t kLongest = std::uint64_t{1} << 62;
        if (test(valueOf(e))) {
            above = e;
            for (std::uint64_t step = 1; above - below > step && step < kLongest; step *= 2) {
                const std::uint64_t c = above - step;
                if (!test(valueOf(c))) {
                    below = c;
                    break;
                }
                above = c;
            }
        } else {
            below = e;
            for (std::uint64_t step = 1; above - below > step && step < kLongest; step *= 2) {
                const std::uint64_t c = below + step;
                if (test(valueOf(c))) {
                    above = c;
                    break;
                }
                below = c;
            }
        }
        while (above - below > 1) {
            const std::uint64_t mid = below + (above - below) / 2;
            (test(valueOf(mid)) ? above : below) = mid;
        }
        return valueOf(above);
    }

private:
    struct Entry {
        double start = 0.0;  // the least value of this cell (index k)
        double one = 0.0;    // the least value of digit 1 in it
        double two = 0.0;    // the least value of digit 2 in it
    };

    // The doubles from -infinity to +infinity in ascending order as unsigned
    // integers (-0 just before +0).
    static std::uint64_t orderOf(double v) {
        const auto b = std::bit_cast<std::uint64_t>(v);
        return (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
    }
    static double valueOf(std::uint64_t k) {
        return std::bit_cast<double>((k >> 63) != 0 ? (k & ~(std::uint64_t{1} << 63)) : ~k);
    }

    double lo_, inverse_;
    int n_;
    std::vector<Entry> cells_;  // n + 1
};

}  // namespace quillet::codec
