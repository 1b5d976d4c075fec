// The viewer's Qt-free core: command line, sampling, camera, colours, the
// software raster, the cloud it builds and its loading through the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "api/exports.h"
#include "camera.h"
#include "cloud_loader.h"
#include "colour_ramp.h"
#include "point_raster.h"
#include "point_sampler.h"
#include "support/las_builder.h"
#include "support/test_support.h"
#include "view_cloud.h"
#include "viewer_options.h"

namespace quillet::viewer {
namespace {

// ---------------------------------------------------------------- arguments

struct ArgCase {
    // The words as parseArguments gets them. The rows start at the first option, with no program
    // name in front, so an empty list stands for a start without arguments.
    std::vector<std::string> args;
    ParseResult::Kind kind;
    std::string path;
    // Like path and draw, this is compared only when kind is Run. The 0 in the Help and Error rows
    // is read by no check, so it says nothing about what the parser leaves in its options.
    long points;
    DrawPath draw;
    std::string errorPart;  // for errors: a piece of the text
};

class ArgumentTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentTest, ParsesAsExpected) {
    const ArgCase& c = GetParam();
    const ParseResult r = parseArguments(c.args);
    // The kind decides which part of the result is compared below. A wrong kind therefore ends the
    // case here, with the parser's own error text in the failure message.
    ASSERT_EQ(r.kind, c.kind) << r.error;
    if (c.kind == ParseResult::Kind::Run) {
        EXPECT_EQ(r.options.path, c.path);
        EXPECT_EQ(r.options.points, c.points);
        EXPECT_EQ(r.options.draw, c.draw);
    } else if (c.kind == ParseResult::Kind::Error) {
        // Only a piece of the message is searched for, so its wording may change around that
        // piece. For points the piece is mostly the allowed range, which the user must see whether
        // the value was too small, too large or not a number.
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
    }
}

using K = ParseResult::Kind;
// Both limits are inclusive: 1000 and 9000000 run, 999 and 9000001 are refused. The twenty-digit
// number is larger than a 64-bit integer can hold and must end in the same range message, not wrap
// round to a value that happens to fit. Help wins even when it follows a valid input file.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentTest,
    ::testing::Values(
        // As corvane starts it, at both ends of the range it allows.
        ArgCase{{"-i", "a.las", "-points", "5000"}, K::Run, "a.las", 5000, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "-points", "1000"}, K::Run, "a.las", 1000, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "-points", "9000000"}, K::Run, "a.las", 9000000, DrawPath::Automatic, ""},
        ArgCase{{"-points", "2000", "-i", "/data/with blank/b.q3d"},
                K::Run,
                "/data/with blank/b.q3d",
                2000,
                DrawPath::Automatic,
                ""},
        ArgCase{{"-i", "a.las"}, K::Run, "a.las", kDefaultPoints, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "-software"}, K::Run, "a.las", kDefaultPoints, DrawPath::Software, ""},
        ArgCase{{"-opengl", "-i", "a.las"}, K::Run, "a.las", kDefaultPoints, DrawPath::OpenGl, ""},
        ArgCase{{"--help"}, K::Help, "", 0, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "-h"}, K::Help, "", 0, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "-points", "999"}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{
            {"-i", "a.las", "-points", "9000001"}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "-points", "5000x"}, K::Error, "", 0, DrawPath::Automatic, "\"5000x\""},
        ArgCase{{"-i", "a.las", "-points", "-5000"}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "-points", "99999999999999999999"},
                K::Error,
                "",
                0,
                DrawPath::Automatic,
                "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "-points", ""}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "-points"}, K::Error, "", 0, DrawPath::Automatic, "needs a number"},
        ArgCase{{"-i"}, K::Error, "", 0, DrawPath::Automatic, "-i needs"},
        ArgCase{{"-i", ""}, K::Error, "", 0, DrawPath::Automatic, "-i needs"},
        ArgCase{{}, K::Error, "", 0, DrawPath::Automatic, "no file"},
        ArgCase{{"-points", "5000"}, K::Error, "", 0, DrawPath::Automatic, "no file"},
        ArgCase{{"-i", "a.las", "-i", "b.las"}, K::Error, "", 0, DrawPath::Automatic, "more than once"},
        ArgCase{{"-i", "a.las", "-zoom"}, K::Error, "", 0, DrawPath::Automatic, "unknown option \"-zoom\""},
        ArgCase{{"a.las"}, K::Error, "", 0, DrawPath::Automatic, "unexpected argument"},
        // The long forms, beside the single-dash ones corvane passes.
        ArgCase{{"--input", "a.las", "--points", "5000", "--opengl"},
                K::Run,
                "a.las",
                5000,
                DrawPath::OpenGl,
                ""},
        ArgCase{
            {"-i", "a.las", "--points=2000", "--software"}, K::Run, "a.las", 2000, DrawPath::Software, ""},
        ArgCase{{"--input=/d/b c.q3d"}, K::Run, "/d/b c.q3d", kDefaultPoints, DrawPath::Automatic, ""},
        ArgCase{{"-i", "a.las", "--points=999"}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "--points="}, K::Error, "", 0, DrawPath::Automatic, "1000 to 9000000"},
        ArgCase{{"-i", "a.las", "--points"}, K::Error, "", 0, DrawPath::Automatic, "--points needs a number"},
        ArgCase{{"-i", "a.las", "--opengl=yes"},
                K::Error,
                "",
                0,
                DrawPath::Automatic,
                "unknown option \"--opengl=yes\""},
        ArgCase{{"-i", "a.las", "--snapshot"}, K::Error, "", 0, DrawPath::Automatic, "--snapshot needs"},
        ArgCase{{"-i", "a.las", "--snapshot="}, K::Error, "", 0, DrawPath::Automatic, "--snapshot needs"}));

