/*
 * Turns a file's coordinate columns into the cloud the viewer draws, and words its figures for
 * display. buildViewCloud measures the bounds over the whole file, samples the points, stores them
 * relative to the centre, finds the ramp's span, colours them and estimates the spacing last. That
 * order matters: the colour functions fill an already sized colours vector, and the spacing
 * estimate relies on shown(), which is that vector's size. The colour functions read only what the
 * cloud holds, so they can be run again on a finished one.
 */
#include "view_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "colour_ramp.h"
#include "point_sampler.h"

namespace quillet::viewer {

namespace {

// At most this many values go into the lattice test.
constexpr std::int64_t kLatticeSample = 200000;
// A decompressed LAS file stores coordinates at 0.01; a lattice that fine
// says nothing about the compressed grid.
constexpr double kFinestGridOfLas = 0.02;

// Tests one axis, 0 for x and 1 for y. The shown points are in random order, so the first n are a
// uniform sample of them.
std::optional<double> columnStep(const ViewCloud& cloud, int axis) {
    const std::size_t n = std::min<std::size_t>(cloud.shown(), kLatticeSample);
    if (n < 16) return std::nullopt;
    std::vector<double> v(n);
    double reach = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = cloud.xyz[i * 3 + axis];
        reach = std::max(reach, std::fabs(v[i]));
    }
    // The shown floats carry about one unit in the last place of error, and
    // the library's own floats as much again.
    const double tolerance = std::max(reach, 1.0) * 8.0 * 1.2e-7;
    // With a reach of 500 the tolerance is 0.00048, and latticeStep then refuses steps of 0.0019
    // or less.
    return latticeStep(std::move(v), tolerance);
}

// Reports a grid only when x and y both have a step and the two agree within 1 percent; otherwise
// it falls back to the mean spacing.
Spacing findSpacing(const ViewCloud& cloud) {
    const auto sx = columnStep(cloud, 0);
    const auto sy = columnStep(cloud, 1);
    if (sx && sy && std::fabs(*sx - *sy) <= 0.01 * std::max(*sx, *sy)) {
        const double step = (*sx + *sy) / 2;
        if (cloud.compressed || step >= kFinestGridOfLas) return Spacing{Spacing::Kind::Grid, step};
    }
    const double area = (cloud.max[0] - cloud.min[0]) * (cloud.max[1] - cloud.min[1]);
    if (cloud.pointsInFile > 0 && area > 0) {
        // Uses the file's point count, not the sample's, so the figure does not change with the
        // number of points shown: 40000 points on 100 by 100 give 0.5.
        return Spacing{Spacing::Kind::Mean, std::sqrt(area / static_cast<double>(cloud.pointsInFile))};
    }
    return Spacing{};
}

}  // namespace

// Sorts the values, takes the gaps between distinct levels, guesses the step from the smallest
// gaps and then checks that nearly all gaps are multiples of it. Gaps of 0.5, 0.5 and 1.0 would
// suggest 0.5, with the last one counting as two steps.
std::optional<double> latticeStep(std::vector<double> values, double tolerance) {
    std::sort(values.begin(), values.end());
    std::vector<double> gaps;
    double last = 0.0;
    bool first = true;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        if (first) {
            last = v;
            first = false;
        } else if (v - last > tolerance) {
            // last moves only when a gap is accepted, so values within the tolerance of a level's
            // first value merge into that level.
            gaps.push_back(v - last);
            last = v;
        }
    }
    if (gaps.size() < 8) return std::nullopt;
    const double smallest = *std::min_element(gaps.begin(), gaps.end());
    // A smallest gap this close to the tolerance could be rounding error rather than a step.
    if (!(smallest > 4 * tolerance)) return std::nullopt;
    std::vector<double> near;
    for (double g : gaps) {
        // Leaves out gaps of two or more steps. The smallest gap itself always qualifies, so near
        // is not empty and the median below exists.
        if (g < smallest * 1.5) near.push_back(g);
    }
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
    const double step = near[near.size() / 2];
    // On a lattice every gap is a whole number of steps.
    std::size_t whole = 0;
    for (double g : gaps) {
        const double m = g / step;
        // The deviation is turned back into coordinate units. Both ends of a gap may be off by the
        // tolerance, hence twice that, plus 2 percent of the step.
        if (std::fabs(m - std::round(m)) * step <= 2 * tolerance + step * 0.02) ++whole;
    }
    // The integer division rounds down: of 8 gaps 7 must fit, of 20 gaps 19.
    if (whole < gaps.size() * 95 / 100) return std::nullopt;
    return step;
}

