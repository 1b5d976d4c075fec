/*
 * Builds repeatable test clouds, moves them between a vector of points and three coordinate
 * arrays, and measures how well one cloud stands for another. checkPromise puts each cloud in a
 * Grid and looks for neighbours in both directions, then searches the output for points that crowd
 * each other. A Grid keeps indices and not points, so every look-up must be given the same,
 * unchanged cloud it was built from.
 */
#include "support/cloud_check.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <unordered_map>

namespace quillet::test {

// Each point uses three random draws, even where the roof or lake then replaces z. A shorter cloud
// with the same seed is therefore the start of a longer one. The ground stays between 92 and
// 108.3, so the roof at 125 stands clear of it.
Cloud syntheticCloud(std::size_t n, double x0, double y0, double extent, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Cloud cloud;
    cloud.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double fx = u(rng), fy = u(rng);
        double z = 100.0 + 8.0 * std::sin(fx * 7.0) * std::cos(fy * 5.0) + 0.3 * u(rng);
        if (fx > 0.6 && fx < 0.7 && fy > 0.2 && fy < 0.3) z = 125.0;  // a flat roof
        if (fx < 0.15 && fy < 0.15) z = 95.5;                          // a lake
        cloud.push_back({x0 + fx * extent, y0 + fy * extent, z});
    }
    return cloud;
}

// An empty cloud gives inverted bounds, minima 1e300 and maxima -1e300. The initialiser relies on
// the three minima being declared before the maxima.
Bounds boundsOf(const Cloud& cloud) {
    Bounds b{1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const Point& p : cloud) {
        b.min_x = std::min(b.min_x, p.x);
        b.min_y = std::min(b.min_y, p.y);
        b.min_z = std::min(b.min_z, p.z);
        b.max_x = std::max(b.max_x, p.x);
        b.max_y = std::max(b.max_y, p.y);
        b.max_z = std::max(b.max_z, p.z);
    }
    return b;
}

void toArrays(const Cloud& cloud, DoubleArray1Doffset& x, DoubleArray1Doffset& y, DoubleArray1Doffset& z) {
    const long n = static_cast<long>(cloud.size());
    x.initialize(n);
    y.initialize(n);
    z.initialize(n);
    // Leaves before boundsOf, whose 1e300 for an empty cloud would otherwise become the offsets.
    if (n == 0) return;
    const Bounds b = boundsOf(cloud);
    // The offsets are in place before the first value is stored, because getVal adds them back to
    // what the array holds.
    x.setOffset(b.min_x);
    y.setOffset(b.min_y);
    for (long i = 0; i < n; ++i) {
        x.setVal(i, cloud[static_cast<std::size_t>(i)].x);
        y.setVal(i, cloud[static_cast<std::size_t>(i)].y);
        z.setVal(i, cloud[static_cast<std::size_t>(i)].z);
    }
}

// count must not exceed the size of any of the arrays. A negative one turns into a huge size and
// makes reserve throw.
Cloud fromArrays(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                 int count) {
    Cloud cloud;
    cloud.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) cloud.push_back({x.getVal(i), y.getVal(i), z.getVal(i)});
    return cloud;
}

namespace {

struct Key {
    std::int64_t i, j, k;
    // Different cells may share a hash, and this comparison is what keeps them apart in the map.
    bool operator==(const Key& o) const { return i == o.i && j == o.j && k == o.k; }
};
struct KeyHash {
    std::size_t operator()(const Key& key) const {
        // In unsigned arithmetic: cells of coordinates far from 0 wrap, as a hash may.
        const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
        return static_cast<std::size_t>(u(key.i) * 73856093u ^ u(key.j) * 19349663u ^ u(key.k) * 83492791u);
    }
};

// Points hashed by cells of edge r, for neighbour look-ups within r / 2.
class Grid {
public:
    // r must be above 0, as each coordinate is divided by it. Points in one cell keep the order of
    // the cloud.
    Grid(const Cloud& cloud, double r) : r_(r) {
        for (std::size_t n = 0; n < cloud.size(); ++n) cells_[keyOf(cloud[n])].push_back(n);
    }
    // The nearest point (Chebyshev) within limit on every axis, or -1.
    long nearest(const Cloud& cloud, const Point& p, double limit, double* dx, double* dy, double* dz) const {
        const Key c = keyOf(p);
        long best = -1;
        double bestD = 1e300;
        // One cell to each side is enough as long as limit is at most r. With r = 1, a point at
        // 0.9 is in cell 0 and one at 1.3, 0.4 away, in cell 1.
        for (std::int64_t a = -1; a <= 1; ++a)
            for (std::int64_t b = -1; b <= 1; ++b)
                for (std::int64_t d = -1; d <= 1; ++d) {
                    auto it = cells_.find(Key{c.i + a, c.j + b, c.k + d});
                    if (it == cells_.end()) continue;
                    for (std::size_t n : it->second) {
                        const Point& q = cloud[n];
                        const double ex = std::fabs(q.x - p.x), ey = std::fabs(q.y - p.y), ez = std::fabs(q.z - p.z);
                        if (ex > limit || ey > limit || ez > limit) continue;
                        const double dist = std::max({ex, ey, ez});
                        // On equal distances the first point found stays. The displacements are
                        // written only with a hit, so they always belong to the returned index.
                        if (dist < bestD) {
                            bestD = dist;
                            best = static_cast<long>(n);
                            if (dx) *dx = ex;
                            if (dy) *dy = ey;
                            if (dz) *dz = ez;
                        }
                    }
                }
        return best;
    }