TEST(Arguments, SnapshotAndInteractiveAreKept) {
    const ParseResult r = parseArguments({"-i", "a.las", "--snapshot", "/tmp/view.png", "--interactive"});
    ASSERT_EQ(r.kind, K::Run) << r.error;
    EXPECT_EQ(r.options.snapshot, "/tmp/view.png");
    EXPECT_TRUE(r.options.interactive);
    // The joined form with "=" must give the same result as the two-word form above.
    EXPECT_EQ(parseArguments({"-i", "a.las", "--snapshot=v.png"}).options.snapshot, "v.png");
    EXPECT_FALSE(parseArguments({"-i", "a.las"}).options.interactive);
}

// startedInteractively takes the raw words and not a ParseResult, so it can answer for a command
// line that the parser refuses. A snapshot in either spelling overrides both the flag and the
// environment. Without one, either of the two is enough.
TEST(Arguments, BoxesOnlyWhenStartedInteractively) {
    struct Case {
        std::vector<std::string> args;
        // The value of an environment variable, with nullptr for one that is not set. The rows
        // treat nullptr, the empty text and "0" alike as not interactive, and "1" as interactive.
        const char* environment;
        bool interactive;
    };
    const Case cases[] = {
        {{}, nullptr, false},  // a script or a terminal
        {{"-i", "a.las"}, "", false},
        {{"-i", "a.las"}, "0", false},
        {{"-i", "a.las", "-points", "5000"}, "1", true},       // from corvane
        {{"--interactive", "-i", "a.las"}, nullptr, true},     // from a desktop launcher
        {{"--interactive"}, nullptr, true},                    // also for a command line it refuses
        {{"-i", "a.las", "--snapshot", "v.png"}, "1", false},  // a snapshot never waits for a click
        {{"--snapshot=v.png", "--interactive"}, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startedInteractively(c.args, c.environment), c.interactive)
            << testing::PrintToString(c.args);
}

TEST(Usage, NamesEveryOption) {
    // The limits 1000 and 9000000 are searched for as well as the options, so a change of the
    // accepted range that forgets the usage text shows up here.
    const std::string text = usageText("orvisel");
    for (const char* part : {"orvisel", "-i FILE", "-points N", "-opengl", "-software", "--help", "1000",
                             "9000000", ".q3d", "--input FILE", "--points N", "--opengl", "--software",
                             "--snapshot FILE.png", "--interactive", "Ctrl+S"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

// ----------------------------------------------------------------- sampling

struct SampleCase {
    // expected is the smaller of total and wanted, and 0 as soon as either of them is zero or
    // negative.
    std::int64_t total, wanted, expected;
};

class SampleCountTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleCountTest, GivesExactlyTheCountOfDistinctIndicesInRange) {
    const SampleCase& c = GetParam();
    const auto picked = sampleIndices(c.total, c.wanted, kSampleSeed);
    ASSERT_EQ(static_cast<std::int64_t>(picked.size()), c.expected);
    // Sorting a copy brings equal indices next to each other, so adjacent_find reaches the end
    // only when all are distinct. After that the last element is the largest, and one comparison
    // proves the range for the whole list; the indices are unsigned, so nothing can lie below 0.
    std::vector<std::uint32_t> sorted = picked;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an index twice";
    if (!sorted.empty()) {
        EXPECT_LT(static_cast<std::int64_t>(sorted.back()), c.total);
    }
}

// The rows sit on both sides of the point where a choice has to be made: 10 of 10 and 1000 of 1000
// take everything, 1001 leaves out a single index. The last row leaves out one of two million,
// where a method that redraws on every repeated index would become very slow.
INSTANTIATE_TEST_SUITE_P(Table, SampleCountTest,
                         ::testing::Values(SampleCase{0, 1000, 0}, SampleCase{5, 0, 0}, SampleCase{5, -1, 0},
                                           SampleCase{-3, 10, 0}, SampleCase{10, 1000, 10},
                                           SampleCase{1000, 1000, 1000}, SampleCase{1001, 1000, 1000},
                                           SampleCase{100000, 1000, 1000},
                                           SampleCase{2000000, 1999999, 1999999}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Sampling, IsReproducibleForOneSeedAndDiffersForAnother) {
    const auto a = sampleIndices(500000, 3000, kSampleSeed);
    EXPECT_EQ(a, sampleIndices(500000, 3000, kSampleSeed));
    EXPECT_NE(a, sampleIndices(500000, 3000, kSampleSeed + 1));
    // A cloud smaller than the sample comes back whole, but shuffled.
    const auto all = sampleIndices(1000, 5000, kSampleSeed);
    // The order matters even when nothing is left out: someone who draws only the first part of
    // the list should see points from the whole cloud, not the beginning of the file. The seed is
    // fixed, so this result does not vary between runs.
    EXPECT_FALSE(std::is_sorted(all.begin(), all.end()));
}

TEST(Sampling, EveryIndexAndEveryFirstPlaceIsEquallyLikely) {
    // 4000 draws of 10 out of 50: each index is picked 800 times on average
    // (standard deviation about 25) and comes first 80 times (about 9).
    constexpr int kDraws = 4000, kTotal = 50, kWanted = 10;
    // The first place is counted apart from the picks. A sampler could pick every index equally
    // often and still favour low indices at the front, which would spoil any use of just a prefix.
    std::vector<int> picked(kTotal, 0), first(kTotal, 0);
    for (int s = 0; s < kDraws; ++s) {
        // Each draw has its own fixed seed, 1000 to 4999, so the counts are the same on every run
        // and the tolerances below cannot fail by chance later on.
        const auto sample = sampleIndices(kTotal, kWanted, 1000 + s);
        for (auto i : sample) ++picked[i];
        ++first[sample.front()];
    }
    for (int i = 0; i < kTotal; ++i) {
        // Both tolerances are about five standard deviations wide: 125 against 25 here, 45 against
        // 9 for the first place. That leaves room for all 50 indices at once, yet an index picked
        // at, say, 1.2 times its fair rate, 960 times, would fail.
        EXPECT_NEAR(picked[i], 800, 125) << "index " << i;
        EXPECT_NEAR(first[i], 80, 45) << "index " << i;
    }
}

TEST(Sampling, DrawBelowStaysInRange) {
    std::mt19937_64 rng(7);
    // A bound of 1 leaves 0 as the only result. The last bound lies just above half of the 64-bit
    // range, so it fits only once into the generator's 2^64 values; a method that redraws to stay
    // even must then reject nearly half of them.
    for (std::uint64_t bound : {1ull, 2ull, 3ull, 1000ull, (1ull << 63) + 5}) {
        for (int k = 0; k < 200; ++k) EXPECT_LT(drawBelow(rng, bound), bound);
    }
}

// ------------------------------------------------------------------- camera

// Where a point lands in normalised device coordinates.
Vec3 project(const Mat4& m, Vec3 p) {
    // The matrix is stored column by column: elements 0 to 3 are the first column, so 3, 7, 11 and
    // 15 form the bottom row that gives w. Nothing is clipped here, and a point with w of 0
    // divides by zero, so callers should pass points in front of the camera.
    const float w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
    return {(m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12]) / w,
            (m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13]) / w,
            (m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]) / w};
}

struct PresetCase {
    ViewPreset preset;
    Vec3 towardsRight, towardsUp;  // world directions that must land right of and above the centre
    bool ortho;
};

class CameraPresetTest : public ::testing::TestWithParam<PresetCase> {};

TEST_P(CameraPresetTest, OrientsTheCloudAndKeepsItInView) {
    const PresetCase& c = GetParam();
    Camera cam;
    // Half the edge lengths of a box centred on the origin, which therefore runs from -100 to 100
    // in x. The three differ so that exchanged axes would change how the box fits the view.
    const Vec3 half{100, 60, 20};
    cam.frame(half);
    cam.setAspect(1.5f);
    cam.setPreset(c.preset);
    EXPECT_EQ(cam.orthographic(), c.ortho);
    const Mat4 m = cam.viewProjection(1.5f);
    const Vec3 centre = project(m, {0, 0, 0});
    EXPECT_NEAR(centre.x, 0, 1e-5);
    EXPECT_NEAR(centre.y, 0, 1e-5);
    // The 0.05 only has to be clear of rounding. This checks the direction on the screen, not how
    // far the point moves.
    EXPECT_GT(project(m, c.towardsRight).x, 0.05f);
    EXPECT_GT(project(m, c.towardsUp).y, 0.05f);
    // Every corner in view, and the box fills most of it.
    float reach = 0;
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of corner choose the signs of x, y and z. Corner 5, binary 101, gives
        // (100, -60, 20), and 0 to 7 together cover all eight corners.
        const Vec3 p{corner & 1 ? half.x : -half.x, corner & 2 ? half.y : -half.y,
                     corner & 4 ? half.z : -half.z};
        const Vec3 n = project(m, p);
        EXPECT_LE(std::fabs(n.x), 1.0f) << corner;
        EXPECT_LE(std::fabs(n.y), 1.0f) << corner;
        EXPECT_LE(std::fabs(n.z), 1.0f) << corner;
        // Depth is left out, as it says nothing about how large the box looks. The largest x or y
        // must exceed 0.8 afterwards, because a camera that is simply very far away would pass all
        // the checks against 1.
        reach = std::max({reach, std::fabs(n.x), std::fabs(n.y)});
    }
    EXPECT_GT(reach, 0.8f);
}

