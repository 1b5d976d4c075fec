// The plain C interface: round trips from arrays and files, its statuses,
// per-call callbacks and cancel, and calls from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "api/quillet.h"
#include "support/cloud_check.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// What one call's callbacks received.
struct Sink {
    // Grows by one entry per message callback, in the order of arrival, so a text can be found
    // whichever message carried it.
    std::vector<std::string> messages;
    std::vector<int> progress;
    // Any negative value means never stop, because onProgress asks to stop only when this is 0 or
    // more.
    int stopAt = -1;  // progress value at which the callback asks to stop
    std::string joined() const {
        std::string all;
        for (const auto& m : messages) all += m;
        return all;
    }
};

// The text is copied into a std::string at once, so the sink does not depend on how long the
// caller keeps its buffer.
void onMessage(void* user, const char* text) { static_cast<Sink*>(user)->messages.emplace_back(text); }
// The percentage is recorded before the decision, so the value that triggers a stop is also in the
// sink. A nonzero return asks the library to cancel.
int onProgress(void* user, int percent) {
    auto* sink = static_cast<Sink*>(user);
    sink->progress.push_back(percent);
    // The test is "at or past", not "equal", so a stop still happens when the exact value is
    // skipped: with stopAt 21, a report of 20 returns 0, while 21 or 24 returns 1.
    return sink->stopAt >= 0 && percent >= sink->stopAt ? 1 : 0;
}

// The options hold the address of the sink, not a copy, so the sink must outlive every call made
// with them. The initialisation comes first, so that it cannot overwrite the fields set after it.
quillet_options optionsFor(Sink& sink, double resolution) {
    quillet_options o;
    quillet_options_init(&o);
    o.resolution = resolution;
    o.message = onMessage;
    o.progress = onProgress;
    o.user = &sink;
    return o;
}

// Decodes an archive with null options and returns its points. The checks are EXPECT rather than
// ASSERT because GoogleTest's ASSERT macros return without a value and so do not compile in a
// function that returns a Cloud.
Cloud decompressed(const std::string& path) {
    quillet_cloud* cloud = nullptr;
    EXPECT_EQ(quillet_decompress(path.c_str(), nullptr, &cloud), QUILLET_OK);
    const int64_t n = quillet_cloud_count(cloud);
    // The buffer takes three doubles per point, while the capacity handed to the copy is counted
    // in points: 10 points need 30 doubles and a capacity of 10.
    std::vector<double> xyz(static_cast<std::size_t>(3 * n));
    EXPECT_EQ(quillet_cloud_copy_interleaved(cloud, xyz.data(), n), QUILLET_OK);
    // The coordinates are already in the local buffer, so the library's cloud can be released
    // before the result is built.
    quillet_cloud_free(cloud);
    Cloud out;
    // Point i starts at index 3 * i: point 2 is read from 6, 7 and 8.
    for (int64_t i = 0; i < n; ++i) out.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
    return out;
}

enum class Layout { Doubles, Floats, Interleaved };

// Sends one cloud through whichever entry point the layout selects. All the layouts are built each
// time and live until the function returns, so the pointers stay valid for the whole call. The
// options may be null, as some tests pass them.
quillet_status compressCloud(const Cloud& c, Layout layout, const std::string& out,
                             const quillet_options* o) {
    std::vector<double> x, y, z, xyz;
    std::vector<float> fx, fy, fz;
    for (const Point& p : c) {
        x.push_back(p.x), y.push_back(p.y), z.push_back(p.z);
        // Narrowing costs precision at large coordinates: a float near 4200000 can step only by
        // 0.5, while one near 300 steps by about 0.00003. The float layout is therefore for clouds
        // near the origin.
        fx.push_back(static_cast<float>(p.x)), fy.push_back(static_cast<float>(p.y));
        fz.push_back(static_cast<float>(p.z));
        xyz.insert(xyz.end(), {p.x, p.y, p.z});
    }
    const auto n = static_cast<int64_t>(c.size());
    switch (layout) {
        case Layout::Doubles:
            return quillet_compress_arrays(x.data(), y.data(), z.data(), n, out.c_str(), o);
        case Layout::Floats:
            return quillet_compress_arrays_f(fx.data(), fy.data(), fz.data(), n, out.c_str(), o);
        case Layout::Interleaved:
            return quillet_compress_interleaved(xyz.data(), n, out.c_str(), o);
    }
    // Reached only by a value that is none of the enumerators; each case above returns by itself.
    return QUILLET_ERR_UNKNOWN;
}

// The points share one x, so the cloud has no extent on that axis. With n = 100, y runs from 100
// to 136.63 and z from 20 to 20.99.
Cloud lineAlongY(double x, int n) {
    Cloud c;
    for (int i = 0; i < n; ++i) c.push_back({x, 100.0 + 0.37 * i, 20.0 + 0.01 * i});
    return c;
}

