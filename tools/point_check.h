// The check behind `quillet verify`, independent of the codec: every input
// point must have a decoded point within r / 2 on each axis, and every decoded
// point an input point within r / 2 (each bound widened by a small tolerance,
// since coordinates travel as 32-bit floats relative to an offset). Both
// clouds are sorted by grid cell and matched in one merge-like pass, so the
// check costs a sort and a few steps per point. Nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::tool {

struct PointSet {
    std::vector<double> x, y, z;
    std::size_t size() const { return x.size(); }
    void add(double px, double py, double pz) {
        x.push_back(px);
        y.push_back(py);
        z.push_back(pz);
    }
};

struct CheckResult {
    std::int64_t pointsIn = 0;
    std::int64_t pointsOut = 0;
    std::int64_t missing = 0;                 // input points with no decoded point within the bound
    std::int64_t stray = 0;                   // decoded points with no input point within the bound
    std::array<double, 3> maxDisplacement{};  // per axis, over the input points that were matched
    double largestBack = 0;                   // largest axis distance of a matched output point to its nearest input
    double rmsDisplacement = 0;               // of the 3-D distance to the nearest match
    double bound = 0;                         // r / 2
    std::array<double, 3> tolerance{};
    bool passed() const { return missing == 0 && stray == 0; }
};

// Rounding allowance for coordinates kept as floats: a few units in the last
// place of the largest stored magnitude (value minus offset) on that axis.
double floatTolerance(double largestStoredMagnitude);

// Checks output against input for resolution r. False with a reason when the
// clouds span too many cells of that size to index.
bool checkQuantisation(const PointSet& input, const PointSet& output, double resolution,
                       const std::array<double, 3>& tolerance, CheckResult& result, std::string& error);

// The same check against a bound of one's own: bound (r / 2 plus half the
// step of a written file) widened by tolerance on each axis.
bool checkWithin(const PointSet& input, const PointSet& output, double bound,
                 const std::array<double, 3>& tolerance, CheckResult& result, std::string& error);

}  // namespace quillet::tool
