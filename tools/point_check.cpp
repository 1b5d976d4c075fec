/*
 * Compares two point clouds in both directions: for each input point the nearest decoded point,
 * then for each decoded point the nearest input point. checkQuantisation turns a resolution into a
 * bound and hands over to checkWithin, which sorts both clouds with sortByCell on one shared grid
 * and runs nearestAll twice. A return value of true says that the comparison was carried out;
 * whether the clouds agree is read from CheckResult::passed().
 */
#include "point_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::tool {

namespace {

// The defaulted comparison goes by cx, then cy, then cz; nearestAll relies on that order for its
// cursors.
struct CellKey {
    std::int32_t cx, cy, cz;
    bool operator==(const CellKey&) const = default;
    auto operator<=>(const CellKey&) const = default;
};

using Point = std::array<double, 3>;

// A point set sorted by grid cell (x cell, then y, then z).
struct SortedCloud {
    std::vector<CellKey> keys;
    std::vector<Point> points;
};

bool keyOf(const Point& p, const Point& origin, double cell, CellKey& k) {
    double v[3];
    for (int a = 0; a < 3; ++a) {
        // floor, not truncation: -0.5 belongs to cell -1, whereas a cast would put it in cell 0
        // with 0.5.
        v[a] = std::floor((p[static_cast<std::size_t>(a)] - origin[static_cast<std::size_t>(a)]) / cell);
        // Written as a negation so that NaN fails too. The limit keeps the casts and the later
        // steps to neighbour cells inside 32 bits.
        if (!(std::fabs(v[a]) < 1.0e9)) return false;
    }
    k = {static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2])};
    return true;
}

bool sortByCell(const PointSet& set, const Point& origin, double cell, SortedCloud& out) {
    std::vector<std::pair<CellKey, std::uint32_t>> keyed(set.size());
    for (std::size_t p = 0; p < set.size(); ++p) {
        if (!keyOf({set.x[p], set.y[p], set.z[p]}, origin, cell, keyed[p].first)) return false;
        keyed[p].second = static_cast<std::uint32_t>(p);
    }
    std::sort(keyed.begin(), keyed.end());
    out.keys.resize(keyed.size());
    out.points.resize(keyed.size());
    for (std::size_t n = 0; n < keyed.size(); ++n) {
        std::uint32_t p = keyed[n].second;
        out.keys[n] = keyed[n].first;
        out.points[n] = {set.x[p], set.y[p], set.z[p]};
    }
    return true;
}

// For every query point, the target nearest to it in the largest-axis sense
// among those within h[a] along each axis a. With cells of edge at least
// max(h), such targets lie in the 3 x 3 x 3 cells around the query's cell.
// Queries are visited in cell order, so the start of each of the nine target
// columns (x cell + dx, y cell + dy, z cells from z - 1) only moves forward:
// one merge-like pass over both clouds.
template <typename Visit>
void nearestAll(const SortedCloud& queries, const SortedCloud& targets, const Point& h, Visit visit) {
    std::size_t cursor[9] = {0};
    const std::size_t count = targets.keys.size();
    for (std::size_t q = 0; q < queries.keys.size(); ++q) {
        const CellKey& k = queries.keys[q];
        const Point& p = queries.points[q];
        double best = std::numeric_limits<double>::infinity();
        Point delta{};
        for (int c = 0; c < 9; ++c) {
            // c = 5 stands for the column one step up in y at the same x: 5 / 3 - 1 = 0 and 5 % 3
            // - 1 = 1.
            const std::int32_t cx = k.cx + c / 3 - 1, cy = k.cy + c % 3 - 1;
            const CellKey first{cx, cy, k.cz - 1};
            std::size_t& n = cursor[c];
            while (n < count && targets.keys[n] < first) ++n;
            // Scans with a copy of the cursor, since the next query may lie in the same cell and
            // need these targets again.
            for (std::size_t m = n; m < count; ++m) {
                const CellKey& t = targets.keys[m];
                if (t.cx != cx || t.cy != cy || t.cz > k.cz + 1) break;
                const Point& o = targets.points[m];
                double dx = o[0] - p[0], dy = o[1] - p[1], dz = o[2] - p[2];
                if (std::fabs(dx) > h[0] || std::fabs(dy) > h[1] || std::fabs(dz) > h[2]) continue;
                double d = std::max({std::fabs(dx), std::fabs(dy), std::fabs(dz)});
                if (d < best) {
                    best = d;
                    delta = {dx, dy, dz};
                }
            }
        }
        visit(best < std::numeric_limits<double>::infinity(), delta);
    }
}

}  // namespace

