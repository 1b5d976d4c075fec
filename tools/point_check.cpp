#include "point_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::tool {

namespace {

struct CellKey {
    std::int32_t cx, cy, cz;
    bool operator==(const CellKey&) const = default;
    auto operator<=>(const CellKey&) const = default;
};

std::uint64_t hashKey(const CellKey& k) {
    std::uint64_t h = static_cast<std::uint32_t>(k.cx) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint32_t>(k.cy) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint32_t>(k.cz) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ull;
}

// Points of one set grouped by grid cell, found through an open-addressing table.
class CellIndex {
public:
    CellIndex(const PointSet& points, const std::array<double, 3>& origin, double cell)
        : points_(points), origin_(origin), cell_(cell) {}

    bool build() {
        std::vector<std::pair<CellKey, std::uint32_t>> keyed(points_.size());
        for (std::size_t p = 0; p < points_.size(); ++p) {
            CellKey k{};
            if (!keyOf(points_.x[p], points_.y[p], points_.z[p], k)) return false;
            keyed[p] = {k, static_cast<std::uint32_t>(p)};
        }
        std::sort(keyed.begin(), keyed.end());
        order_.resize(keyed.size());
        for (std::size_t n = 0; n < keyed.size(); ++n) order_[n] = keyed[n].second;
        std::size_t slots = 16;
        while (slots < 2 * keyed.size()) slots *= 2;
        table_.assign(slots, kEmpty);
        for (std::size_t n = 0; n < keyed.size();) {
            std::size_t end = n;
            while (end < keyed.size() && keyed[end].first == keyed[n].first) ++end;
            runs_.push_back({keyed[n].first, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(end)});
            std::size_t s = hashKey(keyed[n].first) & (slots - 1);
            while (table_[s] != kEmpty) s = (s + 1) & (slots - 1);
            table_[s] = static_cast<std::uint32_t>(runs_.size() - 1);
            n = end;
        }
        return true;
    }

    // The point nearest to (x, y, z) in the largest-axis sense among those
    // within h[a] along each axis a; false when there is none.
    bool nearest(double x, double y, double z, const std::array<double, 3>& h, std::array<double, 3>& delta) const {
        CellKey lo{}, hi{};
        if (!keyOf(x - h[0], y - h[1], z - h[2], lo) || !keyOf(x + h[0], y + h[1], z + h[2], hi)) return false;
        double best = std::numeric_limits<double>::infinity();
        for (std::int32_t cx = lo.cx; cx <= hi.cx; ++cx) {
            for (std::int32_t cy = lo.cy; cy <= hi.cy; ++cy) {
                for (std::int32_t cz = lo.cz; cz <= hi.cz; ++cz) {
                    const Run* run = find(CellKey{cx, cy, cz});
                    if (run == nullptr) continue;
                    for (std::uint32_t n = run->begin; n < run->end; ++n) {
                        std::uint32_t p = order_[n];
                        double dx = points_.x[p] - x, dy = points_.y[p] - y, dz = points_.z[p] - z;
                        if (std::fabs(dx) > h[0] || std::fabs(dy) > h[1] || std::fabs(dz) > h[2]) continue;
                        double d = std::max({std::fabs(dx), std::fabs(dy), std::fabs(dz)});
                        if (d < best) {
                            best = d;
                            delta = {dx, dy, dz};
                        }
                    }
                }
            }
        }
        return best < std::numeric_limits<double>::infinity();
    }

private:
    struct Run {
        CellKey key;
        std::uint32_t begin, end;
    };
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

    bool keyOf(double x, double y, double z, CellKey& k) const {
        double v[3] = {std::floor((x - origin_[0]) / cell_), std::floor((y - origin_[1]) / cell_),
                       std::floor((z - origin_[2]) / cell_)};
        for (double c : v) {
            if (!(std::fabs(c) < 1.0e9)) return false;
        }
        k = {static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2])};
        return true;
    }

    const Run* find(const CellKey& k) const {
        std::size_t mask = table_.size() - 1;
        for (std::size_t s = hashKey(k) & mask; table_[s] != kEmpty; s = (s + 1) & mask) {
            const Run& r = runs_[table_[s]];
            if (r.key == k) return &r;
        }
        return nullptr;
    }

    const PointSet& points_;
    std::array<double, 3> origin_;
    double cell_;
    std::vector<std::uint32_t> order_;
    std::vector<Run> runs_;
    std::vector<std::uint32_t> table_;
};

}  // namespace

double floatTolerance(double largestStoredMagnitude) {
    // Two roundings to float (input and output) plus the arithmetic around them.
    return 4.0 * std::ldexp(std::max(std::fabs(largestStoredMagnitude), 1.0), -23);
}

bool checkQuantisation(const PointSet& input, const PointSet& output, double resolution,
                       const std::array<double, 3>& tolerance, CheckResult& result, std::string& error) {
    result = CheckResult{};
    result.pointsIn = static_cast<std::int64_t>(input.size());
    result.pointsOut = static_cast<std::int64_t>(output.size());
    result.bound = resolution / 2.0;
    result.tolerance = tolerance;
    if (!std::isfinite(resolution) || resolution <= 0.0) {
        error = "the resolution is not a positive number";
        return false;
    }
    if (input.size() >= std::numeric_limits<std::uint32_t>::max() ||
        output.size() >= std::numeric_limits<std::uint32_t>::max()) {
        error = "too many points to check";
        return false;
    }
    const std::array<double, 3> h{result.bound + tolerance[0], result.bound + tolerance[1], result.bound + tolerance[2]};
    const double cell = 2.0 * std::max({h[0], h[1], h[2]});
    std::array<double, 3> origin{0, 0, 0};
    if (input.size() > 0) origin = {input.x[0], input.y[0], input.z[0]};
    CellIndex decoded(output, origin, cell);
    CellIndex original(input, origin, cell);
    if (!decoded.build() || !original.build()) {
        error = "the clouds span too many cells of this resolution to check";
        return false;
    }
    double sumSquares = 0;
    std::int64_t matched = 0;
    for (std::size_t p = 0; p < input.size(); ++p) {
        std::array<double, 3> d{};
        if (!decoded.nearest(input.x[p], input.y[p], input.z[p], h, d)) {
            ++result.missing;
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            result.maxDisplacement[a] = std::max(result.maxDisplacement[a], std::fabs(d[a]));
        }
        sumSquares += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        ++matched;
    }
    result.rmsDisplacement = matched > 0 ? std::sqrt(sumSquares / static_cast<double>(matched)) : 0.0;
    for (std::size_t p = 0; p < output.size(); ++p) {
        std::array<double, 3> d{};
        if (!original.nearest(output.x[p], output.y[p], output.z[p], h, d)) ++result.stray;
    }
    return true;
}

}  // namespace quillet::tool