// Top has y upwards on the screen, the other two have z. Perspective looks at the cloud from a
// turned position, so its point to the right lies along +x and -y rather than on the x axis.
INSTANTIATE_TEST_SUITE_P(Presets, CameraPresetTest,
                         ::testing::Values(PresetCase{ViewPreset::Top, {50, 0, 0}, {0, 50, 0}, true},
                                           PresetCase{ViewPreset::Side, {50, 0, 0}, {0, 0, 15}, true},
                                           PresetCase{
                                               ViewPreset::Perspective, {50, -50, 0}, {0, 0, 15}, false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Camera, OrbitZoomAndPanMoveTheViewAsTheHandMoves) {
    Camera cam;
    cam.frame({10, 10, 10});
    const float d = cam.distance();
    cam.zoom(2);
    EXPECT_LT(cam.distance(), d);
    // Equal steps in and out must cancel, which they do when each step multiplies the distance by
    // a fixed factor. The tolerance is relative to the distance, as the result has been rounded
    // twice.
    cam.zoom(-2);
    EXPECT_NEAR(cam.distance(), d, d * 1e-5);
    cam.zoom(-1000);  // never runs away
    // The square root of 300 is half the diagonal of this box, about 17.3, so the limit is a
    // thousand times that, about 17,321. Without a limit, 1000 steps outwards would soon leave the
    // range of a float.
    EXPECT_LE(cam.distance(), 10 * std::sqrt(300.0f) * 100.0f);

    cam.reset();
    cam.orbit(0, 1000);
    // The pitch stops at straight down and straight up. Beyond 90 degrees the view would turn over
    // and a sideways drag would seem to go the wrong way.
    EXPECT_FLOAT_EQ(cam.pitch(), 90.0f);
    cam.orbit(0, -10000);
    EXPECT_FLOAT_EQ(cam.pitch(), -90.0f);

    cam.reset();
    cam.orbit(100, 0);
    // A reset camera has a yaw of -35 degrees, and a drag turns it by 0.4 degrees per unit: 100
    // units add 40 and give 5.
    EXPECT_FLOAT_EQ(cam.yaw(), -35.0f + 40.0f);

    // Dragging right and down carries the middle of the cloud right and down.
    for (ViewPreset preset : {ViewPreset::Perspective, ViewPreset::Top, ViewPreset::Side}) {
        cam.setPreset(preset);
        cam.pan(40, 30, 400);
        const Vec3 n = project(cam.viewProjection(1.0f), {0, 0, 0});
        EXPECT_GT(n.x, 0.05f);
        // The drag counts downwards as positive, as window coordinates do, while y in the
        // projected result grows upwards. A drag of +30 must therefore make n.y negative.
        EXPECT_LT(n.y, -0.05f);
    }
}

// ------------------------------------------------------------------ colours

TEST(Colours, RampRunsFromBlueToRedAndClamps) {
    const auto& stops = elevationRamp();
    // Alpha is in the top byte and always full, then red, green and blue. The colour checks
    // further down that shift by 16 or mask with 0xff rely on this order.
    auto packed = [](const RampStop& s) { return 0xff000000u | (s.r << 16) | (s.g << 8) | s.b; };
    EXPECT_EQ(rampColour(0.0f), packed(stops.front()));
    EXPECT_EQ(rampColour(1.0f), packed(stops.back()));
    EXPECT_EQ(rampColour(-3.0f), packed(stops.front()));
    EXPECT_EQ(rampColour(7.0f), packed(stops.back()));
    // Comparisons with NaN are false, so a clamp that only compares could let it through to the
    // table lookup. The rule is that it takes the colour of the low end.
    EXPECT_EQ(rampColour(std::nanf("")), packed(stops.front()));
    EXPECT_EQ(rampColour(stops[2].at), packed(stops[2]));
    // Blue dominates the low end, red the high end.
    EXPECT_GT(rampColour(0.0f) & 0xff, (rampColour(0.0f) >> 16) & 0xff);
    EXPECT_GT((rampColour(1.0f) >> 16) & 0xff, rampColour(1.0f) & 0xff);
    const ElevationColours colour(10.0f, 20.0f);
    // 15 lies halfway between 10 and 20: (15 - 10) / (20 - 10) = 0.5.
    EXPECT_EQ(colour(15.0f), rampColour(0.5f));
}

TEST(Colours, RangeLeavesStrayPointsOut) {
    std::vector<float> h;
    for (int i = 0; i < 1000; ++i) h.push_back(static_cast<float>(i % 100));
    h.push_back(1e6f);
    h.push_back(-1e6f);
    // NaN has no place in an order, and sorting with it breaks what std::sort and std::nth_element
    // require. It has to be dropped before the range is worked out.
    h.push_back(std::nanf(""));
    float lo = 0, hi = 0;
    elevationRange(h, lo, hi);
    EXPECT_GE(lo, 0.0f);
    // The real heights are 0 to 99, ten of each. The limits let the range cut off about two levels
    // at either end, as a percentile would, whereas a plain minimum and maximum would return the
    // two strays at a million.
    EXPECT_LE(lo, 2.0f);
    EXPECT_LE(hi, 99.0f);
    EXPECT_GE(hi, 97.0f);

    elevationRange(std::vector<float>(8, 5.0f), lo, hi);  // one elevation
    // With a single height the range would have no width, and placing a height in it would divide
    // by zero. It is widened to 1 with the height strictly inside; an empty list gives 0 to 1 for
    // the same reason.
    EXPECT_FLOAT_EQ(hi - lo, 1.0f);
    EXPECT_TRUE(lo < 5.0f && 5.0f < hi);
    elevationRange({}, lo, hi);
    EXPECT_FLOAT_EQ(lo, 0.0f);
    EXPECT_FLOAT_EQ(hi, 1.0f);
}

// ------------------------------------------------------------------- raster

TEST(PointRaster, DrawsTheNearestPointWithItsSizeAndOnlyThePrefix) {
    Camera cam;
    cam.frame({10, 10, 10});
    cam.setPreset(ViewPreset::Top);
    const Mat4 m = cam.viewProjection(1.0f);
    // Two points over the middle, the higher one nearer to a camera that looks down,
    // and one at a corner of the box that the count leaves out.
    const std::vector<float> xyz = {0, 0, -5, 0, 0, 5, 10, 10, 0};
    const std::vector<std::uint32_t> colours = {0xff0000ffu, 0xffff0000u, 0xff00ff00u};
    // An odd size has one middle pixel, (20, 20). With an even size the middle of the view would
    // fall on the border between pixels, and rounding would decide where the points land.
    constexpr int W = 41, H = 41;
    std::vector<std::uint32_t> image(W * H, 0);
    PointRaster raster;
    for (int order = 0; order < 2; ++order) {
        std::vector<float> p = xyz;
        std::vector<std::uint32_t> c = colours;
        if (order == 1) {  // the drawing order must not matter
            // The first three floats change places with the next three, and the colours move along
            // with them. The corner point stays third, beyond the count of 2, in both rounds.
            std::swap_ranges(p.begin(), p.begin() + 3, p.begin() + 3);
            std::swap(c[0], c[1]);
        }
        // The image starts as zeros and keeps the first round's picture for the second, so draw
        // has to fill the background itself; otherwise old pixels would be counted as lit.
        raster.draw(p.data(), c.data(), 2, m, 3, 0xff202020u, RasterTarget{image.data(), W, H, W});
        EXPECT_EQ(image[20 * W + 20], 0xffff0000u) << order;
        int lit = 0, green = 0;
        for (auto px : image) {
            lit += px != 0xff202020u;
            green += px == 0xff00ff00u;
        }
        // The two points share x and y and so cover the same square of 3 by 3 pixels. More than 9
        // would mean that the size is wrong or that the hidden point shows beside the nearer one.
        EXPECT_EQ(lit, 9);
        EXPECT_EQ(green, 0);
    }
    // A point behind the camera stays out of the image.
    Camera near;
    near.frame({10, 10, 10});
    near.zoom(30);
    const std::vector<float> behind = {0, 0, 1000};
    raster.draw(behind.data(), colours.data(), 1, near.viewProjection(1.0f), 1, 0xff000000u,
                RasterTarget{image.data(), W, H, W});
    // All 1,681 pixels must have the new background: the earlier one has been replaced, and the
    // point has left no mark.
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xff000000u), W * H);
}