ViewCloud buildViewCloud(const std::string& fileName, bool compressed, CoordinateColumn x, CoordinateColumn y,
                         CoordinateColumn z, std::int64_t total, std::int64_t maxPoints, std::uint64_t seed,
                         const PointAttributes* attributes, ColourBy colourBy) {
    ViewCloud cloud;
    cloud.fileName = fileName;
    cloud.compressed = compressed;
    cloud.pointsInFile = std::max<std::int64_t>(total, 0);

    const CoordinateColumn columns[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        const float* d = columns[a].data;
        for (std::int64_t i = 0; i < cloud.pointsInFile; ++i) {
            const float v = d[i];
            // A NaN coordinate fails both comparisons and leaves the bounds as they were.
            lo = std::min<double>(lo, v);
            hi = std::max<double>(hi, v);
        }
        // With no points, or only NaN, lo stays above hi; the bounds then collapse to the column's
        // offset instead of infinities.
        if (cloud.pointsInFile == 0 || !(lo <= hi)) lo = hi = 0.0;
        cloud.min[a] = lo + columns[a].offset;
        cloud.max[a] = hi + columns[a].offset;
        cloud.centre[a] = (cloud.min[a] + cloud.max[a]) / 2;
    }

    const std::vector<std::uint32_t> picked = sampleIndices(cloud.pointsInFile, maxPoints, seed);
    cloud.xyz.resize(picked.size() * 3);
    for (std::size_t k = 0; k < picked.size(); ++k) {
        const std::int64_t i = picked[k];
        for (int a = 0; a < 3; ++a) {
            // Subtracts in double before narrowing. A float near 5400000 can hold only halves, so
            // 5400000.25 would lose its fraction, while the small difference from the centre keeps
            // it.
            cloud.xyz[k * 3 + a] = static_cast<float>(columns[a].at(i) - cloud.centre[a]);
        }
    }
    cloud.colours.resize(picked.size());

    std::vector<float> heights(picked.size());
    for (std::size_t k = 0; k < picked.size(); ++k) heights[k] = cloud.xyz[k * 3 + 2];
    // The heights are relative to centre[2], so the ramp's span is too; anything that looks up a
    // colour must subtract the centre first.
    elevationRange(heights, cloud.rampLow, cloud.rampHigh);
    // picked holds indices into the whole file, so an attribute is used only when it has a value
    // for every point.
    const auto covers = [&](const auto& values) {
        return values.size() >= static_cast<std::size_t>(cloud.pointsInFile) && !values.empty();
    };
    // Kept whichever colouring is asked for, so that the colours can be switched later without the
    // file's arrays.
    if (attributes != nullptr && covers(attributes->intensity)) {
        cloud.intensity.resize(picked.size());
        for (std::size_t k = 0; k < picked.size(); ++k) cloud.intensity[k] = attributes->intensity[picked[k]];
    }
    if (attributes != nullptr && covers(attributes->classification)) {
        cloud.classification.resize(picked.size());
        for (std::size_t k = 0; k < picked.size(); ++k)
            cloud.classification[k] = attributes->classification[picked[k]];
    }
    if (colourBy == ColourBy::Intensity && !cloud.intensity.empty()) {
        colourByIntensity(cloud);
    } else if (colourBy == ColourBy::Classification && !cloud.classification.empty()) {
        colourByClassification(cloud);
    } else {
        colourByElevation(cloud);
    }
    cloud.spacing = findSpacing(cloud);
    return cloud;
}

