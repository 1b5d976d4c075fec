/*
 * Makes up a landscape from a seed and samples it with random pulses until the asked number of LAS
 * records is written. Scene places the lake, the buildings and the trees once; writeSyntheticLas
 * then asks it for the returns of each pulse, encodes them into a buffer and flushes that in
 * chunks to a temporary file. The header is written last, since its bounds and return counts are
 * known only then, and a rename puts the file in place. Scene and writer draw from one shared
 * generator, so adding, dropping or reordering a single draw changes all the output after it.
 */
#include "synth_las.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "format/bytes.h"
#include "format/las_format.h"

namespace quillet::tool {

namespace {

constexpr double kTileEdge = 1000.0;   // metres: the scene repeats after this
constexpr double kOriginX = 512000.0;  // lower-left corner, projected metres
constexpr double kOriginY = 5403000.0;
constexpr double kScale = 0.01;
// The size of the LAS 1.2 header. With no variable-length records the points start right behind
// it, so it serves as the point data offset too.
constexpr int kHeaderSize = 227;
constexpr int kRecordLength = 28;  // format 1
constexpr double kPi = std::numbers::pi;

// splitmix64: small, fast and the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // Adds a fixed step to the state and mixes a copy of it. The unsigned arithmetic wraps by
    // design, and a seed of 0 works like any other.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The shift keeps the top 53 bits, as many as a double holds exactly, so the result lies in
    // [0, 1) and never rounds up to 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Sum of three uniforms: a cheap bell shape in [-1, 1).
    double bell() { return (uniform() + uniform() + uniform()) / 1.5 - 1.0; }

private:
    std::uint64_t state_;
};

// A rectangle turned about its centre: halfL runs along the direction (cosA, sinA) and halfW
// across it. roof is an absolute height, not one above the ground.
struct Building {
    double cx, cy, halfW, halfL, cosA, sinA, roof;
};

// A round crown seen from above; top is an absolute height, like a building's roof.
struct Tree {
    double cx, cy, radius, top;
};

// The standard LAS classification codes, written to the records unchanged.
enum Class : std::uint8_t { kGround = 2, kHighVegetation = 5, kBuilding = 6, kWater = 9 };

struct Return {
    double z;
    std::uint8_t cls;
};

class Scene {
public:
    // The order matters: terrain reads the phases, the lake level needs terrain, the buildings
    // keep clear of the lake, and the trees keep clear of both.
    explicit Scene(std::uint64_t seed) : rng_(seed) {
        for (double& p : phase_) p = rng_.uniform(0.0, 2.0 * kPi);
        lakeX_ = rng_.uniform(250.0, 750.0);
        lakeY_ = rng_.uniform(250.0, 750.0);
        lakeR_ = rng_.uniform(70.0, 110.0);
        lakeLevel_ = terrain(lakeX_, lakeY_) - 1.5;
        while (buildings_.size() < 45) {
            Building b{};
            b.cx = rng_.uniform(30.0, 970.0);
            b.cy = rng_.uniform(30.0, 970.0);
            // The 40 m exceed the largest half diagonal of a footprint, hypot(15, 25) or about
            // 29.2 m, so no building reaches the water. A rejected place has used up two draws.
            // Buildings are not kept apart from each other.
            if (std::hypot(b.cx - lakeX_, b.cy - lakeY_) < lakeR_ + 40.0) continue;
            b.halfW = rng_.uniform(5.0, 15.0);
            b.halfL = rng_.uniform(8.0, 25.0);
            double a = rng_.uniform(0.0, kPi);
            b.cosA = std::cos(a);
            b.sinA = std::sin(a);
            b.roof = terrain(b.cx, b.cy) + rng_.uniform(4.0, 22.0);
            buildings_.push_back(b);
        }
        treeCells_.assign(kTreeGrid * kTreeGrid, {});
        int placed = 0;
        // The cap on attempts ends the loop even when too few places are free, so there may be
        // fewer than 2500 trees.
        for (int attempt = 0; placed < 2500 && attempt < 20000; ++attempt) {
            Tree t{};
            t.cx = rng_.uniform(0.0, kTileEdge);
            t.cy = rng_.uniform(0.0, kTileEdge);
            t.radius = rng_.uniform(2.0, 6.0);
            if (std::hypot(t.cx - lakeX_, t.cy - lakeY_) < lakeR_ + t.radius) continue;
            // The margin of the radius plus 2 m keeps the whole crown off the footprint, not just
            // the trunk.
            if (buildingAt(t.cx, t.cy, t.radius + 2.0) != nullptr) continue;
            t.top = terrain(t.cx, t.cy) + rng_.uniform(6.0, 26.0);
            trees_.push_back(t);
            // Each tree is filed under the cell of its centre only. The cells hold indexes because
            // trees_ may move its elements as it grows.
            treeCells_[cellOf(t.cx, t.cy)].push_back(static_cast<int>(trees_.size()) - 1);
            ++placed;
        }
    }