// Each case is compressed, decoded and compared with its source in both directions, then the
// archive's own description is compared with what was decoded.
TEST(CApi, ArraysComeBackWithinTheBoundAndVerify) {
    struct Case {
        const char* name;
        Cloud cloud;
        Layout layout;
        double r;
    };
    // The last two cases are degenerate: the line has no extent in x, and the single point has
    // none on any axis. Their flat coordinates are whole numbers, where a cell border could fall
    // exactly on a point.
    const std::vector<Case> cases = {
        {"doubles", syntheticCloud(20000, 512000.0, 4200000.0, 1000.0, 3), Layout::Doubles, 0.5},
        {"floats", syntheticCloud(5000, 0.0, 0.0, 300.0, 4), Layout::Floats, 0.25},
        {"interleaved", syntheticCloud(20000, 1000.0, 2000.0, 800.0, 5), Layout::Interleaved, 1.0},
        {"a line along y on a whole x", lineAlongY(500.0, 100), Layout::Doubles, 0.1},
        {"one point on whole numbers", Cloud{{1.0, 2.0, 3.0}}, Layout::Interleaved, 0.5},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string q3d = dir.file(std::string(c.name) + ".q3d");
        quillet_options o;
        quillet_options_init(&o);
        o.resolution = c.r;
        // A failed ASSERT leaves the whole test, so the later cases do not run; the trace above
        // names the case that failed.
        ASSERT_EQ(compressCloud(c.cloud, c.layout, q3d, &o), QUILLET_OK);
        const Cloud back = decompressed(q3d);
        ASSERT_FALSE(back.empty());
        // The last argument grows with the resolution: 0.0005 for 0.5, 0.0001 for 0.1.
        const PromiseReport report = checkPromise(c.cloud, back, c.r, 1e-3 * c.r);
        // Both counts are needed. A result that lost part of the cloud fails the first, and one
        // with points far from any source fails the second.
        EXPECT_EQ(report.inputWithoutNeighbour, 0u) << report.describe();
        EXPECT_EQ(report.outputWithoutSource, 0u) << report.describe();

        quillet_info info;
        ASSERT_EQ(quillet_info_read(q3d.c_str(), nullptr, &info), QUILLET_OK);
        // The count is compared with the decoded points, not with the size of the input cloud.
        EXPECT_EQ(info.points, static_cast<int64_t>(back.size()));
        EXPECT_DOUBLE_EQ(info.resolution, c.r);
        EXPECT_STREQ(info.version, "2001");
        EXPECT_EQ(info.archive_bytes, static_cast<int64_t>(fs::file_size(q3d)));
    }
}

// The same archive is verified against its own source and against a cloud that differs only in the
// last generator argument, so a check that passes everything would be caught.
TEST(CApi, FilesRoundTripAndVerifyTellsAMatchFromAMismatch) {
    TempDir dir;
    const Cloud cloud = syntheticCloud(30000, 300000.0, 5000000.0, 700.0, 7);
    const Cloud other = syntheticCloud(30000, 300000.0, 5000000.0, 700.0, 8);
    LasBuilder las, otherLas;
    // LAS stores a coordinate as a 32-bit integer times a scale plus an offset; an offset near the
    // cloud keeps the stored integers small.
    las.offset(300000.0, 5000000.0, 0.0);
    otherLas.offset(300000.0, 5000000.0, 0.0);
    for (const Point& p : cloud) las.addCoordinates(p.x, p.y, p.z);
    for (const Point& p : other) otherLas.addCoordinates(p.x, p.y, p.z);
    las.write(dir.file("tile.las"));
    otherLas.write(dir.file("other.las"));

    quillet_options o;
    quillet_options_init(&o);
    o.resolution = 0.5;
    ASSERT_EQ(quillet_compress_file(dir.file("tile.las").c_str(), dir.file("tile.q3d").c_str(), &o),
              QUILLET_OK);

    quillet_check check;
    // No options are given here, yet the expected bound is 0.25, half of the resolution 0.5 that
    // the archive was written with.
    ASSERT_EQ(quillet_verify(dir.file("tile.las").c_str(), dir.file("tile.q3d").c_str(), nullptr, &check),
              QUILLET_OK);
    EXPECT_EQ(check.passed, 1);
    EXPECT_EQ(check.points_in, 30000);
    EXPECT_DOUBLE_EQ(check.bound, 0.25);
    // The extra 1e-3 leaves room for rounding, so a displacement of up to 0.251 is accepted.
    for (double d : check.max_displacement) EXPECT_LE(d, 0.25 + 1e-3);
    // A mismatch is a result, not an error: the status is still QUILLET_OK and the verdict is in
    // the passed field.
    ASSERT_EQ(quillet_verify(dir.file("other.las").c_str(), dir.file("tile.q3d").c_str(), nullptr, &check),
              QUILLET_OK);
    EXPECT_EQ(check.passed, 0);
    // Two unrelated clouds must differ both ways, with source points that are not covered and
    // archive points that have no source.
    EXPECT_GT(check.missing, 0);
    EXPECT_GT(check.stray, 0);

    for (int type : {QUILLET_OUTPUT_LAS, QUILLET_OUTPUT_XYZ_BINARY, QUILLET_OUTPUT_XYZ_ASCII}) {
        SCOPED_TRACE(type);
        o.output_type = type;
        // The file name ends in the number of the output type. The check after the loop opens
        // back.1, so it relies on QUILLET_OUTPUT_LAS being 1.
        const std::string out = dir.file("back." + std::to_string(type));
        ASSERT_EQ(quillet_decompress_file(dir.file("tile.q3d").c_str(), out.c_str(), &o), QUILLET_OK);
        EXPECT_GT(fs::file_size(out), 0u);
    }
    // The LAS written back is itself a cloud of the same points.
    ASSERT_EQ(quillet_verify(dir.file("back.1").c_str(), dir.file("tile.q3d").c_str(), nullptr, &check),
              QUILLET_OK);
    // The LAS was produced from this archive, so it must hold exactly as many points as the
    // archive decodes to.
    EXPECT_EQ(check.points_in, check.points_out);
}

