// One-off measurement, not a test: how long one frame of 9,000,000 points
// takes on each drawing path on this machine, at rest and while moving.
// Run under a display (xvfb-run -a) to include the OpenGL path:
//   orvisel_draw_timing [LAS-PATH]
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMouseEvent>
#include <cmath>
#include <cstdio>
#include <random>

#include "api/exports.h"
#include "cloud_loader.h"
#include "cloud_view.h"
#include "point_sampler.h"
#include "view_cloud.h"
#include "viewer_options.h"
#include "viewer_window.h"

using namespace quillet::viewer;

namespace {

// Filled by makeCloud and kept at file scope because main also copies them into the arrays it
// saves as a LAS file.
std::vector<float> g_x, g_y, g_z;

std::shared_ptr<const ViewCloud> makeCloud(std::int64_t inFile, std::int64_t shown) {
    // The fixed seed gives the same points on every run, so timings can be compared.
    std::mt19937_64 rng(3);
    g_x.resize(inFile);
    g_y.resize(inFile);
    g_z.resize(inFile);
    for (std::int64_t i = 0; i < inFile; ++i) {
        // Steps of 0.01: a draw of 150025 gives 1500.25.
        const double u = static_cast<double>(drawBelow(rng, 300000)) / 100.0;
        const double v = static_cast<double>(drawBelow(rng, 200000)) / 100.0;
        g_x[i] = static_cast<float>(u);
        g_y[i] = static_cast<float>(v);
        // A smooth surface between 70 and 130, with some points lifted above it when the first
        // draw is 0; a second draw of 1500 then adds 15.
        g_z[i] = static_cast<float>(100.0 + 30.0 * std::sin(u / 300.0) * std::cos(v / 250.0) +
                                    (drawBelow(rng, 10) == 0 ? drawBelow(rng, 2000) / 100.0 : 0.0));
    }
    // Started after the points are made, so only buildViewCloud is measured.
    QElapsedTimer t;
    t.start();
    // The large offsets travel beside the floats: near 4,800,000 a float moves in steps of 0.5,
    // and the 0.01 steps would be lost.
    auto cloud = std::make_shared<const ViewCloud>(buildViewCloud("timing.las", false, {g_x.data(), 600000.0},
                                                                  {g_y.data(), 4800000.0}, {g_z.data(), 0.0},
                                                                  inFile, shown, kSampleSeed));
    std::printf("sample %lld of %lld points, colours, bounds, spacing: %.0f ms\n", static_cast<long long>(shown),
                static_cast<long long>(inFile), static_cast<double>(t.nsecsElapsed()) / 1e6);
    return cloud;
}

void timeFrames(ViewerWindow& window, const char* label) {
    window.view()->frameImage();  // first frame: uploads, allocations
    QElapsedTimer t;
    constexpr int kFrames = 5;
    t.start();
    for (int i = 0; i < kFrames; ++i) {
        // Turns the view a little before each frame, so no two timed frames show the same picture.
        window.controller()->camera().orbit(3, 0);
        window.view()->frameImage();
    }
    // The total is divided by kFrames, so the figure is a mean that leaves out the first, untimed
    // frame.
    std::printf("%-8s %-7s %4dx%-4d size %d: %7.1f ms per frame (%zu points drawn)\n",
                qPrintable(window.view()->pathName()), label, window.view()->widget()->width(),
                window.view()->widget()->height(), window.controller()->pointSize(),
                static_cast<double>(t.nsecsElapsed()) / 1e6 / kFrames,
                window.controller()->drawCount(9000000));
}

}  // namespace

// With a LAS path: the cloud comes from that file (written first, with
// 12,000,000 synthetic points, when it does not exist), and the time to load
// and sample it is measured too.
int main(int argc, char** argv) {
    // Has to exist before any widget is made or OpenGL is probed.
    QApplication app(argc, argv);
    std::shared_ptr<const ViewCloud> cloud;
    if (argc > 1) {
        const std::string path = argv[1];
        if (!QFileInfo::exists(QString::fromStdString(path))) {
            // Called for the coordinates it leaves in g_x, g_y and g_z; the cloud itself is
            // dropped, so a sample of 1000 is enough.
            makeCloud(12000000, 1000);
            DoubleArray1Doffset x(12000000), y(12000000), z(12000000);
            // The same offsets as in makeCloud, so the file holds the coordinates that the run
            // without a path shows.
            x.setOffset(600000.0);
            y.setOffset(4800000.0);
            std::copy(g_x.begin(), g_x.end(), x.data());
            std::copy(g_y.begin(), g_y.end(), y.data());
            std::copy(g_z.begin(), g_z.end(), z.data());
            QZ_SaveLas(path, 1, 12000000, x, y, z);
        }
        QElapsedTimer t;
        t.start();
        // This overload colours by elevation, so the time includes no second pass for intensities
        // and classes.
        LoadResult r = loadCloud(path, 9000000, kSampleSeed);
        if (r.status != QZ_OK) {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            return 1;
        }
        std::printf("load %s and sample %zu of %lld points: %.0f ms\n", path.c_str(), r.cloud.shown(),
                    static_cast<long long>(r.cloud.pointsInFile), static_cast<double>(t.nsecsElapsed()) / 1e6);
        // Moves the points out of r, which is why the line above prints its counts first.
        cloud = std::make_shared<const ViewCloud>(std::move(r.cloud));
    } else {
        cloud = makeCloud(12000000, 9000000);
    }
    g_x = {};
    g_y = {};
    g_z = {};
    for (bool software : {true, false}) {
        // The probe makes a context of its own and runs only when the OpenGL turn comes.
        if (!software && !openGlAvailable()) {
            std::printf("OpenGL: no context on this platform\n");
            continue;
        }
        ViewerWindow window(software ? DrawPath::Software : DrawPath::OpenGl);
        window.resize(1100, 760);
        window.setCloud(cloud);
        window.show();
        // Lets the show and resize events arrive before anything is timed.
        QApplication::processEvents();
        // Size 2 comes last and so stays set for the moving run below.
        for (int size : {1, 3, 2}) {
            window.controller()->setPointSize(size);
            timeFrames(window, "at rest");
        }
        // Pressed and not released: the controller is left in the middle of a drag while the
        // frames are timed, and the printed count is what drawCount gives in that state. The
        // window and its controller are not used again after this.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        window.controller()->mousePress(&press);
        timeFrames(window, "moving");
    }
    return 0;
}
