// Clouds for tests and the promise a decompressed cloud keeps: every input
// point has a returned point within r / 2 on each axis, and every returned
// point stands for at least one input point within r / 2.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/arrays.h"

namespace quillet::test {

struct Point {
    double x, y, z;
};

using Cloud = std::vector<Point>;

// n points of rolling ground with a flat roof and a flat lake, inside
// [x0, x0 + extent] x [y0, y0 + extent], deterministic for a seed.
Cloud syntheticCloud(std::size_t n, double x0, double y0, double extent, unsigned seed);

// The cloud in three arrays (offsets at the minima of x and y, as the loader
// does), and back.
void toArrays(const Cloud& cloud, DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z);
Cloud fromArrays(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 int count);

struct Bounds {
    double min_x, min_y, min_z, max_x, max_y, max_z;
};
Bounds boundsOf(const Cloud& cloud);

struct PromiseReport {
    std::size_t inputWithoutNeighbour = 0;   // must be 0
    std::size_t outputWithoutSource = 0;     // must be 0
    std::size_t duplicateOutputs = 0;        // must be 0
    double maxDx = 0, maxDy = 0, maxDz = 0;  // over inputs, to their nearest output
    std::string describe() const;
};

// Checks the promise with tolerance tol for the float storage.
PromiseReport checkPromise(const Cloud& input, const Cloud& output, double r, double tol);

}  // namespace quillet::test