TEST(CApi, FailuresHaveTheirStatusAndText) {
    TempDir dir;
    std::ofstream(dir.file("not.q3d")) << "not a zip archive";
    // Only the second value is NaN, so a check of the first coordinate alone would not find it.
    const double xs[2] = {1.0, std::numeric_limits<double>::quiet_NaN()};
    const double ys[2] = {1.0, 2.0};
    const double far[2] = {-1e300, 1e300};  // a grid far beyond any limit
    quillet_options o;
    quillet_options_init(&o);
    // Each faulty set of options is a copy of a valid one with a single field changed, so that
    // field alone can explain the refusal.
    quillet_options zero = o;
    zero.resolution = 0.0;
    quillet_options nan = o;
    nan.resolution = std::nan("");
    quillet_options badType = o;
    badType.output_type = 9;
    const std::string out = dir.file("out.q3d");
    quillet_cloud* cloud = reinterpret_cast<quillet_cloud*>(&o);  // must be reset to null
    struct Case {
        const char* name;
        quillet_status got, want;
    };
    // The calls run in order while this list is built, and the results are compared afterwards.
    // Some cases also fix the order of the checks: a NaN resolution or a bad output type is
    // reported although the input file does not exist. The count of 2^31, one more than a 32-bit
    // int can hold, comes with arrays of two values, so it must be refused before the arrays are
    // read.
    const std::vector<Case> cases = {
        {"null input", quillet_compress_file(nullptr, out.c_str(), &o), QUILLET_ERR_INVALID_ARGUMENT},
        {"resolution 0", quillet_compress_arrays(ys, ys, ys, 2, out.c_str(), &zero),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"resolution NaN", quillet_compress_file(out.c_str(), out.c_str(), &nan),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"NaN coordinate", quillet_compress_arrays(xs, ys, ys, 2, out.c_str(), &o),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"null arrays", quillet_compress_arrays(nullptr, ys, ys, 2, out.c_str(), &o),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"coordinates too far apart", quillet_compress_arrays(far, far, ys, 2, out.c_str(), &o),
         QUILLET_ERR_NO_MEMORY},
        {"too many points", quillet_compress_arrays(ys, ys, ys, int64_t{1} << 31, out.c_str(), &o),
         QUILLET_ERR_TOO_MANY_POINTS},
        {"missing LAS", quillet_compress_file(dir.file("none.las").c_str(), out.c_str(), &o),
         QUILLET_ERR_OPEN_LAS},
        {"missing archive", quillet_decompress(dir.file("none.q3d").c_str(), &o, &cloud),
         QUILLET_ERR_NO_INPUT},
        {"no archive", quillet_info_read(dir.file("not.q3d").c_str(), &o, nullptr),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"not a zip", quillet_decompress_file(dir.file("not.q3d").c_str(), out.c_str(), &o),
         QUILLET_ERR_OPEN_Q3D},
        {"bad output type", quillet_decompress_file(out.c_str(), out.c_str(), &badType),
         QUILLET_ERR_INVALID_ARGUMENT},
        {"copy of no cloud", quillet_cloud_copy(nullptr, nullptr, nullptr, nullptr, 0),
         QUILLET_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(cloud, nullptr);
    // Most of the calls above name this path as their output, and none of them may leave a file
    // there.
    EXPECT_FALSE(fs::exists(out));

    EXPECT_STREQ(quillet_status_text(QUILLET_OK), "Success!");
    EXPECT_STREQ(quillet_status_text(QUILLET_ERR_OPEN_Q3D), "Failed to open the Q3D file.");
    EXPECT_STREQ(quillet_status_text(QUILLET_ERR_CANCELLED), "The operation was cancelled");
    // A number outside the known statuses still yields a text rather than a null pointer.
    EXPECT_STREQ(quillet_status_text(-5), "Unknown status");
    EXPECT_STREQ(quillet_version(), QUILLET_VERSION_STRING);
    // Minor and patch take two decimal digits each, so version 1.2.3 would give 10203. The numbers
    // sort correctly as long as both stay below 100.
    EXPECT_EQ(QUILLET_VERSION_NUMBER,
              QUILLET_VERSION_MAJOR * 10000 + QUILLET_VERSION_MINOR * 100 + QUILLET_VERSION_PATCH);
}

// However many threads a call may use, it gives the same points.
TEST(CApi, EveryThreadCountGivesTheSamePoints) {
    TempDir dir;
    const Cloud c = syntheticCloud(20000, 0.0, 0.0, 1200.0, 12);
    std::vector<Cloud> results;
    // The run with 0 comes first and becomes the reference for the runs with 1, 2 and 3 threads.
    for (int threads : {0, 1, 2, 3}) {
        SCOPED_TRACE(threads);
        quillet_options o;
        quillet_options_init(&o);
        o.resolution = 0.5;
        o.threads = threads;
        const std::string q3d = dir.file("t" + std::to_string(threads) + ".q3d");
        ASSERT_EQ(compressCloud(c, Layout::Doubles, q3d, &o), QUILLET_OK);
        quillet_cloud* cloud = nullptr;
        ASSERT_EQ(quillet_decompress(q3d.c_str(), &o, &cloud), QUILLET_OK);
        const int64_t n = quillet_cloud_count(cloud);
        // The declarators are initialised from left to right, so y and z are copies of an x that
        // already has its n elements.
        std::vector<double> x(static_cast<std::size_t>(n)), y = x, z = x;
        ASSERT_EQ(quillet_cloud_copy(cloud, x.data(), y.data(), z.data(), n), QUILLET_OK);
        quillet_cloud_free(cloud);
        Cloud back;
        for (std::size_t i = 0; i < x.size(); ++i) back.push_back({x[i], y[i], z[i]});
        if (!results.empty()) {
            // The sizes are compared first, and a difference ends the test, so the indexing below
            // cannot run past the reference.
            ASSERT_EQ(back.size(), results.front().size());
            for (std::size_t i = 0; i < back.size(); ++i) {
                // The comparison is exact and goes index by index: the same points in another
                // order, or off by a rounding error, would fail.
                ASSERT_EQ(back[i].x, results.front()[i].x) << i;
                ASSERT_EQ(back[i].y, results.front()[i].y) << i;
                ASSERT_EQ(back[i].z, results.front()[i].z) << i;
            }
        }
        results.push_back(std::move(back));
    }
    quillet_options o;
    quillet_options_init(&o);
    o.threads = -1;
    // The cloud and layout are those that succeeded above, so the negative thread count is what
    // gets refused.
    EXPECT_EQ(compressCloud(c, Layout::Doubles, dir.file("n.q3d"), &o), QUILLET_ERR_INVALID_ARGUMENT);
}

TEST(CApi, CopiesRefuseShortArrays) {
    TempDir dir;
    const Cloud c = syntheticCloud(2000, 0.0, 0.0, 100.0, 2);
    ASSERT_EQ(compressCloud(c, Layout::Doubles, dir.file("c.q3d"), nullptr), QUILLET_OK);
    quillet_cloud* cloud = nullptr;
    ASSERT_EQ(quillet_decompress(dir.file("c.q3d").c_str(), nullptr, &cloud), QUILLET_OK);
    const int64_t n = quillet_cloud_count(cloud);
    // One element more than the cloud needs, all filled with -1, so that a write past the count
    // would show in the last element.
    std::vector<float> x(static_cast<std::size_t>(n) + 1, -1.0f), y = x, z = x;
    EXPECT_EQ(quillet_cloud_copy_f(cloud, x.data(), y.data(), z.data(), n - 1), QUILLET_ERR_BUFFER_TOO_SMALL);
    // The refusal must come before any copying: the first element still holds its filler instead
    // of a partial result.
    EXPECT_EQ(x[0], -1.0f);
    EXPECT_EQ(quillet_cloud_copy_f(cloud, x.data(), y.data(), z.data(), n), QUILLET_OK);
    EXPECT_EQ(x[static_cast<std::size_t>(n)], -1.0f);  // nothing past the count
    quillet_cloud_free(cloud);
}

// A call's texts and progress reach its own callbacks with its user pointer,
// never the process-wide slots; and the process-wide slots still serve the
// QZ_ exports.
TEST(CApi, CallbacksBelongToTheirCall) {
    Outlets outlets;  // registers recording process-wide callbacks
    TempDir dir;
    Sink sink;
    const quillet_options o = optionsFor(sink, 0.5);
    ASSERT_EQ(compressCloud(syntheticCloud(3000, 0.0, 0.0, 200.0, 1), Layout::Doubles, dir.file("a.q3d"), &o),
              QUILLET_OK);
    EXPECT_NE(sink.joined().find("Start Compression"), std::string::npos);
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), 100);
    // These checks come before the QZ_ call below, because that call does fill the process-wide
    // callbacks.
    EXPECT_TRUE(outlets.messages().empty());
    EXPECT_TRUE(outlets.progress().empty());

    DoubleArray1Doffset x, y, z;
    int count = 0;
    ASSERT_EQ(QZ_DecompressToMemory(dir.file("a.q3d"), &count, &x, &y, &z), QZ_OK);
    // The same outlets that stayed empty now have a text, which proves that they were registered
    // and able to record all along.
    EXPECT_NE(outlets.allMessages().find("points extracted"), std::string::npos);
}