// --------------------------------------------------------------- the cloud

// Three columns in the library's storage form, filled from doubles.
struct Columns {
    std::vector<float> x, y, z;
    double ox = 0, oy = 0, oz = 0;
    // The offset is taken away in double before the value becomes a float. A float near 850,000
    // moves in steps of 0.0625, while one relative to the offset keeps fine detail. Set ox, oy and
    // oz before the first call, because values already stored are not adjusted.
    void add(double a, double b, double c) {
        x.push_back(static_cast<float>(a - ox));
        y.push_back(static_cast<float>(b - oy));
        z.push_back(static_cast<float>(c - oz));
    }
    ViewCloud build(bool compressed, std::int64_t maxPoints, std::uint64_t seed = kSampleSeed) const {
        // The three columns are passed as bare pointers with one count, taken from x. This holds
        // because add appends to all three, so they must not be filled separately.
        return buildViewCloud("cloud.las", compressed, {x.data(), ox}, {y.data(), oy}, {z.data(), oz},
                              static_cast<std::int64_t>(x.size()), maxPoints, seed);
    }
};

// A cloud on a lattice of edge step near projected coordinates, as the
// library returns a compressed one: x and y relative to the grid's corner.
Columns latticeCloud(double step, int n, std::uint64_t seed) {
    Columns c;
    c.ox = 635000.0;
    c.oy = 850000.0;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < n; ++i) {
        // The half places points in the middle of cells: with a step of 0.5, cell 0 gives 0.25 and
        // cell 1 gives 0.75 from the corner. A search for the step must therefore not expect
        // multiples of it.
        c.add(c.ox + (static_cast<double>(drawBelow(rng, 800)) + 0.5) * step,
              c.oy + (static_cast<double>(drawBelow(rng, 800)) + 0.5) * step,
              100.0 + (static_cast<double>(drawBelow(rng, 60)) + 0.5) * step);
    }
    return c;
}

