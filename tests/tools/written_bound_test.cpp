// The error bound holds in every written file: real samples and
// generated clouds (one in degrees, one at UTM northings, one 100 km wide)
// compressed at r = 1, 0.1, 0.01 and 0.001 and decompressed to each output
// type by the built quillet program. The largest error that `verify`
// measures in the written file (both ways: each original point to its nearest
// written point, each written point to its nearest original) stays within the
// bound that `decompress` and `info` state, and `verify` of the written file
// passes; a hand-made file one step outside the bound fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "support/las_builder.h"
#include "support/test_support.h"
#include "tool_fixtures.h"
#include "written_files.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> firstObject(const ToolRun& run) {
    return parseJsonObject(run.out.substr(0, run.out.find('\n')));
}

double largestError(std::map<std::string, std::string>& v) {
    return std::max({std::stod(v["max_dx"]), std::stod(v["max_dy"]), std::stod(v["max_dz"]),
                     std::stod(v["max_back"])});
}

// A cloud in degrees, like an EPSG:4326 file: 5,315 points over 0.01 x 0.008
// degrees, stored to 1e-7 degrees.
void writeDegrees(const std::string& path) {
    std::mt19937 rng(4326);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    LasBuilder las;
    las.scale(1e-7, 1e-7, 0.01).offset(-123.0, 44.0, 0.0);
    for (int i = 0; i < 5315; ++i) las.addCoordinates(-123.075 + 0.01 * u(rng), 44.045 + 0.008 * u(rng), 120 + 40 * u(rng));
    las.write(path);
}

// UTM northings (5.4 million) on a patch of edge metres, stored to the
// millimetre (a small patch for r = 0.001, whose blocks are 0.75 m tall).
void writeUtmPatch(const std::string& path, double edge) {
    std::mt19937 rng(32632);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    LasBuilder las;
    las.scale(0.001, 0.001, 0.001).offset(512000.0, 5403000.0, 0.0);
    for (int i = 0; i < 20000; ++i)
        las.addCoordinates(512000.0 + edge * u(rng), 5403041.0 + edge * u(rng), 900 + edge / 12 * u(rng));
    las.write(path);
}

// 100 km wide and 300 m deep: the floats of x hold its values to 2^-7 m
// relative to the offset (one unit in the last place at 65,536 ... 131,072).
void writeWide(const std::string& path) {
    std::mt19937 rng(100);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    LasBuilder las;
    las.scale(0.001, 0.001, 0.001).offset(400000.0, 5400000.0, 0.0);
    for (int i = 0; i < 20000; ++i)
        las.addCoordinates(400000.0 + 100000.0 * u(rng), 5400000.0 + 300 * u(rng), 200 + 30 * u(rng));
    las.write(path);
}

struct Case {
    const char* cloud;  // a sample's name, or degrees, utm, synth, wide
    double r;
};

std::string caseName(const Case& c) {
    std::string r = std::to_string(c.r);
    r.erase(r.find_last_not_of('0') + 1);
    if (r.back() == '.') r.pop_back();
    std::replace(r.begin(), r.end(), '.', '_');
    return std::string(c.cloud) + "_r" + r;
}

class WrittenBound : public ::testing::TestWithParam<Case> {};