// Covers the two ways to cancel, the progress callback's return value and a cancel object, and
// checks that neither leaves a partial output behind.
TEST(CApi, CancelStopsTheRunAndKeepsAnEarlierOutput) {
    TempDir dir;
    const Cloud big = syntheticCloud(20000, 0.0, 0.0, 1500.0, 9);
    const Cloud small = syntheticCloud(100, 0.0, 0.0, 10.0, 9);
    const std::string out = dir.file("out.q3d");
    // A small but valid archive is put in place first, so the cancelled runs have an earlier
    // output they could damage.
    ASSERT_EQ(compressCloud(small, Layout::Doubles, out, nullptr), QUILLET_OK);
    const std::string before = readText(out);

    // Stopped by the progress callback in the middle of the blocks.
    Sink sink;
    sink.stopAt = 21;
    quillet_options o = optionsFor(sink, 0.5);
    EXPECT_EQ(compressCloud(big, Layout::Doubles, out, &o), QUILLET_ERR_CANCELLED);
    // The last value recorded is the one that asked to stop or one soon after; staying under 95
    // shows that the run did not carry on to its end.
    EXPECT_LT(sink.progress.back(), 95);
    EXPECT_EQ(readText(out), before);

    // Stopped by a cancel requested before the call: nothing happens at all.
    quillet_cancel* cancel = quillet_cancel_new();
    ASSERT_NE(cancel, nullptr);
    quillet_cancel_request(cancel);
    Sink quiet;
    // This replaces the whole structure, so the cancel object has to be set after it. The quiet
    // sink keeps its stopAt of -1, which leaves the object as the only cause of a stop.
    o = optionsFor(quiet, 0.5);
    o.cancel = cancel;
    EXPECT_EQ(compressCloud(big, Layout::Doubles, out, &o), QUILLET_ERR_CANCELLED);
    EXPECT_EQ(quillet_decompress_file(out.c_str(), dir.file("x.las").c_str(), &o), QUILLET_ERR_CANCELLED);
    EXPECT_TRUE(quiet.progress.empty());
    EXPECT_FALSE(fs::exists(dir.file("x.las")));
    // Freed only after the last call that uses it. The options still hold the pointer, but they
    // are replaced before they are passed to another call.
    quillet_cancel_free(cancel);

    // A decompression stopped between blocks writes no output.
    ASSERT_EQ(compressCloud(big, Layout::Doubles, out, nullptr), QUILLET_OK);
    Sink decoding;
    // The first report of 1 percent or more asks to stop; a report of 0 lets the run go on.
    decoding.stopAt = 1;
    o = optionsFor(decoding, 0.5);
    EXPECT_EQ(quillet_decompress_file(out.c_str(), dir.file("y.las").c_str(), &o), QUILLET_ERR_CANCELLED);
    EXPECT_FALSE(fs::exists(dir.file("y.las")));
}