TEST(ViewCloud, SamplesExactlyAndKeepsTheBoundsOfEveryPoint) {
    Columns c;
    c.ox = 500000.0;
    c.oy = 4000000.0;
    for (int i = 0; i < 5000; ++i) c.add(500000.0 + i * 0.1, 4000000.0 + (i % 70), 10.0 + (i % 13));
    // The bounds below can contain this point only if they come from the whole file and not from
    // the 1000 shown points. It also fixes the centre: (-50 + 22) / 2 = -14 in z.
    c.add(499990.0, 3999000.0, -50.0);  // one far point, surely left out of the sample
    const ViewCloud v = c.build(false, 1000);
    EXPECT_EQ(v.pointsInFile, 5001);
    ASSERT_EQ(v.shown(), 1000u);
    ASSERT_EQ(v.xyz.size(), 3000u);
    EXPECT_DOUBLE_EQ(v.min[0], 499990.0);
    EXPECT_DOUBLE_EQ(v.min[1], 3999000.0);
    EXPECT_DOUBLE_EQ(v.min[2], -50.0);
    EXPECT_NEAR(v.max[0], 500499.9, 0.05);
    EXPECT_DOUBLE_EQ(v.max[2], 22.0);
    EXPECT_DOUBLE_EQ(v.centre[2], -14.0);
    // Every shown point is one of the file's points.
    const auto picked = sampleIndices(5001, 1000, kSampleSeed);
    for (std::size_t k = 0; k < v.shown(); ++k) {
        // buildViewCloud has the same seed, so shown point k is record picked[k], in the same
        // order. Its coordinates are stored relative to the centre, which is added back before
        // comparing with the file.
        const std::size_t i = picked[k];
        EXPECT_NEAR(v.xyz[k * 3] + v.centre[0], c.x[i] + c.ox, 0.05);
        EXPECT_NEAR(v.xyz[k * 3 + 2] + v.centre[2], c.z[i] + c.oz, 1e-4);
        // The ramp's limits are relative to the centre, like the stored z, so no offset is added
        // here.
        EXPECT_EQ(v.colours[k], ElevationColours(v.rampLow, v.rampHigh)(v.xyz[k * 3 + 2]));
    }
    // The same file shows the same points again.
    EXPECT_EQ(c.build(false, 1000).xyz, v.xyz);
    EXPECT_EQ(c.build(false, 9000000).shown(), 5001u);
}