TEST_P(WrittenBound, HoldsInEveryWrittenFile) {
    const Case& c = GetParam();
    TempDir dir;
    fs::create_directory(dir.path() / "tmp");
    ScopedEnv tmp("TMPDIR", dir.file("tmp"));
    const std::string name = c.cloud;
    std::string original = dir.file("original.las");
    if (name == "degrees") {
        writeDegrees(original);
    } else if (name == "utm") {
        writeUtmPatch(original, c.r < 0.01 ? 6.0 : 60.0);
    } else if (name == "wide") {
        writeWide(original);
    } else if (name == "synth") {
        ToolRun s = runQuillet({"synth", original, "-n", "100000", "--seed", "3", "-q"});
        ASSERT_EQ(s.exitCode, 0) << s.err;
    } else {
        QZ_REQUIRE_SAMPLES();
        original = samplePath(name + ".las");
    }
    const std::string r = std::to_string(c.r);
    const std::string q3d = dir.file("a.q3d");
    ToolRun compressed = runQuillet({"compress", original, "-o", q3d, "-r", r, "-q"});
    ASSERT_EQ(compressed.exitCode, 0) << compressed.err;
    ToolRun info = runQuillet({"info", q3d, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    auto figures = firstObject(info);
    const tool::WrittenStep step = tool::writtenStep(c.r);
    EXPECT_EQ(std::stod(figures["las_scale"]), step.scale);

    // The memory export: the archive as QZ_DecompressToMemory gives it.
    ToolRun archive = runQuillet({"verify", original, q3d, "--json"});
    EXPECT_EQ(archive.exitCode, 0) << archive.out << archive.err;
    auto a = firstObject(archive);
    EXPECT_LE(largestError(a), std::stod(figures["error_bounds.memory"]));

    struct Output {
        const char* type;
        const char* file;
        const char* bound;
        const char* read = nullptr;  // the kind verify reads it as, when not its type
    };
    for (const Output& out : {Output{"las", "o.las", "error_bounds.las"}, Output{"xyz", "o.xyz", "error_bounds.xyz"},
                              Output{"ascii", "o.xyz.txt", "error_bounds.ascii"},
                              Output{"laz", "o.laz", "error_bounds.laz", "las"}}) {
        SCOPED_TRACE(out.type);
        const std::string written = dir.file(out.file);
        ToolRun d = runQuillet({"decompress", q3d, "-t", out.type, "-o", written, "--json"});
        ASSERT_EQ(d.exitCode, 0) << d.err;
        auto summary = firstObject(d);
        const double stated = std::stod(summary["error_bound"]);
        EXPECT_EQ(stated, std::stod(figures[out.bound]));
        EXPECT_GE(stated, c.r / 2.0);

        ToolRun v = runQuillet({"verify", original, written, "-r", r, "--json"});
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
        auto checked = firstObject(v);
        EXPECT_EQ(checked["ok"], "true");
        EXPECT_EQ(checked["type"], out.read != nullptr ? out.read : out.type);
        EXPECT_EQ(checked["missing"], "0");
        EXPECT_EQ(checked["stray"], "0");
        EXPECT_EQ(checked["points_out"], a["points_out"]);
        EXPECT_LE(largestError(checked), stated);
        EXPECT_LE(std::stod(checked["bound"]), stated);

        if (std::string(out.type) == "las") {
            const ParsedLas las = parseLas(readBytes(written));
            for (int ax = 0; ax < 3; ++ax) EXPECT_EQ(las.scale[ax], step.scale) << ax;
            // The standard header (scale 0.01, offset 0) at r >= 0.1 where the values fit.
            if (c.r >= 0.1 && name != "utm" && name != "wide" && name != "synth") {
                for (int ax = 0; ax < 3; ++ax) EXPECT_EQ(las.offset[ax], 0.0) << ax;
            }
        }
        if (std::string(out.type) == "ascii") {
            std::ifstream in(written, std::ios::binary);
            std::string line;
            std::getline(in, line);
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), '\r');
            const std::size_t dot = line.find('.');
            ASSERT_NE(dot, std::string::npos) << line;
            EXPECT_EQ(line.find("  ", dot) - dot - 1, static_cast<std::size_t>(step.decimals)) << line;
            EXPECT_EQ(line.find('e'), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, WrittenBound,
                         // r = 0.001 only where the cloud spans few blocks of 0.75 m:
                         // the samples' larger extents take minutes to encode there.
                         ::testing::Values(Case{"hextest", 1.0}, Case{"hextest", 0.1}, Case{"hextest", 0.01},
                                           Case{"hextest", 0.001}, Case{"sample_c", 1.0}, Case{"sample_c", 0.1},
                                           Case{"sample_c", 0.01}, Case{"vegetation_1_3", 1.0},
                                           Case{"vegetation_1_3", 0.1}, Case{"vegetation_1_3", 0.01},
                                           Case{"autzen_trim", 1.0}, Case{"autzen_trim", 0.1},
                                           Case{"autzen_trim", 0.01}, Case{"simple", 1.0}, Case{"simple", 0.1},
                                           Case{"degrees", 1.0}, Case{"degrees", 0.1}, Case{"degrees", 0.01},
                                           Case{"degrees", 0.001}, Case{"utm", 1.0}, Case{"utm", 0.1},
                                           Case{"utm", 0.01}, Case{"utm", 0.001}, Case{"synth", 1.0},
                                           Case{"synth", 0.1}, Case{"wide", 1.0}),
                         [](const auto& info) { return caseName(info.param); });

// The precision of the float arrays on a cloud 100 km wide: the memory export
// and the XYZ binary output are off by r / 2 plus at most one unit in the last
// place of a float at 100 km (2^-7 m), and the stated bound says so.
TEST(WrittenBound, FloatArraysOfACloud100KmWide) {
    TempDir dir;
    fs::create_directory(dir.path() / "tmp");
    ScopedEnv tmp("TMPDIR", dir.file("tmp"));
    const std::string original = dir.file("wide.las");
    writeWide(original);
    const std::string q3d = dir.file("wide.q3d");
    ASSERT_EQ(runQuillet({"compress", original, "-o", q3d, "-r", "0.1", "-q"}).exitCode, 0);
    ToolRun info = runQuillet({"info", q3d, "--json"});
    auto figures = firstObject(info);
    const double memory = std::stod(figures["error_bounds.memory"]);
    EXPECT_GE(memory, 0.05 + std::ldexp(1.0, -7));
    EXPECT_LE(memory, 0.05 + std::ldexp(1.0, -7) + 0.0001);
    ToolRun v = runQuillet({"verify", original, q3d, "--json"});
    auto a = firstObject(v);
    EXPECT_EQ(a["ok"], "true");
    EXPECT_LE(largestError(a), memory);
    // Without the float term the archive would seem to break its bound.
    EXPECT_GT(largestError(a), 0.05);
    ASSERT_EQ(runQuillet({"decompress", q3d, "-t", "xyz", "-o", dir.file("wide.xyz"), "-q"}).exitCode, 0);
    ToolRun x = runQuillet({"verify", original, dir.file("wide.xyz"), "-r", "0.1", "--json"});
    auto b = firstObject(x);
    EXPECT_EQ(b["ok"], "true") << x.out;
    EXPECT_LE(largestError(b), memory);
}

// A hand-made LAS file that is the written one with one point moved one step
// beyond the bound fails verify; the written file itself passes.
TEST(WrittenBound, AFileOneStepOutsideTheBoundFailsVerify) {
    TempDir dir;
    fs::create_directory(dir.path() / "tmp");
    ScopedEnv tmp("TMPDIR", dir.file("tmp"));
    const std::string original = dir.file("o.las");
    LasBuilder las;
    // Points 10 m apart: no other point lies near a moved one.
    for (int i = 0; i < 20; ++i) las.addCoordinates(1000.23 + 10 * i, 2000.77 + 3 * i, 10.41 + i);
    las.write(original);
    const std::string q3d = dir.file("o.q3d");
    ASSERT_EQ(runQuillet({"compress", original, "-o", q3d, "-r", "1", "-q"}).exitCode, 0);
    for (const char* type : {"las", "xyz", "ascii"}) {
        SCOPED_TRACE(type);
        const std::string written = dir.file(std::string("w.") + type);
        ToolRun d = runQuillet({"decompress", q3d, "-t", type, "-o", written, "--json"});
        ASSERT_EQ(d.exitCode, 0) << d.err;
        const double bound = std::stod(firstObject(d)["error_bound"]);
        ToolRun good = runQuillet({"verify", original, written, "-r", "1"});
        EXPECT_EQ(good.exitCode, 0) << good.out << good.err;

        // Point 0 of the original moved by the bound and one step of 0.01.
        const double x = std::ceil((1000.23 + bound) / 0.01) * 0.01 + 0.01;
        const std::string moved = dir.file(std::string("moved.") + type);
        if (std::string(type) == "las") {
            const ParsedLas w = parseLas(readBytes(written));
            LasBuilder out;
            for (const LasRecord& rec : w.records) {
                const double rx = rec.X * 0.01;
                const bool first = std::fabs(rx - 1000.0) < 0.6;
                out.add(first ? static_cast<std::int32_t>(std::llround(x / 0.01)) : rec.X, rec.Y, rec.Z);
            }
            out.write(moved);
        } else if (std::string(type) == "xyz") {
            std::vector<std::uint8_t> bytes = readBytes(written);
            std::int32_t n = 0;
            std::memcpy(&n, bytes.data(), 4);
            for (std::int32_t i = 0; i < n; ++i) {
                double px = 0;
                std::memcpy(&px, bytes.data() + 4 + 24 * i, 8);
                if (std::fabs(px - 1000.0) < 0.6) std::memcpy(bytes.data() + 4 + 24 * i, &x, 8);
            }
            writeBytes(moved, bytes);
        } else {
            std::ifstream in(written, std::ios::binary);
            std::ofstream o(moved, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("1000.00  ", 0) == 0) line = std::to_string(x).substr(0, 7) + line.substr(7);
                o << line << "\n";
            }
        }
        ToolRun bad = runQuillet({"verify", original, moved, "-r", "1", "--json"});
        EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
        auto b = firstObject(bad);
        EXPECT_EQ(b["ok"], "false");
        EXPECT_EQ(b["missing"], "1");
        EXPECT_EQ(b["stray"], "1");
    }
    // A written file needs the resolution.
    ToolRun noR = runQuillet({"verify", original, dir.file("w.las")});
    EXPECT_EQ(noR.exitCode, 1);
    EXPECT_NE(noR.err.find("-r R"), std::string::npos) << noR.err;
}

}  // namespace
}  // namespace quillet::test