double floatTolerance(double largestStoredMagnitude) {
    // Two roundings to float (input and output) plus the arithmetic around them.
    return 4.0 * std::ldexp(std::max(std::fabs(largestStoredMagnitude), 1.0), -23);
}

bool checkQuantisation(const PointSet& input, const PointSet& output, double resolution,
                       const std::array<double, 3>& tolerance, CheckResult& result, std::string& error) {
    if (!std::isfinite(resolution) || resolution <= 0.0) {
        result = CheckResult{};
        result.bound = resolution / 2.0;
        error = "the resolution is not a positive number";
        return false;
    }
    return checkWithin(input, output, resolution / 2.0, tolerance, result, error);
}

bool checkWithin(const PointSet& input, const PointSet& output, double bound,
                 const std::array<double, 3>& tolerance, CheckResult& result, std::string& error) {
    result = CheckResult{};
    result.pointsIn = static_cast<std::int64_t>(input.size());
    result.pointsOut = static_cast<std::int64_t>(output.size());
    result.bound = bound;
    result.tolerance = tolerance;
    if (!std::isfinite(bound) || bound <= 0.0) {
        error = "the bound is not a positive number";
        return false;
    }
    // sortByCell keeps each point's index in 32 bits.
    if (input.size() >= std::numeric_limits<std::uint32_t>::max() ||
        output.size() >= std::numeric_limits<std::uint32_t>::max()) {
        error = "too many points to check";
        return false;
    }
    const std::array<double, 3> h{result.bound + tolerance[0], result.bound + tolerance[1],
                                  result.bound + tolerance[2]};
    // The largest of the three, so that a partner within h is at most one cell away on each axis.
    const double cell = std::max({h[0], h[1], h[2]});
    Point origin{0, 0, 0};
    // Counting cells from a data point keeps the indices small for clouds far from zero; both
    // clouds must share this origin for their keys to be comparable.
    if (input.size() > 0) origin = {input.x[0], input.y[0], input.z[0]};
    SortedCloud original, decoded;
    if (!sortByCell(input, origin, cell, original) || !sortByCell(output, origin, cell, decoded)) {
        error = "the clouds span too many cells of this resolution to check";
        return false;
    }
    double sumSquares = 0;
    std::int64_t matched = 0;
    // Matches are not exclusive: one decoded point may serve several input points, so two inputs
    // that decode to one point do not count as missing.
    nearestAll(original, decoded, h, [&](bool found, const Point& d) {
        if (!found) {
            ++result.missing;
            return;
        }
        for (std::size_t a = 0; a < 3; ++a)
            result.maxDisplacement[a] = std::max(result.maxDisplacement[a], std::fabs(d[a]));
        sumSquares += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        ++matched;
    });
    result.rmsDisplacement = matched > 0 ? std::sqrt(sumSquares / static_cast<double>(matched)) : 0.0;
    // The reverse pass finds decoded points with no input near them, which the first pass cannot
    // notice.
    nearestAll(decoded, original, h, [&](bool found, const Point& d) {
        if (!found) {
            ++result.stray;
            return;
        }
        result.largestBack = std::max({result.largestBack, std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
    });
    return true;
}

}  // namespace quillet::tool