    // A reference, so the writer continues this sequence; a copy would repeat the draws that pulse
    // makes.
    Random& rng() { return rng_; }

    // Absolute ground height from three waves: the amplitudes add up to 27.5, so it stays between
    // 112.5 and 167.5 m.
    double terrain(double x, double y) const {
        return 140.0 + 18.0 * std::sin(x / 170.0 + phase_[0]) * std::cos(y / 230.0 + phase_[1]) +
               7.0 * std::sin((x + y) / 90.0 + phase_[2]) +
               2.5 * std::sin(x / 37.0 + phase_[3]) * std::cos(y / 41.0);
    }

    // The returns of one pulse at (x, y), highest first; none when the pulse
    // gives no echo (a share of the pulses on water).
    void pulse(double x, double y, std::vector<Return>& out) {
        out.clear();
        // Drawn before the kind of surface is known, so a pulse on water uses these three draws
        // too.
        double ground = terrain(x, y) + 0.04 * rng_.bell();
        if (std::hypot(x - lakeX_, y - lakeY_) < lakeR_) {
            if (rng_.uniform() < 0.35) return;
            out.push_back({lakeLevel_ + 0.01 * rng_.bell(), kWater});
            return;
        }
        if (const Building* b = buildingAt(x, y, 0.0)) {
            out.push_back({b->roof + 0.02 * rng_.bell(), kBuilding});
            // The negative margin shrinks the footprint by 0.4 m a side: a pulse that hits only
            // the outer strip also reaches the ground.
            if (buildingAt(x, y, -0.4) == nullptr) out.push_back({ground, kGround});  // roof edge
            return;
        }
        if (const Tree* t = treeAt(x, y)) {
            // d runs from 0 at the trunk to just under 1 at the rim, and the crown drops by up to
            // 35% of the tree's height. For a tree of 20 m, d = 0.5 lowers it by 0.25 * 0.35 * 20
            // = 1.75 m.
            double d = std::hypot(x - t->cx, y - t->cy) / t->radius;
            double height = t->top - ground;
            double canopy = t->top - d * d * 0.35 * height;
            double z = canopy - rng_.uniform(0.0, 0.8);
            out.push_back({z, kHighVegetation});
            // Truncation gives 0, 1 or 2 further returns, so a tree yields at most four with the
            // crown and the ground.
            int inner = static_cast<int>(rng_.uniform(0.0, 3.0));
            for (int n = 0; n < inner; ++n) {
                // Steps down by 0.5 m up to half the height left: from 10 m above ground, by 0.5
                // to 5 m. The floor of 0.6 keeps the upper limit above the lower one near the
                // ground.
                z -= rng_.uniform(0.5, std::max(0.6, (z - ground) * 0.5));
                if (z <= ground + 0.5) break;
                out.push_back({z, kHighVegetation});
            }
            if (rng_.uniform() < 0.7) out.push_back({ground, kGround});
            return;
        }
        out.push_back({ground, kGround});
    }

private:
    static constexpr int kTreeGrid = 100;  // cells of 10 m, wider than any crown
    static std::size_t cellOf(double x, double y) {
        int i = std::clamp(static_cast<int>(x / 10.0), 0, kTreeGrid - 1);
        int j = std::clamp(static_cast<int>(y / 10.0), 0, kTreeGrid - 1);
        return static_cast<std::size_t>(i) * kTreeGrid + static_cast<std::size_t>(j);
    }

    // A building whose footprint, grown by margin, holds (x, y).
    const Building* buildingAt(double x, double y, double margin) const {
        for (const Building& b : buildings_) {
            double dx = x - b.cx, dy = y - b.cy;
            // Turns the offset into the building's own axes, so the test below is a plain
            // comparison with the half sizes. A positive margin grows the rectangle, a negative
            // one shrinks it.
            double u = dx * b.cosA + dy * b.sinA, v = -dx * b.sinA + dy * b.cosA;
            if (std::fabs(u) <= b.halfL + margin && std::fabs(v) <= b.halfW + margin) return &b;
        }
        return nullptr;
    }