TEST(ViewCloud, LegendSpansTheRealHeightRangeInThePointsColours) {
    Columns c;
    for (int i = 0; i < 2000; ++i) c.add(i * 0.1, (i % 50) * 0.1, 407.8 + (i % 100) * 0.5);
    c.add(3.0, 3.0, 520.51);  // a few high points the colours leave out
    c.add(4.0, 4.0, 401.25);
    const ViewCloud v = c.build(false, 9000000);
    // rampHigh is relative to the centre and becomes a real height by adding it. This makes sure
    // the colours really end below the highest point; otherwise the checks of the legend's ends
    // would prove little.
    ASSERT_LT(v.rampHigh + v.centre[2], 520.0);  // the colours saturate before the top
    double low = 0, high = 0;
    legendRange(v, low, high);
    EXPECT_NEAR(low, 401.25, 1e-3);
    EXPECT_NEAR(high, 520.51, 1e-3);
    // The legend's ends have the colours of the points there.
    EXPECT_EQ(colourAtElevation(v, high), rampColour(1.0f));
    EXPECT_EQ(colourAtElevation(v, low), rampColour(0.0f));
    EXPECT_EQ(colourAtElevation(v, v.centre[2] + (v.rampLow + v.rampHigh) / 2), rampColour(0.5f));

    // A flat file shows the ramp's span.
    Columns flat;
    for (int i = 0; i < 10; ++i) flat.add(i, i, 7.0);
    const ViewCloud f = flat.build(false, 1000);
    legendRange(f, low, high);
    // The file has no height range of its own, so the legend must fall back on the widened ramp; a
    // legend from 7 to 7 could not be drawn.
    EXPECT_LT(low, 7.0);
    EXPECT_GT(high, 7.0);
}

TEST(ViewCloud, EmptyFileGivesAnEmptyView) {
    const ViewCloud v = Columns{}.build(false, 1000);
    EXPECT_EQ(v.pointsInFile, 0);
    EXPECT_EQ(v.shown(), 0u);
    EXPECT_EQ(v.spacing.kind, Spacing::Kind::None);
    EXPECT_EQ(spacingText(v.spacing), "spacing unknown");
}

struct SpacingCase {
    bool compressed;
    double step;  // of the lattice; 0 for a cloud on no lattice
    Spacing::Kind kind;
};

class SpacingTest : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(SpacingTest, FindsTheGridOfACompressedCloud) {
    const SpacingCase& c = GetParam();
    Columns cloud;
    if (c.step > 0) {
        cloud = latticeCloud(c.step, 20000, 3);
    } else {
        std::mt19937_64 rng(5);
        for (int i = 0; i < 20000; ++i) {
            // x and y fall on steps of 400 / 2^30, far finer than any spacing worth reporting, but
            // z still has a step of 0.01. That step in z alone must not make the cloud count as a
            // grid.
            cloud.add(drawBelow(rng, 1u << 30) * (400.0 / (1u << 30)),
                      drawBelow(rng, 1u << 30) * (400.0 / (1u << 30)), drawBelow(rng, 1000) * 0.01);
        }
    }
    const ViewCloud v = cloud.build(c.compressed, 9000000);
    ASSERT_EQ(v.spacing.kind, c.kind);
    if (c.kind == Spacing::Kind::Grid) {
        EXPECT_NEAR(v.spacing.value, c.step, c.step * 1e-3);
    } else {
        // The mean spacing is the edge of the square each point would have to itself on the
        // ground. For the cloud on no lattice that is about the root of 400 x 400 / 20000 = 8, or
        // 2.83.
        const double area = (v.max[0] - v.min[0]) * (v.max[1] - v.min[1]);
        EXPECT_NEAR(v.spacing.value, std::sqrt(area / 20000), 1e-9);
    }
}