// Several threads compress and decompress at once, each with its own
// callbacks, while the main thread runs a QZ_ export with the process-wide
// ones: every call gets its own texts and its own correct result.
TEST(CApi, ConcurrentCallsKeepTheirOwnResultsAndTexts) {
    Outlets outlets;
    TempDir dir;
    constexpr int kThreads = 4;
    std::vector<Cloud> clouds;
    for (int t = 0; t < kThreads; ++t)
        clouds.push_back(syntheticCloud(15000, 1000.0 * t, 0.0, 600.0, 20 + t));
    // Both vectors get their full size before any thread starts and are never resized. Each thread
    // uses only its own element, so the addresses stay valid and no lock is needed.
    std::vector<Sink> sinks(kThreads);
    std::vector<std::string> failures(kThreads);
    // Holds the workers back until all of them exist, so that their calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing its own. Everything
        // else is captured by reference and must live until the threads are joined.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const std::string q3d = dir.file("t" + std::to_string(t) + ".q3d");
            const quillet_options o = optionsFor(sinks[t], 0.5);
            // The second round writes over the thread's own archive of the first, and both rounds
            // add to the same sink.
            for (int round = 0; round < 2; ++round) {
                // Even threads pass separate arrays and odd ones interleaved data, so two entry
                // points run at the same time.
                if (compressCloud(clouds[t], t % 2 ? Layout::Interleaved : Layout::Doubles, q3d, &o) !=
                    QUILLET_OK) {
                    // A failure is kept as text and checked by the main thread after the join;
                    // returning ends only this worker.
                    failures[t] = "compression failed";
                    return;
                }
                quillet_cloud* cloud = nullptr;
                if (quillet_decompress(q3d.c_str(), &o, &cloud) != QUILLET_OK) {
                    failures[t] = "decompression failed";
                    return;
                }
                const int64_t n = quillet_cloud_count(cloud);
                std::vector<double> xyz(static_cast<std::size_t>(3 * n));
                quillet_cloud_copy_interleaved(cloud, xyz.data(), n);
                quillet_cloud_free(cloud);
                Cloud back;
                for (int64_t i = 0; i < n; ++i) back.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
                const PromiseReport r = checkPromise(clouds[t], back, 0.5, 5e-4);
                if (r.inputWithoutNeighbour != 0 || r.outputWithoutSource != 0) failures[t] = r.describe();
            }
        });
    }
    go = true;
    DoubleArray1Doffset x, y, z;
    toArrays(syntheticCloud(5000, 0.0, 0.0, 300.0, 99), x, y, z);
    // The export takes the bounds from its caller, so they are computed from the very arrays that
    // are passed to it.
    const Bounds b = boundsOf(fromArrays(x, y, z, static_cast<int>(x.getSize())));
    const int mainStatus = QZ_CompressFromMemory(&x, &y, &z, dir.file("main.q3d"), 0.5, b.min_x, b.min_y,
                                                 b.min_z, b.max_x, b.max_y, b.max_z);
    // The sinks and failures may be read only after this point, when no worker can still write to
    // them.
    for (auto& th : threads) th.join();

    EXPECT_EQ(mainStatus, QZ_OK);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        // Each thread's texts name its own file and no other thread's.
        const std::string texts = sinks[t].joined();
        EXPECT_NE(texts.find("t" + std::to_string(t) + ".q3d"), std::string::npos) << texts;
        for (int other = 0; other < kThreads; ++other)
            if (other != t) {
                EXPECT_EQ(texts.find("t" + std::to_string(other) + ".q3d"), std::string::npos);
            }
        // The last call of a worker is the decompression of its second round, so its progress must
        // have ended at 100.
        EXPECT_EQ(sinks[t].progress.back(), 100);
    }
    // The process-wide callbacks saw the main thread's export only.
    const std::string mainTexts = outlets.allMessages();
    EXPECT_NE(mainTexts.find("Start Compression"), std::string::npos);
    // The main thread only compresses, so such a text could have come only from a worker's call.
    EXPECT_EQ(mainTexts.find("Starting Decompress"), std::string::npos);
}

