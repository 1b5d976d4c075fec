// The cloud as the viewer holds it: a sample of the file's points in random
// order, as floats relative to the centre of the file's bounds, one colour
// per point, and what the status bar says about the file. Built from three
// coordinate columns in the library's storage form (float + offset).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::viewer {

// One coordinate of every point: element i is (double)data[i] + offset.
struct CoordinateColumn {
    const float* data = nullptr;
    double offset = 0.0;
    double at(std::int64_t i) const { return static_cast<double>(data[i]) + offset; }
};

struct Spacing {
    enum class Kind { None, Grid, Mean };
    Kind kind = Kind::None;
    double value = 0.0;
};

// What the colours of the points show.
enum class ColourBy { Elevation, Intensity, Classification };

// Per point of a file, when it carries them: intensity and ASPRS
// classification (empty when not read).
struct PointAttributes {
    std::vector<std::uint16_t> intensity;
    std::vector<std::uint8_t> classification;
};

struct ViewCloud {
    std::string fileName;     // without its folder
    bool compressed = false;  // read from a .q3d file
    std::int64_t pointsInFile = 0;
    double min[3] = {0, 0, 0};  // bounds of every point of the file
    double max[3] = {0, 0, 0};
    double centre[3] = {0, 0, 0};        // subtracted from the shown coordinates
    std::vector<float> xyz;              // 3 floats per shown point, random order
    std::vector<std::uint32_t> colours;  // 0xAARRGGBB per shown point
    float rampLow = 0.0f;                // the colour ramp's span, relative to centre[2]
    float rampHigh = 1.0f;
    Spacing spacing;
    ColourBy colourBy = ColourBy::Elevation;  // what the colours show
    std::vector<std::uint16_t> intensity;     // per shown point, when read
    std::vector<std::uint8_t> classification;

    std::size_t shown() const { return colours.size(); }
};

// The smallest step s such that the values lie on a lattice v0 + s * m, when
// they do (within tolerance, an absolute error the values may carry); none
// when they do not or are too few to tell.
std::optional<double> latticeStep(std::vector<double> values, double tolerance);

// Builds the view of total points: at most maxPoints of them, sampled
// uniformly with the seed; bounds over all of them; colours by elevation.
// Throws std::bad_alloc when memory runs out.
// With attributes (one per point of the file) and a colouring other than
// elevation, the points are coloured by that attribute; without them, by
// elevation.
ViewCloud buildViewCloud(const std::string& fileName, bool compressed, CoordinateColumn x, CoordinateColumn y,
                         CoordinateColumn z, std::int64_t total, std::int64_t maxPoints, std::uint64_t seed,
                         const PointAttributes* attributes = nullptr,
                         ColourBy colourBy = ColourBy::Elevation);

// Grey from dark to white over the 1st to 99th percentile of the intensities.
void colourByIntensity(ViewCloud& cloud);
// One colour per ASPRS class: ground brown, vegetation greens, buildings red,
// water blue, noise magenta, the rest grey.
void colourByClassification(ViewCloud& cloud);
std::uint32_t classColour(std::uint8_t classification);

// The colours of every shown point again, for the cloud's ramp span.
void colourByElevation(ViewCloud& cloud);

// The legend's span: the elevations of the file's lowest and highest points
// (the colours may saturate before them, see elevationRange); the ramp's span
// when the file has no height range.
void legendRange(const ViewCloud& cloud, double& low, double& high);
// The colour the view gives a point at elevation z (absolute).
std::uint32_t colourAtElevation(const ViewCloud& cloud, double z);

// Status-bar texts.
std::string groupedNumber(std::int64_t n);  // 9000000 -> "9,000,000"
std::string spacingText(const Spacing& spacing);
std::string boundsText(const ViewCloud& cloud);

}  // namespace quillet::viewer