    // The tallest crown over (x, y).
    const Tree* treeAt(double x, double y) const {
        const Tree* best = nullptr;
        int ci = std::clamp(static_cast<int>(x / 10.0), 0, kTreeGrid - 1);
        int cj = std::clamp(static_cast<int>(y / 10.0), 0, kTreeGrid - 1);
        // Crowns have a radius of at most 6 m and cells are 10 m wide, so a crown over this point
        // has its centre in this cell or one of its eight neighbours.
        for (int i = std::max(ci - 1, 0); i <= std::min(ci + 1, kTreeGrid - 1); ++i) {
            for (int j = std::max(cj - 1, 0); j <= std::min(cj + 1, kTreeGrid - 1); ++j) {
                for (int n :
                     treeCells_[static_cast<std::size_t>(i) * kTreeGrid + static_cast<std::size_t>(j)]) {
                    const Tree& t = trees_[static_cast<std::size_t>(n)];
                    if (std::hypot(x - t.cx, y - t.cy) < t.radius && (best == nullptr || t.top > best->top))
                        best = &t;
                }
            }
        }
        return best;
    }

    Random rng_;
    std::array<double, 4> phase_{};
    double lakeX_ = 0, lakeY_ = 0, lakeR_ = 0, lakeLevel_ = 0;
    std::vector<Building> buildings_;
    std::vector<Tree> trees_;
    std::vector<std::vector<int>> treeCells_;
};

// Bounds in the records' own integer units, so the header agrees with the stored points. The
// limits start reversed so that the first add sets all six; before that they mean nothing.
struct Extent {
    std::int32_t minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN, minZ = INT32_MAX,
                 maxZ = INT32_MIN;
    void add(std::int32_t x, std::int32_t y, std::int32_t z) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
        minZ = std::min(minZ, z), maxZ = std::max(maxZ, z);
    }
};

std::array<std::uint8_t, kHeaderSize> makeHeader(std::uint32_t count,
                                                 const std::array<std::uint32_t, 5>& byReturn,
                                                 const Extent& e) {
    format::LASheader h{};
    std::memcpy(h.file_signature, "LASF", 4);
    h.version_major = 1;
    h.version_minor = 2;
    std::strncpy(h.system_identifier, "Quillet synthetic tile", sizeof h.system_identifier - 1);
    std::strncpy(h.generating_software, "quillet synth", sizeof h.generating_software - 1);
    h.file_creation_day = 1;  // a fixed creation date keeps the bytes reproducible
    h.file_creation_year = 2024;
    h.header_size = kHeaderSize;
    h.offset_to_point_data = kHeaderSize;
    h.point_data_format = 1;
    h.point_data_record_length = kRecordLength;
    h.number_of_point_records = count;
    for (int r = 0; r < 5; ++r) h.number_of_points_by_return[r] = byReturn[static_cast<std::size_t>(r)];
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = kScale;
    h.x_offset = kOriginX;
    h.y_offset = kOriginY;
    h.z_offset = 0.0;
    // Undoes the scaling as a reader would: a maxX of 100000 gives 100000 * 0.01 + 512000 = 513000
    // m.
    h.max_x = e.maxX * kScale + kOriginX;
    h.min_x = e.minX * kScale + kOriginX;
    h.max_y = e.maxY * kScale + kOriginY;
    h.min_y = e.minY * kScale + kOriginY;
    h.max_z = e.maxZ * kScale;
    h.min_z = e.minZ * kScale;
    std::array<std::uint8_t, kHeaderSize> bytes{};
    format::encodeHeader(h, bytes.data());
    return bytes;
}

// Closes the file on the early returns, where the result of fclose no longer matters.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};

}  // namespace