TEST(CApi, DegreesWarningTellsDegreesFromMetresAndFitsItsBuffer) {
    TempDir dir;
    LasBuilder degrees, metres;
    // The scale of 1e-7 keeps the fraction of a degree and still fits the 32-bit integers of LAS:
    // -122.5 is stored as -1225000000, within the limit of about 2147 million.
    degrees.scale(1e-7, 1e-7, 0.01).addCoordinates(-122.5, 45.1, 100).addCoordinates(-122.45, 45.15, 120);
    metres.addCoordinates(637000, 849000, 100).addCoordinates(637900, 849900, 120);
    degrees.write(dir.file("degrees.las"));
    metres.write(dir.file("metres.las"));

    char text[512];
    const size_t n = quillet_degrees_warning(dir.file("degrees.las").c_str(), 0.5, text, sizeof text);
    ASSERT_GT(n, 0u);
    // The returned length does not count the terminating zero.
    EXPECT_EQ(std::string(text).size(), n);
    EXPECT_NE(std::string(text).find("look like degrees"), std::string::npos) << text;
    char small[8];
    // The return value is the full length even when the text is cut, so a caller can tell that its
    // buffer was too small. Of the 8 bytes, 7 hold text and the last holds the terminator.
    EXPECT_EQ(quillet_degrees_warning(dir.file("degrees.las").c_str(), 0.5, small, sizeof small), n);
    EXPECT_EQ(std::string(small), std::string(text, 7));
    // A null buffer of size 0 only asks for the length, which lets a caller allocate n + 1 bytes
    // and call again.
    EXPECT_EQ(quillet_degrees_warning(dir.file("degrees.las").c_str(), 0.5, nullptr, 0), n);

    // The file spans 0.05 degrees on each horizontal axis. At a resolution of 0.5 that is a tenth
    // of one step, but at 0.00001 it is 5000 steps, and no warning is expected.
    EXPECT_EQ(quillet_degrees_warning(dir.file("degrees.las").c_str(), 0.00001, text, sizeof text), 0u);
    // The buffer still held the earlier warning, so this shows that it is emptied when there is
    // nothing to say.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(quillet_degrees_warning(dir.file("metres.las").c_str(), 0.5, text, sizeof text), 0u);
    // A file that cannot be read gives no warning rather than an error; other calls report that
    // failure.
    EXPECT_EQ(quillet_degrees_warning(dir.file("missing.las").c_str(), 0.5, text, sizeof text), 0u);
    EXPECT_EQ(quillet_degrees_warning(nullptr, 0.5, text, sizeof text), 0u);
}

