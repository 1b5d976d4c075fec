#include "written_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace quillet::tool {

namespace {

constexpr int kMaxDecimals = 15;

double powerOfTen(int k) { return k >= 0 ? std::pow(10.0, k) : 1.0 / std::pow(10.0, -k); }

template <typename T>
T load(const std::vector<char>& bytes, std::size_t at) {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

bool readAll(const std::string& path, std::vector<char>& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

bool readLas(const std::vector<char>& b, WrittenCloud& c, std::string& error) {
    if (b.size() < 227) {
        error = "LAS header cut short";
        return false;
    }
    const auto header = load<std::uint16_t>(b, 94);
    const auto first = load<std::uint32_t>(b, 96);
    const auto length = static_cast<std::uint16_t>(load<std::uint16_t>(b, 105));
    std::uint64_t count = load<std::uint32_t>(b, 107);
    if (count == 0 && header >= 255 && b.size() >= 255) count = load<std::uint64_t>(b, 247);
    for (int a = 0; a < 3; ++a) {
        c.lasScale[static_cast<std::size_t>(a)] = load<double>(b, 131 + 8 * static_cast<std::size_t>(a));
        c.lasOffset[static_cast<std::size_t>(a)] = load<double>(b, 155 + 8 * static_cast<std::size_t>(a));
    }
    if (length < 12 || first > b.size() || (b.size() - first) / length < count) {
        error = fmt::format("LAS file holds fewer than its {} point records", count);
        return false;
    }
    c.points.x.reserve(count);
    c.points.y.reserve(count);
    c.points.z.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = first + static_cast<std::size_t>(i) * length;
        double v[3];
        for (int a = 0; a < 3; ++a) {
            const auto s = static_cast<std::size_t>(a);
            v[a] = static_cast<double>(load<std::int32_t>(b, at + 4 * s)) * c.lasScale[s] + c.lasOffset[s];
        }
        c.points.add(v[0], v[1], v[2]);
    }
    return true;
}

void readXyzBinary(const std::vector<char>& b, WrittenCloud& c) {
    const auto n = static_cast<std::size_t>(load<std::int32_t>(b, 0));
    c.points.x.reserve(n);
    c.points.y.reserve(n);
    c.points.z.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = 4 + 24 * i;
        c.points.add(load<double>(b, at), load<double>(b, at + 8), load<double>(b, at + 16));
    }
}

bool readXyzText(std::vector<char>& b, WrittenCloud& c, std::string& error) {
    b.push_back('\0');
    const char* p = b.data();
    const char* end = b.data() + b.size() - 1;
    std::int64_t line = 0;
    while (p < end) {
        ++line;
        double v[3];
        for (double& value : v) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            char* stop = nullptr;
            value = std::strtod(start, &stop);
            if (stop == start) {
                error = fmt::format("line {} does not hold three numbers", line);
                return false;
            }
            if (const char* dot = static_cast<const char*>(std::memchr(start, '.', static_cast<std::size_t>(stop - start))))
                c.asciiDecimals = std::max(c.asciiDecimals, static_cast<int>(stop - dot - 1));
            p = stop;
        }
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        if (*p == '\n') {
            ++p;
        } else if (p < end) {
            error = fmt::format("line {} holds more than three numbers", line);
            return false;
        }
        c.points.add(v[0], v[1], v[2]);
    }
    return true;
}

}  // namespace

WrittenStep writtenStep(double resolution) {
    WrittenStep step;
    if (!(resolution > 0.0) || !std::isfinite(resolution) || resolution >= 0.1) return step;
    const double target = resolution / 10.0 * (1.0 + 1e-9);
    int d = 2;
    while (d < kMaxDecimals && powerOfTen(-d) > target) ++d;
    step.decimals = d;
    step.scale = powerOfTen(-d);
    return step;
}

double floatRoundingAt(double m, double offset) {
    m = std::fabs(m);
    const double floats = m > 0.0 && std::isfinite(m) ? std::ldexp(1.0, std::ilogb(m) - 23) : 0.0;
    return floats + std::ldexp(std::fabs(offset) + m, -50);
}

double gridFloatRounding(const GridDescriptor& g) {
    const double v = g.voxelSize;
    const double mx = (g.xMax - g.xMin) + 1.5 * v;
    const double my = (g.yMax - g.yMin) + 1.5 * v;
    const double mz = std::max(std::fabs(g.zMin), std::fabs(g.zMax)) + 1.5 * v;
    return std::max({floatRoundingAt(mx, g.xMin), floatRoundingAt(my, g.yMin), floatRoundingAt(mz, 0.0)});
}

double statedBound(double resolution, double step, double rounding) {
    const double bound = resolution / 2.0 + step / 2.0 + rounding;
    if (!(bound > 0.0) || !std::isfinite(bound)) return bound;
    // In units of the fourth significant digit; a negative power of ten is
    // divided by, so that the result is the nearest double to its decimal.
    const int e = static_cast<int>(std::floor(std::log10(bound))) - 3;
    const double ten = std::pow(10.0, std::abs(e));
    const auto fromUnits = [&](double units) { return e < 0 ? units / ten : units * ten; };
    const double units = std::ceil((e < 0 ? bound * ten : bound / ten) * (1.0 - 1e-12));
    double up = fromUnits(units);
    if (up < bound) up = fromUnits(units + 1.0);
    return up;
}

double outputBound(const GridDescriptor& grid, CloudFile kind, double lasScale) {
    const double r = grid.voxelSize / 3.0;
    double step = 0.0;
    if (kind == CloudFile::Las) step = lasScale > 0.0 ? lasScale : writtenStep(r).scale;
    if (kind == CloudFile::XyzText) step = writtenStep(r).scale;
    return statedBound(r, step, gridFloatRounding(grid));
}

double lasHeaderScale(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b(155, 0);
    if (!in.read(b.data(), 155) || std::memcmp(b.data(), "LASF", 4) != 0) return 0.0;
    return std::max({load<double>(b, 131), load<double>(b, 139), load<double>(b, 147)});
}

bool looksLikeArchive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char b[4] = {0, 0, 0, 0};
    return in.read(b, 4) && std::memcmp(b, "PK\x03\x04", 4) == 0;
}

bool readWrittenCloud(const std::string& path, WrittenCloud& c, std::string& error) {
    c = WrittenCloud{};
    std::vector<char> bytes;
    if (!readAll(path, bytes, error)) return false;
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "LASF", 4) == 0) {
        c.kind = CloudFile::Las;
        return readLas(bytes, c, error);
    }
    if (bytes.size() >= 4) {
        const std::int32_t n = load<std::int32_t>(bytes, 0);
        if (n >= 0 && bytes.size() == 4 + 24 * static_cast<std::uint64_t>(n)) {
            c.kind = CloudFile::XyzBinary;
            readXyzBinary(bytes, c);
            return true;
        }
    }
    c.kind = CloudFile::XyzText;
    return readXyzText(bytes, c, error);
}

}  // namespace quillet::tool