void colourByIntensity(ViewCloud& cloud) {
    cloud.colourBy = ColourBy::Intensity;
    if (cloud.intensity.empty()) return;
    std::vector<std::uint16_t> sorted = cloud.intensity;
    std::sort(sorted.begin(), sorted.end());
    // Of 1000 values these are sorted[10] and sorted[989]; below 100 values they are the minimum
    // and maximum.
    const double low = sorted[sorted.size() / 100];
    const double high = sorted[sorted.size() - 1 - sorted.size() / 100];
    // Equal ends would divide by zero; with a span of 1, points at that intensity get the darkest
    // grey.
    const double span = high > low ? high - low : 1.0;
    for (std::size_t k = 0; k < cloud.colours.size() && k < cloud.intensity.size(); ++k) {
        const double t = std::clamp((cloud.intensity[k] - low) / span, 0.0, 1.0);
        // Greys run from 40 to 255, so the weakest points are not black; t = 0.5 gives 148.
        const auto g = static_cast<std::uint32_t>(std::lround(40.0 + 215.0 * t));
        cloud.colours[k] = 0xFF000000u | (g << 16) | (g << 8) | g;
    }
}

std::uint32_t classColour(std::uint8_t classification) {
    switch (classification) {
        case 2:
            return 0xFFA0784Bu;  // ground
        case 3:
            return 0xFF9ACD32u;  // low vegetation
        case 4:
            return 0xFF4CAF50u;  // medium vegetation
        case 5:
            return 0xFF1B7F2Au;  // high vegetation
        case 6:
            return 0xFFD94A3Au;  // building
        case 7:
            return 0xFFE040FBu;  // low point (noise)
        case 9:
            return 0xFF3A7BD5u;  // water
        case 17:
            return 0xFFFFB300u;  // bridge deck
        case 18:
            return 0xFFE040FBu;  // high noise
        default:
            return 0xFFB0B0B0u;  // never classified, unassigned and the rest
    }
}

void colourByClassification(ViewCloud& cloud) {
    cloud.colourBy = ColourBy::Classification;
    for (std::size_t k = 0; k < cloud.colours.size() && k < cloud.classification.size(); ++k)
        cloud.colours[k] = classColour(cloud.classification[k]);
}

void colourByElevation(ViewCloud& cloud) {
    cloud.colourBy = ColourBy::Elevation;
    const ElevationColours colour(cloud.rampLow, cloud.rampHigh);
    for (std::size_t k = 0; k < cloud.colours.size(); ++k) cloud.colours[k] = colour(cloud.xyz[k * 3 + 2]);
}

std::string groupedNumber(std::int64_t n) {
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 12345 gets one before the
        // 3.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string spacingText(const Spacing& spacing) {
    char text[96];
    switch (spacing.kind) {
        case Spacing::Kind::Grid:
            std::snprintf(text, sizeof text, "grid spacing %.3g", spacing.value);
            return text;
        case Spacing::Kind::Mean:
            std::snprintf(text, sizeof text, "mean spacing %.3g", spacing.value);
            return text;
        case Spacing::Kind::None:
            break;
    }
    return "spacing unknown";
}

std::string boundsText(const ViewCloud& cloud) {
    // Large projected coordinates with one decimal, to keep the bar short.
    auto range = [](const char* axis, double lo, double hi) {
        // The larger magnitude decides for both ends, so they show the same number of decimals.
        const int decimals = std::max(std::fabs(lo), std::fabs(hi)) >= 10000 ? 1 : 2;
        char text[96];
        std::snprintf(text, sizeof text, "%s %.*f … %.*f", axis, decimals, lo, decimals, hi);
        return std::string(text);
    };
    return range("x", cloud.min[0], cloud.max[0]) + "  " + range("y", cloud.min[1], cloud.max[1]) + "  " +
           range("z", cloud.min[2], cloud.max[2]);
}

void legendRange(const ViewCloud& cloud, double& low, double& high) {
    low = cloud.min[2];
    high = cloud.max[2];
    // A flat file would give a legend of no height. The ramp's span is relative, so the centre is
    // added back.
    if (!(high > low)) {
        low = cloud.rampLow + cloud.centre[2];
        high = cloud.rampHigh + cloud.centre[2];
    }
}

std::uint32_t colourAtElevation(const ViewCloud& cloud, double z) {
    // Same ramp and same shift as the drawn points, so a legend colour matches the cloud.
    return ElevationColours(cloud.rampLow, cloud.rampHigh)(static_cast<float>(z - cloud.centre[2]));
}

}  // namespace quillet::viewer