// A step of 0.01 is a grid in a compressed cloud but not in a plain one, where it may only be the
// precision of the stored coordinates. A plain cloud with a step of 1 still counts as a grid.
INSTANTIATE_TEST_SUITE_P(
    Table, SpacingTest,
    ::testing::Values(SpacingCase{true, 0.5, Spacing::Kind::Grid},
                      SpacingCase{true, 0.01, Spacing::Kind::Grid},
                      SpacingCase{false, 1.0, Spacing::Kind::Grid},   // a decompressed LAS
                      SpacingCase{false, 0.01, Spacing::Kind::Mean},  // LAS coordinate steps
                      SpacingCase{false, 0.0, Spacing::Kind::Mean},
                      SpacingCase{true, 0.0, Spacing::Kind::Mean}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ViewCloud, LatticeNeedsEnoughValuesOnOneStep) {
    // Three values fit a step of 0.5 perfectly and are still refused, since so few can line up by
    // chance.
    EXPECT_FALSE(latticeStep({0.5, 1.0, 1.5}, 1e-6).has_value());
    std::vector<double> v;
    // 7 and 23 have no common factor, so the values run through all 23 places in mixed order and
    // then repeat. The step must be found despite the disorder, the duplicates and the start at
    // 0.25.
    for (int i = 0; i < 50; ++i) v.push_back(0.25 + 0.5 * (i * 7 % 23));
    ASSERT_TRUE(latticeStep(v, 1e-6).has_value());
    EXPECT_NEAR(*latticeStep(v, 1e-6), 0.5, 1e-9);
}

TEST(StatusTexts, FormatCountsSpacingAndBounds) {
    const std::pair<std::int64_t, const char*> numbers[] = {
        {0, "0"},         {999, "999"}, {1000, "1,000"}, {110000, "110,000"}, {9000000, "9,000,000"},
        {-1234, "-1,234"}};
    for (const auto& [n, text] : numbers) EXPECT_EQ(groupedNumber(n), text);
    EXPECT_EQ(spacingText({Spacing::Kind::Grid, 0.5}), "grid spacing 0.5");
    EXPECT_EQ(spacingText({Spacing::Kind::Mean, 2.3456}), "mean spacing 2.35");
    ViewCloud v;
    v.min[0] = 1.5;
    v.max[0] = 12.0;
    v.min[1] = 848935.204;
    v.max[1] = 849497.9;
    v.max[2] = 100.25;
    // Large coordinates get one decimal and small ones two, so 848935.204 becomes 848935.2. min[2]
    // is not set above, so the 0.00 relies on a new ViewCloud starting at zero.
    EXPECT_EQ(boundsText(v), "x 1.50 … 12.00  y 848935.2 … 849497.9  z 0.00 … 100.25");
}

// ----------------------------------------------------- loading from files

TEST(Loading, RefusesWhatCannotBeRead) {
    test::TempDir dir;
    const std::string missing = dir.file("missing.las");
    LoadResult r = loadCloud(missing, 1000, kSampleSeed);
    EXPECT_EQ(r.status, QZ_ERR_NO_FILE);
    EXPECT_NE(r.error.find(missing), std::string::npos);
    // A directory exists but is no file to read, so it gets the same status as a missing path, and
    // so does the empty path.
    r = loadCloud(dir.path().string(), 1000, kSampleSeed);
    EXPECT_EQ(r.status, QZ_ERR_NO_FILE);
    EXPECT_EQ(loadCloud("", 1000, kSampleSeed).status, QZ_ERR_NO_FILE);

    const std::string text = dir.file("notes.las");
    test::writeText(text, "these are not points\n");
    r = loadCloud(text, 1000, kSampleSeed);
    EXPECT_EQ(r.status, QZ_ERR_OPEN_LAS);
    EXPECT_NE(r.error.find("Failed to open the LAS File"), std::string::npos);
    EXPECT_EQ(r.cloud.shown(), 0u);

    const std::string junk = dir.file("junk.q3d");
    test::writeText(junk, "not a zip archive");
    r = loadCloud(junk, 1000, kSampleSeed);
    // The ending of the name chooses the reader, so similar nonsense gives a different status here
    // than under a .las name.
    EXPECT_EQ(r.status, QZ_ERR_OPEN_Q3D);
}

TEST(Options, ChooseWhatTheColoursShow) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        ColourBy colour;
    };
    for (const Case& c : {Case{{"-i", "a.las"}, true, ColourBy::Elevation},
                          Case{{"-i", "a.las", "--colour", "intensity"}, true, ColourBy::Intensity},
                          Case{{"-i", "a.las", "--color=classification"}, true, ColourBy::Classification},
                          Case{{"-i", "a.las", "-colour", "elevation"}, true, ColourBy::Elevation},
                          Case{{"-i", "a.las", "--colour", "rgb"}, false, ColourBy::Elevation},
                          Case{{"-i", "a.las", "--colour"}, false, ColourBy::Elevation}}) {
        const ParseResult r = parseArguments(c.args);
        EXPECT_EQ(r.kind == ParseResult::Kind::Run, c.ok) << testing::PrintToString(c.args) << r.error;
        if (c.ok) {
            EXPECT_EQ(r.options.colour, c.colour) << testing::PrintToString(c.args);
        }
    }
}

