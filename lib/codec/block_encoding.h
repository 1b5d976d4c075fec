// The arithmetic of block encoding: the points inside one block's box become
// one 27-bit mask per cell, bit 9a + 3b + c standing for the sub-cell with
// digits (a, b, c) along x, y, z. A block has (nx + 1) (ny + 1) (nz + 1)
// cells; the extra layer only receives points that rounding places on the far
// face. Every encoder of the code base decides with these functions, so that
// all agree bit for bit (codec/sparse_blocks.h is the one the pipelines use).
#pragma once

#include <cstdint>

#include "codec/tile_grid.h"

namespace quillet::codec {

namespace cell_math {

inline bool inBox(const GridBox& box, double X, double Y, double Z) {
    return box.x0 <= X && X < box.x1 && box.y0 <= Y && Y < box.y1 && box.z0 <= Z && Z < box.z1;
}

// trunc(((v - lo) + 1e-8) / d), a negative index raised to 0 and, so that no
// write can leave the cell array, one beyond the extra layer lowered to it.
inline int cellIndex(double v, double lo, double d, int n) {
    const double q = ((v - lo) + 0.00000001) / d;
    if (!(q >= 1.0)) return 0;
    if (q >= static_cast<double>(n)) return n;
    return static_cast<int>(q);
}

inline int digit(double offset, double s) {
    const double q = (offset + 0.00000001) / s;
    if (!(q >= 1.0)) return 0;  // trunc toward zero
    if (q >= 2.0) return 2;     // a 3 from rounding is placed in digit 2
    return 1;
}

// The bit (0 ... 26) of a point in the cell whose lower corner is (xn, yn, zn).
inline int subcellBit(double X, double Y, double Z, double xn, double yn, double zn, double s) {
    return (digit(X - xn, s) * 3 + digit(Y - yn, s)) * 3 + digit(Z - zn, s);
}

inline double node(int i, double d, double lo) { return static_cast<double>(i) * d + lo; }

// t / d as far as the decisions above can tell: the product with the
// reciprocal is within a few units in the last place of the quotient, so
// where it lies clearly between two whole numbers every comparison with a
// whole number and the truncation agree with those of the quotient itself;
// near a whole number (or for NaN) the quotient is computed.
[[gnu::always_inline]] inline double quotient(double t, double d, double inverse) {
    const double q = t * inverse;
    if (!(q > -1e15 && q < 1e15)) return t / d;
    double f = static_cast<double>(static_cast<std::int64_t>(q));  // trunc, then floor
    if (f > q) f -= 1.0;
    const double margin = (q < 0.0 ? -q : q) * 1e-12 + 1e-12;
    if (q - f > margin && (f + 1.0) - q > margin) return q;
    return t / d;
}

// cellIndex and digit with the reciprocals of d and s, same results.
[[gnu::always_inline]] inline int cellIndexFast(double v, double lo, double d, double inverse, int n) {
    const double q = quotient((v - lo) + 0.00000001, d, inverse);
    if (!(q >= 1.0)) return 0;
    if (q >= static_cast<double>(n)) return n;
    return static_cast<int>(q);
}

[[gnu::always_inline]] inline int digitFast(double offset, double s, double inverse) {
    const double q = quotient(offset + 0.00000001, s, inverse);
    if (!(q >= 1.0)) return 0;
    if (q >= 2.0) return 2;
    return 1;
}

}  // namespace cell_math

}  // namespace quillet::codec