bool writeSyntheticLas(const std::string& path, const SynthOptions& options, std::string& error) {
    if (options.points < 1 || options.points > INT32_MAX) {
        error = "the number of points must lie between 1 and 2147483647";
        return false;
    }
    // The upper limit also keeps the scaled coordinates in 32 bits: 100000 m / 0.01 is 10000000.
    if (options.edge < 10 || options.edge > 100000) {
        error = "the edge must lie between 10 and 100000 metres";
        return false;
    }
    // In the same folder as the target, so the final rename stays within one file system. The
    // process id keeps two runs with the same target apart.
    std::string temp = path + fmt::format(".part-{}", ::getpid());
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temp.c_str(), "wb"));
    if (!file) {
        error = "cannot be created";
        return false;
    }
    auto fail = [&](const char* why) {
        // Closes the file before its name is removed; file is empty afterwards, so nothing closes
        // it twice.
        file.reset();
        std::remove(temp.c_str());
        error = why;
        return false;
    };
    // Zeros hold the header's place, so that the records land at their final offset.
    std::array<std::uint8_t, kHeaderSize> header{};
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
        return fail("write failed");

    Scene scene(options.seed);
    Random& rng = scene.rng();
    const auto total = static_cast<std::uint32_t>(options.points);
    // Flight lines along y, each 100 m wide (the last one may be narrower).
    const double edge = static_cast<double>(options.edge);
    // Rounds up: an edge of 1000 gives 10 lines, and 1050 gives 11.
    const int lines = static_cast<int>((options.edge + 99) / 100);
    std::vector<Return> returns;
    std::vector<std::uint8_t> buffer;
    buffer.reserve(65536 * kRecordLength);
    std::array<std::uint32_t, 5> byReturn{};
    Extent extent;
    std::uint32_t written = 0;
    std::uint64_t pulseIndex = 0;
    while (written < total) {
        double x = rng.uniform(0.0, edge);
        double y = rng.uniform(0.0, edge);
        // Only the lookup is wrapped into the first kilometre: x = 2300 samples the scene at 300,
        // but its record keeps 2300.
        scene.pulse(std::fmod(x, kTileEdge), std::fmod(y, kTileEdge), returns);
        // The clock also advances for a pulse without an echo, so this stays ahead of the
        // continue. All returns of a pulse share one time.
        double gps = 307000.0 + static_cast<double>(pulseIndex++) * 1.0e-5;
        if (returns.empty()) continue;
        // Cuts the last pulse to the records still wanted; n is also stored as its number of
        // returns, so the two agree.
        std::size_t n = std::min<std::size_t>(returns.size(), total - written);
        int line = std::clamp(static_cast<int>(x / 100.0), 0, lines - 1);
        double across = x - (line + 0.5) * 100.0;  // -50 ... 50 m from the line's centre
        // Maps 50 m off the centre to 20 degrees. For x = 230 the line is 2, across is -20 and the
        // angle -8.
        auto angle = static_cast<std::int8_t>(std::lround(across * 0.4));
        for (std::size_t r = 0; r < n; ++r) {
            // Stored without the origin, which the header carries as an offset: 123.456 m becomes
            // 12346 and reads back as 512123.46.
            auto X = static_cast<std::int32_t>(std::llround(x / kScale));
            auto Y = static_cast<std::int32_t>(std::llround(y / kScale));
            auto Z = static_cast<std::int32_t>(std::llround(returns[r].z / kScale));
            extent.add(X, Y, Z);
            std::uint8_t rec[kRecordLength] = {};
            format::LASpoint point{};
            point.X = X;
            point.Y = Y;
            point.Z = Z;
            const std::uint8_t cls = returns[r].cls;
            const double base = cls == kWater            ? 40
                                : cls == kBuilding       ? 900
                                : cls == kHighVegetation ? 450
                                                         : 650;
            // The clamp matters for water, where 40 - 120 would go below zero and not fit the
            // unsigned field.
            point.intensity = static_cast<std::uint16_t>(std::clamp(base + 120.0 * rng.bell(), 1.0, 65535.0));
            point.return_number = static_cast<std::uint8_t>((r + 1) & 7u);
            point.number_of_returns_of_given_pulse = static_cast<std::uint8_t>(n & 7u);
            point.scan_direction_flag = static_cast<std::uint8_t>(line % 2);
            point.classification = cls;
            point.scan_angle_rank = angle;
            point.point_source_ID = static_cast<std::uint16_t>(line + 1);
            format::encodePoint(point, rec);
            // Format 1 is the 20 bytes of the basic record followed by the GPS time as a double.
            format::store(rec + 20, gps);
            buffer.insert(buffer.end(), rec, rec + kRecordLength);
            ++byReturn[std::min<std::size_t>(r, 4)];
            ++written;
        }
        // Checked after a whole pulse, so a chunk may run up to three records over 65536.
        if (buffer.size() >= 65536 * kRecordLength) {
            if (options.stopped != nullptr && options.stopped()) return fail("stopped");
            if (std::fwrite(buffer.data(), 1, buffer.size(), file.get()) != buffer.size())
                return fail("write failed");
            buffer.clear();
        }
    }
    // Tiles smaller than one chunk are asked here for the first time.
    if (options.stopped != nullptr && options.stopped()) return fail("stopped");
    if (std::fwrite(buffer.data(), 1, buffer.size(), file.get()) != buffer.size())
        return fail("write failed");
    header = makeHeader(total, byReturn, extent);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) {
        return fail("write failed");
    }
    // Closing flushes what is still buffered, so a full disk may show only here. release keeps the
    // deleter from closing the file again.
    if (std::fclose(file.release()) != 0) {
        std::remove(temp.c_str());
        error = "write failed";
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        error = "cannot be put in place";
        return false;
    }
    return true;
}

}  // namespace quillet::tool