// The records a file announces and holds are those a load meets: a cut-short
// file, one whose records are shorter than its format's (read at the
// format's length), the 64-bit count of LAS 1.4, points after a gap, a
// file marked compressed that is read as plain records, and files that are
// no LAS at all.
TEST(CApi, LasRecordsAreThoseALoadMeets) {
    TempDir dir;
    // Returns the builder rather than its bytes, so that each case can alter the header or the
    // length before the file is made.
    auto points = [](int n) {
        LasBuilder las;
        for (int i = 0; i < n; ++i) las.add(i, 2 * i, 3);
        return las;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        quillet_status status;
        int64_t announced, held;
    };
    // A cut at 227 + 3 * 20 + 7 bytes leaves the header, three whole 20-byte records and 7 bytes
    // that are not counted. Format 1 needs 28 bytes per record, so five records written with 20
    // bytes give 100 bytes, in which only 3 records fit. With 40 bytes per record, the declared
    // length is used and all 5 are counted.
    const Case cases[] = {
        {"whole", points(5).bytes(), QUILLET_OK, 5, 5},
        {"cut in a record", points(5).truncate(227 + 3 * 20 + 7).bytes(), QUILLET_OK, 5, 3},
        {"more announced than written", points(4).pointCount(1000000000).bytes(), QUILLET_OK, 1000000000, 4},
        {"record length below its format's", points(5).format(1).recordLength(20).bytes(), QUILLET_OK, 5, 3},
        {"longer records", points(5).format(1).recordLength(40).bytes(), QUILLET_OK, 5, 5},
        {"points after a gap", points(3).padding(100).bytes(), QUILLET_OK, 3, 3},
        {"LAS 1.4 count", points(3).version(1, 4).headerSize(375).pointCount(0).pointCount64(5).bytes(),
         QUILLET_OK, 5, 3},
        {"no points", points(0).bytes(), QUILLET_OK, 0, 0},
        {"LAZ bit without a LAZ description, cut short",
         points(5).format(0x86).recordLength(20).truncate(227 + 3 * 20 + 7).bytes(), QUILLET_OK, 5, 3},
        {"header cut short", points(5).truncate(200).bytes(), QUILLET_ERR_OPEN_LAS, -7, -7},
        {"not LAS", points(5).signature("LASX").bytes(), QUILLET_ERR_OPEN_LAS, -7, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("records.las");
        writeBytes(path, c.bytes);
        // The filler -7 is no possible count. The failing cases expect it back, so a call that
        // fails must leave both outputs untouched.
        int64_t announced = -7, held = -7;
        ASSERT_EQ(quillet_las_records(path.c_str(), &announced, &held), c.status);
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(held, c.held);
        // Either output may be null; the status must not depend on that.
        EXPECT_EQ(quillet_las_records(path.c_str(), nullptr, nullptr), c.status);
        // Failed files and files without points have nothing to load, so only the rest go on to
        // the comparison with a real load.
        if (c.status != QUILLET_OK || c.announced == 0) continue;
        DoubleArray1Doffset x, y, z;
        double b[6];
        ASSERT_EQ(QZ_LoadLas(path, 1, x, y, z, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 0);
        // A load stops at whichever count is smaller: 3 for a file that announces 5 and holds 3,
        // and 4 for the one that announces 1000000000.
        EXPECT_EQ(static_cast<int64_t>(x.getSize()), std::min(c.announced, c.held));
    }
    EXPECT_EQ(quillet_las_records(dir.file("missing.las").c_str(), nullptr, nullptr), QUILLET_ERR_OPEN_LAS);
    // A directory is refused in the same way as a missing file, although its path exists.
    EXPECT_EQ(quillet_las_records(dir.path().c_str(), nullptr, nullptr), QUILLET_ERR_OPEN_LAS);
    EXPECT_EQ(quillet_las_records(nullptr, nullptr, nullptr), QUILLET_ERR_INVALID_ARGUMENT);
}

// A file that holds fewer points than it announces is refused before
// anything is written, unless the caller accepts it; a LAS file with a
// damaged signature is refused as LAS, not read as XYZ binary.
TEST(CApi, AFileCutShortIsRefusedUnlessAccepted) {
    TempDir dir;
    LasBuilder las;
    for (int i = 0; i < 5; ++i) las.add(100 * i, 200 * i, 300);
    // The XYZ binary layout is a 4-byte count followed by three doubles per point, so 5 points
    // take 4 + 5 * 24 = 124 bytes.
    std::vector<std::uint8_t> xyz(4 + 5 * 24, 0);
    // The count is little-endian: its lowest byte comes first and the other three stay 0.
    xyz[0] = 5;
    for (int i = 0; i < 5; ++i) {
        const double v = 10.0 * i;
        // The doubles start 4 bytes into the buffer and so are not aligned to 8, which is why they
        // are copied bytewise. The z of point 1 goes to 4 + 24 + 16 = 44.
        for (int axis = 0; axis < 3; ++axis) std::memcpy(xyz.data() + 4 + 24 * i + 8 * axis, &v, 8);
    }
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* file;
        quillet_status refused;  // without accept_truncated
        const char* says;
        int64_t pointsAccepted;  // with it (-1: fails as well)
    };
    // The cut files are made from copies, so each starts from whole data. Taking 30 bytes off the
    // XYZ file leaves 94, and the 90 after the count hold 3 whole points of 24 bytes.
    const Case cases[] = {
        {"whole LAS", las.bytes(), "in.las", QUILLET_OK, "", 5},
        {"LAS cut in a record", LasBuilder(las).truncate(227 + 3 * 20 + 7).bytes(), "in.las",
         QUILLET_ERR_CUT_SHORT,
         "The input holds 3 of the 5 points its header announces: it may be cut short\r\n", 3},
        {"XYZ binary cut", std::vector<std::uint8_t>(xyz.begin(), xyz.end() - 30), "in.xyz",
         QUILLET_ERR_CUT_SHORT,
         "The input holds 3 of the 5 points its leading count announces: it may be cut short\r\n", 3},
        {"LAS of a damaged signature", LasBuilder(las).signature("LASX").bytes(), "in.las",
         QUILLET_ERR_OPEN_LAS, "wrong file signature", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.file), out = dir.file("out.q3d");
        writeBytes(in, c.bytes);
        // Stands in for an earlier output; a refused call must leave this text as it is.
        writeText(out, "earlier");
        Sink sink;
        quillet_options o;
        quillet_options_init(&o);
        o.message = onMessage;
        o.user = &sink;
        EXPECT_EQ(quillet_compress_file(in.c_str(), out.c_str(), &o), c.refused);
        if (c.refused != QUILLET_OK) {
            EXPECT_NE(sink.joined().find(c.says), std::string::npos) << sink.joined();
            EXPECT_EQ(readText(out), "earlier");
        }
        o.accept_truncated = 1;
        // Accepting a cut file covers missing points only: the damaged signature has to fail again
        // with the same status.
        EXPECT_EQ(quillet_compress_file(in.c_str(), out.c_str(), &o),
                  c.pointsAccepted >= 0 ? QUILLET_OK : c.refused);
        if (c.pointsAccepted < 0) continue;
        quillet_cloud* cloud = nullptr;
        ASSERT_EQ(quillet_decompress(out.c_str(), &o, &cloud), QUILLET_OK);
        EXPECT_EQ(quillet_cloud_count(cloud), c.pointsAccepted);
        quillet_cloud_free(cloud);
    }
}

// A pipe given as the input would make every reader wait for a writer that
// never comes: each call refuses it at once instead. (If one waits, the
// test writes nothing to the pipe and closes it, so that the call ends.)
TEST(CApi, APipeAsInputIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("cloud.las");
    // Opening a pipe for reading normally blocks until some process opens it for writing, and here
    // none does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.file("out.q3d");
    quillet_options o;
    quillet_options_init(&o);
    struct Case {
        const char* name;
        // The calls are stored and run later, one by one, in the loop. They return int so that
        // both families of statuses, and the length of a warning, fit one table.
        std::function<int()> call;
        int status;
    };
    const Case cases[] = {
        {"QZ_Compress of LAS", [&] { return QZ_Compress(fifo, out, 1.0, "", "", 0, 1); }, QZ_ERR_OPEN_LAS},
        {"QZ_Compress of XYZ", [&] { return QZ_Compress(fifo, out, 1.0, "", "", 0, 2); }, QZ_ERR_UNKNOWN},
        {"QZ_Decompress", [&] { return QZ_Decompress(fifo, dir.file("out.las"), "", 0, 1); },
         QZ_ERR_OPEN_Q3D},
        {"QZ_DecompressToMemory",
         [&] {
             int count = 0;
             DoubleArray1Doffset x, y, z;
             return QZ_DecompressToMemory(fifo, &count, &x, &y, &z);
         },
         QZ_ERR_OPEN_Q3D},
        {"quillet_compress_file",
         [&] { return static_cast<int>(quillet_compress_file(fifo.c_str(), out.c_str(), &o)); },
         QUILLET_ERR_OPEN_LAS},
        {"quillet_info_read",
         [&] {
             quillet_info info;
             return static_cast<int>(quillet_info_read(fifo.c_str(), &o, &info));
         },
         QUILLET_ERR_OPEN_Q3D},
        {"quillet_las_records",
         [&] { return static_cast<int>(quillet_las_records(fifo.c_str(), nullptr, nullptr)); },
         QUILLET_ERR_OPEN_LAS},
        {"quillet_degrees_warning",
         [&] { return static_cast<int>(quillet_degrees_warning(fifo.c_str(), 1.0, nullptr, 0)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call gets a thread of its own, so that the test can stop waiting for it after 20
        // seconds.
        auto running = std::async(std::launch::async, c.call);
        if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "waits on the pipe";
            // Opening the write end releases a reader that is blocked in its open, and closing it
            // gives that reader an end of file. Without this, the get below would wait forever.
            const int writer = ::open(fifo.c_str(), O_WRONLY);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(running.get(), c.status);
    }
    EXPECT_FALSE(fs::exists(out));
}

// A LAZ file holds no fixed number of records per byte: only its count.
TEST(CApi, LasRecordsOfALazFileAreItsCountAlone) {
    QZ_REQUIRE_SAMPLES();
    int64_t lasAnnounced = 0, lasHeld = 0, announced = 0, held = 0;
    ASSERT_EQ(quillet_las_records(samplePath("simple.las").c_str(), &lasAnnounced, &lasHeld), QUILLET_OK);
    ASSERT_EQ(quillet_las_records(samplePath("simple.laz").c_str(), &announced, &held), QUILLET_OK);
    // The plain file is whole, which makes its count a sound reference for the compressed one.
    EXPECT_EQ(lasHeld, lasAnnounced);
    EXPECT_EQ(announced, lasAnnounced);
    // Compressed records vary in size, so the file's length cannot tell how many are there, and -1
    // marks the number as unknown. The variable started at 0, so the call must have set it.
    EXPECT_EQ(held, -1);
}

}  // namespace
}  // namespace quillet::test