    // How many points lie within limit of p on every axis.
    std::size_t countWithin(const Cloud& cloud, const Point& p, double limit) const {
        const Key c = keyOf(p);
        // When p is itself in the cloud it counts too, so the result is then at least 1.
        std::size_t found = 0;
        for (std::int64_t a = -1; a <= 1; ++a)
            for (std::int64_t b = -1; b <= 1; ++b)
                for (std::int64_t d = -1; d <= 1; ++d) {
                    auto it = cells_.find(Key{c.i + a, c.j + b, c.k + d});
                    if (it == cells_.end()) continue;
                    for (std::size_t n : it->second) {
                        const Point& q = cloud[n];
                        if (std::fabs(q.x - p.x) <= limit && std::fabs(q.y - p.y) <= limit &&
                            std::fabs(q.z - p.z) <= limit)
                            ++found;
                    }
                }
        return found;
    }

private:
    Key keyOf(const Point& p) const {
        // Rounds down rather than towards 0: with r = 1, -0.3 falls in cell -1 and 0.3 in cell 0.
        // Truncation would put both in cell 0 and make it twice as wide as the others.
        return Key{static_cast<std::int64_t>(std::floor(p.x / r_)), static_cast<std::int64_t>(std::floor(p.y / r_)),
                   static_cast<std::int64_t>(std::floor(p.z / r_))};
    }
    double r_;
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> cells_;
};

}  // namespace

PromiseReport checkPromise(const Cloud& input, const Cloud& output, double r, double tol) {
    PromiseReport report;
    const double limit = r / 2.0 + tol;
    const Grid outputs(output, r);
    for (const Point& p : input) {
        double dx = 0, dy = 0, dz = 0;
        // An input without a neighbour is counted and left out of the maxima, so small maxima mean
        // little unless this count is 0.
        if (outputs.nearest(output, p, limit, &dx, &dy, &dz) < 0) {
            ++report.inputWithoutNeighbour;
            continue;
        }
        report.maxDx = std::max(report.maxDx, dx);
        report.maxDy = std::max(report.maxDy, dy);
        report.maxDz = std::max(report.maxDz, dz);
    }
    // The opposite direction needs its own grid: an output point far from every input would go
    // unnoticed in the first pass.
    const Grid inputs(input, r);
    for (const Point& q : output) {
        if (inputs.nearest(input, q, limit, nullptr, nullptr, nullptr) < 0) ++report.outputWithoutSource;
    }
    // Two returned points closer than r / 2 on every axis stand for one sub-cell.
    for (const Point& q : output) {
        // Each point finds itself, so only a count above 1 means company. Two points close
        // together are both counted, which makes duplicateOutputs 2 for one pair.
        if (outputs.countWithin(output, q, r / 4.0) > 1) ++report.duplicateOutputs;
    }
    return report;
}

std::string PromiseReport::describe() const {
    std::ostringstream s;
    s << "inputs without a returned point: " << inputWithoutNeighbour
      << ", returned points without an input: " << outputWithoutSource << ", duplicates: " << duplicateOutputs
      << ", max displacement: " << maxDx << " " << maxDy << " " << maxDz;
    return s.str();
}

}  // namespace quillet::test