// A file's own intensities and classes colour its points, point by point; a
// compressed file carries none and is coloured by elevation.
TEST(Loading, ColoursByIntensityOrClassificationWhenTheFileCarriesThem) {
    test::TempDir dir;
    test::LasBuilder las;
    const std::uint8_t classes[] = {2, 5, 6, 9, 1};
    for (int i = 0; i < 100; ++i) {
        test::LasRecord r;
        // X of 100 * i comes back as x = i. That makes x a label by which a shown point can be
        // traced to its record after the shuffle.
        r.X = 100 * i;
        r.Y = 37 * (i % 10);
        r.Z = 5 * (i % 7);
        r.intensity = static_cast<std::uint16_t>(10 * i);
        r.classification = classes[i % 5];
        las.add(r);
    }
    const std::string path = dir.file("classes.las");
    las.write(path);

    const LoadResult byClass = loadCloud(path, 1000, kSampleSeed, ColourBy::Classification);
    ASSERT_EQ(byClass.status, QZ_OK) << byClass.error;
    ASSERT_EQ(byClass.cloud.shown(), 100u);
    EXPECT_EQ(byClass.cloud.colourBy, ColourBy::Classification);
    ASSERT_EQ(byClass.cloud.classification.size(), 100u);
    for (std::size_t k = 0; k < byClass.cloud.shown(); ++k) {
        // The shown point's x tells which record it is.
        const auto i =
            static_cast<int>(std::lround((byClass.cloud.xyz[3 * k] + byClass.cloud.centre[0]) / 1.0));
        // The range is checked before i is used as an index: a negative i would give a negative i
        // % 5 and read outside classes.
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 100);
        EXPECT_EQ(byClass.cloud.classification[k], classes[i % 5]) << i;
        EXPECT_EQ(byClass.cloud.colours[k], classColour(classes[i % 5])) << i;
    }
    EXPECT_NE(classColour(2), classColour(6));

    const LoadResult byIntensity = loadCloud(path, 1000, kSampleSeed, ColourBy::Intensity);
    ASSERT_EQ(byIntensity.status, QZ_OK) << byIntensity.error;
    EXPECT_EQ(byIntensity.cloud.colourBy, ColourBy::Intensity);
    // Brighter for a higher intensity: the grey level rises with it.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> grey;
    for (std::size_t k = 0; k < byIntensity.cloud.shown(); ++k)
        grey.emplace_back(byIntensity.cloud.intensity[k], byIntensity.cloud.colours[k] & 0xFF);
    // Pairs sort by intensity first, so the grey levels must then rise by themselves. Neighbours
    // may share a level after rounding; the strict check of the two ends rules out one grey for
    // all.
    std::sort(grey.begin(), grey.end());
    for (std::size_t k = 1; k < grey.size(); ++k) EXPECT_LE(grey[k - 1].second, grey[k].second);
    EXPECT_LT(grey.front().second, grey.back().second);

    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    const std::string q3d = dir.file("classes.q3d");
    ASSERT_EQ(QZ_Compress(path, q3d, 1.0, "", "", 0, 1), QZ_OK);
    const LoadResult compressed = loadCloud(q3d, 1000, kSampleSeed, ColourBy::Classification);
    ASSERT_EQ(compressed.status, QZ_OK) << compressed.error;
    // Asking for classes that the file does not carry is no error: the load succeeds and falls
    // back to elevation. Code that labels the colours must therefore read colourBy from the cloud,
    // not from what was requested.
    EXPECT_EQ(compressed.cloud.colourBy, ColourBy::Elevation);
    EXPECT_TRUE(compressed.cloud.classification.empty());
}

TEST(Loading, PathsEndingInQ3dAreDecodedInMemory) {
    // Upper and lower case count the same, but the dot is required and the ending must come last:
    // neither "q3d" nor "a.q3d.las" qualifies.
    for (const char* p : {"a.q3d", "/x/B.Q3D", "c.Q3d"}) EXPECT_TRUE(isCompressedPath(p)) << p;
    for (const char* p : {"a.las", "q3d", "a.q3d.las", ""}) EXPECT_FALSE(isCompressedPath(p)) << p;
}

TEST(Loading, SamplesARealFile) {
    QZ_REQUIRE_SAMPLES();
    const LoadResult r = loadCloud(test::samplePath("autzen_trim.las"), 1000, kSampleSeed);
    ASSERT_EQ(r.status, QZ_OK) << r.error;
    EXPECT_EQ(r.cloud.fileName, "autzen_trim.las");
    EXPECT_EQ(r.cloud.pointsInFile, 110000);
    EXPECT_EQ(r.cloud.shown(), 1000u);
    EXPECT_FALSE(r.cloud.compressed);
    EXPECT_GT(r.cloud.max[0], r.cloud.min[0]);
    EXPECT_GT(r.cloud.max[2], r.cloud.min[2]);

    const LoadResult all = loadCloud(test::samplePath("simple.las"), 9000000, kSampleSeed);
    ASSERT_EQ(all.status, QZ_OK) << all.error;
    EXPECT_EQ(all.cloud.pointsInFile, 1065);
    EXPECT_EQ(all.cloud.shown(), 1065u);

    const LoadResult none = loadCloud(test::samplePath("no_points.las"), 1000, kSampleSeed);
    // A readable file without points loads with QZ_OK and an empty cloud, unlike a file that
    // cannot be opened.
    ASSERT_EQ(none.status, QZ_OK) << none.error;
    EXPECT_EQ(none.cloud.shown(), 0u);
}

TEST(Loading, ShowsACompressedFileOnItsGrid) {
    QZ_REQUIRE_SAMPLES();
    test::TempDir dir;
    const std::string q3d = dir.file("autzen.q3d");
    const int compressed = QZ_Compress(test::samplePath("autzen_trim.las"), q3d, 2.0, "", "", 0, 1);
    ASSERT_EQ(compressed, QZ_OK);
    const LoadResult r = loadCloud(q3d, 9000000, kSampleSeed);
    ASSERT_EQ(r.status, QZ_OK) << r.error;
    EXPECT_TRUE(r.cloud.compressed);
    EXPECT_GT(r.cloud.pointsInFile, 1000);
    // Compression can merge points that fall into the same cell, so the count may shrink but must
    // not grow. The lower limit of 1000 catches a result that has lost nearly everything.
    EXPECT_LE(r.cloud.pointsInFile, 110000);
    EXPECT_EQ(static_cast<std::int64_t>(r.cloud.shown()), r.cloud.pointsInFile);
    ASSERT_EQ(r.cloud.spacing.kind, Spacing::Kind::Grid);
    EXPECT_NEAR(r.cloud.spacing.value, 2.0, 0.01);
}

}  // namespace
}  // namespace quillet::viewer
