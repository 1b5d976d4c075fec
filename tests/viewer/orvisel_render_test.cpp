// The viewer on screen: one frame of a cloud on each drawing path (QPainter
// on the offscreen platform, OpenGL under Xvfb), the input that moves the
// view, the status bar, and the program's answers to its command line.
// Frames are saved under tests/artifacts/ of the build folder.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <map>
#include <random>

#include "api/exports.h"
#include "background_load.h"
#include "cloud_loader.h"
#include "cloud_view.h"
#include "point_sampler.h"
#include "quillet/quillet.h"
#include "viewer_options.h"
#include "viewer_window.h"

using namespace quillet::viewer;

namespace {

// QZ_SAMPLE_DIR comes from the build as a string literal. The path is joined without checking that
// the file exists, so callers test for that first.
QString samplePath(const char* name) {
    return QDir(QStringLiteral(QZ_SAMPLE_DIR)).filePath(QString::fromLatin1(name));
}
// Looks only for the folder, not for a given file. With the folder present but a sample absent,
// the tests that rely on this check fail instead of being skipped.
bool haveSamples() { return QDir(QStringLiteral(QZ_SAMPLE_DIR)).exists(); }

// Three columns of a hill with a few trees, in the library's storage form.
struct Hill {
    // Coordinates relative to the offsets that cloud() passes along, 500000 for x and 4000000 for
    // y. A float keeps about seven digits, so full map coordinates would lose their fractions
    // here.
    std::vector<float> x, y, z;
    // The fixed seed gives the same points on every run, so the pixel shares checked later don't
    // vary with the draw.
    explicit Hill(int n) {
        std::mt19937_64 rng(11);
        for (int i = 0; i < n; ++i) {
            const double u = static_cast<double>(drawBelow(rng, 100000)) / 100.0;
            const double v = static_cast<double>(drawBelow(rng, 60000)) / 100.0;
            // A bell-shaped hill on a gently tilted plane. At the centre (500, 300) the height is
            // 120 + 40 + 10 = 170; at the corner (0, 0) the bell adds only about 0.14, giving
            // 120.14. This spread in height is what produces several elevation colours in the
            // frame.
            double h = 120.0 + 40.0 * std::exp(-((u - 500) * (u - 500) + (v - 300) * (v - 300)) / 60000.0) +
                       u * 0.02;
            // About one point in twenty is lifted by less than 15 units, which makes the trees.
            if (drawBelow(rng, 20) == 0) h += static_cast<double>(drawBelow(rng, 1500)) / 100.0;
            x.push_back(static_cast<float>(u));
            y.push_back(static_cast<float>(v));
            z.push_back(static_cast<float>(h));
        }
    }
    // A maxPoints below the number of points yields a sample: 5000 points with a limit of 2000 are
    // reported as "2,000 of 5,000 points". The constant seed keeps the choice repeatable.
    ViewCloud cloud(std::int64_t maxPoints) const {
        return buildViewCloud("hill.las", false, {x.data(), 500000.0}, {y.data(), 4000000.0}, {z.data(), 0.0},
                              static_cast<std::int64_t>(x.size()), maxPoints, kSampleSeed);
    }
};

// Share of the image's points-area pixels that are not background, and the
// number of 60-degree hue sectors that hold at least 1 % of them. The legend's
// strip at the right edge is left out, so only points count.
struct Census {
    // From 0 to 1. For the points it is the share of pixels that differ from the background; for
    // the legend only strongly coloured pixels count as lit, but the whole strip is still the
    // divisor.
    double litShare = 0;
    int hueSectors = 0;
};

// legend: count the legend's strip instead of the points.
Census census(const QImage& frame, bool legend = false) {
    // In this format each pixel is one 32-bit QRgb, which is what lets the loop below read a scan
    // line as an array of QRgb.
    const QImage image = frame.convertToFormat(QImage::Format_ARGB32);
    // The two column ranges meet at 130 pixels from the right edge and don't overlap. The number
    // has to cover the legend as the view draws it: a wider legend would be counted among the
    // points.
    const int left = legend ? image.width() - 130 : 0;
    const int right = legend ? image.width() : image.width() - 130;
    std::map<int, int> sectors;
    long lit = 0, all = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = left; x < right; ++x) {
            ++all;
            // The mask drops the alpha byte, so a background pixel is recognised by its red, green
            // and blue alone.
            if ((row[x] & 0xffffff) == (kBackground & 0xffffff)) continue;
            const QColor colour = QColor::fromRgb(row[x]);
            if (legend && colour.hsvSaturation() < 100) continue;  // the box and its labels
            ++lit;
            // A hue of 0 to 359 degrees falls into sector 0 to 5; a hue of 200, for example, goes
            // to 200 / 60 = 3.
            ++sectors[colour.hsvHue() / 60];
        }
    }
    Census c;
    c.litShare = all > 0 ? static_cast<double>(lit) / all : 0;
    // The 1 % threshold keeps a few stray pixels from counting as a colour. With 40,000 lit pixels
    // a sector needs 400. The division is in whole numbers, so below 100 lit pixels the threshold
    // is 0 and one pixel is enough.
    for (const auto& [sector, n] : sectors) c.hueSectors += (sector >= 0 && n >= lit / 100) ? 1 : 0;
    return c;
}

// Creates the folder on each call, which does no harm when it already exists, because saving an
// image doesn't create missing folders.
QString artifactPath(const QString& name) {
    QDir().mkpath(QStringLiteral(QZ_ARTIFACT_DIR));
    return QDir(QStringLiteral(QZ_ARTIFACT_DIR)).filePath(name);
}

}  // namespace

// Qt Test runs each private slot as a test, in the order of declaration. A slot ending in _data
// fills the table of rows for the test of the same name, which then runs once per row, and
// initTestCase runs before them all. The helpers above the slots are plain methods, so they aren't
// taken for tests.
class RenderTest : public QObject {
    Q_OBJECT

private:
    // Draws the cloud in a window on the chosen path, checks the frame and saves it.
    void renderAndCheck(std::shared_ptr<const ViewCloud> cloud, bool software, const QString& artifact) {
        // QSKIP and the QVERIFY family leave only the function they stand in. A skip or failure
        // here returns to the calling test, which would carry on, so the callers make this their
        // last statement.
        if (!software && !openGlAvailable()) QSKIP("no OpenGL context on this platform");
        ViewerWindow window(software ? DrawPath::Software : DrawPath::OpenGl);
        // Checked before anything is drawn, so a window that ended up on the other path can't pass
        // with that path's picture.
        QCOMPARE(window.view()->pathName(), software ? QStringLiteral("software") : QStringLiteral("OpenGL"));
        // A fixed size keeps the shares of lit pixels comparable between runs and drawing paths.
        window.resize(900, 640);
        window.setCloud(cloud);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage frame = window.view()->frameImage();
        QVERIFY(!frame.isNull());
        QVERIFY(frame.save(artifactPath(artifact)));
        // The whole window as the screen shows it.
        QTest::qWait(50);
        // The wait above runs the event loop, so pending paints reach the window before it is
        // grabbed. Unlike frameImage(), this picture also holds the window's other parts, such as
        // the status bar; it is saved for looking at and its content isn't checked.
        const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
        QVERIFY(screen.save(artifactPath(QStringLiteral("window_") + artifact)));
        const Census c = census(frame);
        qInfo("%s: %.1f %% of the points area lit, %d hue sectors", qPrintable(artifact), c.litShare * 100,
              c.hueSectors);
        QVERIFY2(c.litShare > 0.05, "the frame is (nearly) empty");
        QVERIFY2(c.hueSectors >= 3, "the frame shows fewer than three elevation colours");
        // The legend is there, also in a later frame after the view has moved.
        window.controller()->camera().orbit(20, 5);
        const QImage later = window.view()->frameImage();
        QVERIFY2(census(later, true).hueSectors >= 4, "no legend in a later frame");
        QVERIFY(census(later).litShare > 0.05);
    }

    std::shared_ptr<const ViewCloud> sampleCloud() {
        // A failed load is logged with the loader's text and becomes a null pointer, which the
        // caller must test before use. On success the cloud is moved out of the result, since it
        // can hold up to kMaxPoints points.
        LoadResult r = loadCloud(samplePath("autzen_trim.las").toStdString(), kMaxPoints, kSampleSeed);
        if (r.status != QZ_OK) qWarning("%s", r.error.c_str());
        return r.status == QZ_OK ? std::make_shared<const ViewCloud>(std::move(r.cloud)) : nullptr;
    }

private slots:
    void initTestCase() { QZ_SetMessageFunc(nullptr); }

    void drawsASyntheticCloud_data() {
        QTest::addColumn<bool>("software");
        QTest::newRow("software") << true;
        QTest::newRow("OpenGL") << false;
    }
    void drawsASyntheticCloud() {
        QFETCH(bool, software);
        auto cloud = std::make_shared<const ViewCloud>(Hill(200000).cloud(kMaxPoints));
        renderAndCheck(cloud, software, software ? "hill_software.png" : "hill_opengl.png");
    }

    // Reuses the rows of the synthetic test, so both run on the same two drawing paths.
    void drawsARealSample_data() { drawsASyntheticCloud_data(); }
    void drawsARealSample() {
        QFETCH(bool, software);
        if (!haveSamples()) QSKIP("no samples");
        auto cloud = sampleCloud();
        QVERIFY(cloud);
        // This is the number of points in the file, whatever number the viewer keeps for drawing.
        QCOMPARE(cloud->pointsInFile, std::int64_t{110000});
        renderAndCheck(cloud, software, software ? "autzen_software.png" : "autzen_opengl.png");
    }

    // OpenGL where the hardware draws it, the raster where only the processor would.
    void automaticPathAvoidsSoftwareOpenGl() {
        // The expected path is worked out from the probe, so the test holds on machines with
        // hardware OpenGL, with a software renderer and with none. Only an available renderer that
        // isn't a software one leads to OpenGL.
        const OpenGlProbe probe = probeOpenGl();
        qInfo("OpenGL renderer: %s", probe.available ? qPrintable(probe.renderer) : "none");
        ViewerWindow window(DrawPath::Automatic);
        const bool gl = probe.available && !probe.softwareRenderer;
        QCOMPARE(window.view()->pathName(), gl ? QStringLiteral("OpenGL") : QStringLiteral("software"));
    }

    // A compressed file, decoded in memory: its points sit on the grid.
    void drawsACompressedSample() {
        if (!haveSamples()) QSKIP("no samples");
        QTemporaryDir dir;
        const std::string q3d = dir.filePath(QStringLiteral("autzen.q3d")).toStdString();
        // The 1.0 is the grid spacing, which comes back below as the status text "grid spacing 1".
        // The archive lives in the temporary folder and is deleted with it when the test ends.
        const int status = QZ_Compress(samplePath("autzen_trim.las").toStdString(), q3d, 1.0, "", "", 0, 1);
        QCOMPARE(status, int{QZ_OK});
        LoadResult r = loadCloud(q3d, kMaxPoints, kSampleSeed);
        QCOMPARE(r.status, int{QZ_OK});
        auto cloud = std::make_shared<const ViewCloud>(std::move(r.cloud));
        QVERIFY(cloud->compressed);
        ViewerWindow window(DrawPath::Software);
        window.setCloud(cloud);
        // The fourth text depends on the kind of cloud: a compressed one names its grid spacing,
        // while the uncompressed hill in statusBarDescribesTheCloud shows a mean spacing.
        QCOMPARE(window.statusTexts().at(3), QStringLiteral("grid spacing 1"));
        QVERIFY(window.statusTexts().at(1).endsWith(QStringLiteral(" points")));
        renderAndCheck(cloud, true, QStringLiteral("autzen_q3d_software.png"));
    }

    // A damaged block file: the error names it, not only the library's status.
    void aDamagedBlockFileIsNamed() {
        QTemporaryDir dir;
        const std::string q3d = dir.filePath(QStringLiteral("damaged.q3d")).toStdString();
        // 60 by 60 points, 3600 in all, half a unit apart on a sloping plane: x from 1000 to
        // 1029.5 and z from 10 to 21.8.
        std::vector<double> x, y, z;
        for (int i = 0; i < 60; ++i)
            for (int j = 0; j < 60; ++j) {
                x.push_back(1000.0 + 0.5 * i);
                y.push_back(2000.0 + 0.5 * j);
                z.push_back(10.0 + 0.1 * (i + j));
            }
        QCOMPARE(int{quillet_compress_arrays(x.data(), y.data(), z.data(), static_cast<int64_t>(x.size()),
                                             q3d.c_str(), nullptr)},
                 int{QUILLET_OK});
        QFile file(QString::fromStdString(q3d));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // The first block file's local entry: its name, then its deflated bytes.
        const qsizetype name = bytes.indexOf("_1_1_1.dat");
        QVERIFY(name > 0);
        // Searches backwards from the name for the signature that opens its local header, because
        // the lengths needed below lie at fixed distances from that signature.
        const qsizetype entry = bytes.lastIndexOf("PK\x03\x04", name);
        QVERIFY(entry >= 0);
        // Zip stores its numbers with the low byte first. Going through unsigned char keeps a byte
        // of 0x80 or more from turning negative and spoiling the upper bits.
        auto u16 = [&bytes](qsizetype at) {
            return static_cast<int>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<int>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        // A local header has 30 fixed bytes, with the length of the name at 26 and that of the
        // extra field at 28; the data follows both. A 14-byte name without an extra field, for
        // example, puts the data at entry + 44.
        const qsizetype data = entry + 30 + u16(entry + 26) + u16(entry + 28);
        QVERIFY(data + 8 < bytes.size());
        // Inverts four bytes inside the compressed stream. No length or position in the archive
        // changes, so the zip directory still leads to this entry and the error has to come from
        // the block itself.
        for (int k = 0; k < 4; ++k) bytes[data + 2 + k] = static_cast<char>(bytes[data + 2 + k] ^ 0xff);
        // readAll() left the position at the end, so without the seek the bytes would be appended.
        // The length is unchanged, and the write replaces the whole content.
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();

        const LoadResult r = loadInBackground(q3d, 5000, nullptr);
        QVERIFY(r.status != QZ_OK);
        const QString error = QString::fromStdString(r.error);
        QVERIFY2(error.contains(QStringLiteral("_1_1_1.dat is missing or damaged")), qPrintable(error));

        // An archive cut short, and a LAS file whose header the reader refuses.
        const std::string cut = dir.filePath(QStringLiteral("cut.q3d")).toStdString();
        QFile cutFile(QString::fromStdString(cut));
        QVERIFY(cutFile.open(QIODevice::WriteOnly));
        // The zip directory stands at the end of an archive, so keeping the first half surely
        // loses it.
        cutFile.write(bytes.left(bytes.size() / 2));
        cutFile.close();
        const std::string las = dir.filePath(QStringLiteral("bad.las")).toStdString();
        QFile lasFile(QString::fromStdString(las));
        QVERIFY(lasFile.open(QIODevice::WriteOnly));
        // A LAS file begins with LASF. The zeros make the file longer than a LAS header, so the
        // wrong signature is what gets reported and not a file that is too short.
        lasFile.write(QByteArray("LASX") + QByteArray(400, '\0'));
        lasFile.close();
        const std::pair<std::string, QString> cases[] = {
            {cut,
             QStringLiteral("the end of its zip directory is missing: the file is cut short or damaged")},
            {las, QStringLiteral("ERROR: wrong file signature 'LASX'")},
        };
        for (const auto& [path, says] : cases) {
            const LoadResult failed = loadInBackground(path, 5000, nullptr);
            QVERIFY(failed.status != QZ_OK);
            QVERIFY2(QString::fromStdString(failed.error).contains(says), failed.error.c_str());
        }
    }

    void loadsInTheBackgroundWithProgress() {
        if (!haveSamples()) QSKIP("no samples");
        LoadProgress progress;
        // Both spies must exist before the load starts, since a spy records only what is emitted
        // after its creation.
        QSignalSpy percents(&progress, &LoadProgress::percent);
        QSignalSpy messages(&progress, &LoadProgress::message);
        const LoadResult r = loadInBackground(samplePath("autzen_trim.las").toStdString(), 5000, &progress);
        QCOMPARE(r.status, int{QZ_OK});
        // The sample holds more points than this, so the limit is reached exactly.
        QCOMPARE(r.cloud.shown(), std::size_t{5000});
        QList<int> values;
        for (const auto& args : percents) values << args.at(0).toInt();
        QVERIFY2(values.size() >= 3, qPrintable(QString::number(values.size())));
        QCOMPARE(values.first(), 0);
        QCOMPARE(values.last(), 100);
        QVERIFY(values.contains(90));
        // Sorted allows repeated values but no step back. Together with the checks above, the
        // percentage starts at 0, passes exactly 90 and ends at 100.
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QStringList lines;
        for (const auto& args : messages) lines << args.at(0).toString();
        QVERIFY2(lines.join('\n').contains(QStringLiteral("autzen_trim.las")), qPrintable(lines.join('\n')));

        // The callbacks are the viewer's only during its load.
        percents.clear();
        DoubleArray1Doffset x, y, z;
        double b[6];
        // Calls the library directly, outside the viewer's loader. If the loader had left its
        // callbacks in place, this load would emit into the spy again.
        QZ_LoadLas(samplePath("simple.las").toStdString(), 1, x, y, z, &b[0], &b[1], &b[2], &b[3], &b[4],
                   &b[5]);
        // A signal queued from another thread is delivered only when events are processed. Without
        // this call the count could be zero merely because nothing had arrived yet.
        QCoreApplication::processEvents();
        QCOMPARE(percents.size(), 0);

        // A file that is not there comes back at once with its text.
        const LoadResult missing = loadInBackground("/nonexistent/cloud.las", 5000, &progress);
        QCOMPARE(missing.status, int{QZ_ERR_NO_FILE});
        QVERIFY(!missing.error.empty());
    }

    void statusBarDescribesTheCloud() {
        Hill hill(5000);
        ViewerWindow window(DrawPath::Software);
        window.setCloud(std::make_shared<const ViewCloud>(hill.cloud(2000)));
        const QStringList texts = window.statusTexts();
        // The order is fixed and other tests rely on the positions: file name, point count,
        // extent, spacing and drawing path.
        QCOMPARE(texts.size(), 5);
        QCOMPARE(texts[0], QStringLiteral("hill.las"));
        QCOMPARE(texts[1], QStringLiteral("2,000 of 5,000 points"));
        // The hill's x runs from 500000 to at most 501000 once the offset is added, so the text
        // starts with 500 whichever points were sampled.
        QVERIFY2(texts[2].startsWith(QStringLiteral("x 500")), qPrintable(texts[2]));
        QVERIFY2(texts[3].startsWith(QStringLiteral("mean spacing")), qPrintable(texts[3]));
        QCOMPARE(texts[4], QStringLiteral("software"));
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("hill.las")));
    }

    void savesWhatItShowsWithCtrlS() {
        Hill hill(5000);
        ViewerWindow window(DrawPath::Software);
        window.resize(600, 400);
        window.setCloud(std::make_shared<const ViewCloud>(hill.cloud(5000)));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bool bound = false;
        // Only the binding of the shortcut is checked here; the saving itself is tested by calling
        // saveSnapshot() with a path.
        for (QAction* action : window.findChildren<QAction*>())
            bound = bound || action->shortcut() == QKeySequence(QKeySequence::Save);
        QVERIFY(bound);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("view"));  // no extension: PNG
        QVERIFY(window.saveSnapshot(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The eight bytes that open every PNG file. The length is given explicitly so that the
        // comparison covers exactly these eight.
        QCOMPARE(file.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        file.close();
        const QImage saved(path, "png");
        QCOMPARE(saved.size(), window.view()->frameImage().size());
        QVERIFY(census(saved).litShare > 0.05);
        // A missing folder isn't created; saving reports false.
        QVERIFY(!window.saveSnapshot(dir.filePath(QStringLiteral("no/such/folder/v.png"))));
    }

    void inputMovesTheView() {
        Hill hill(5000);
        ViewerWindow window(DrawPath::Software);
        window.resize(600, 400);
        window.setCloud(std::make_shared<const ViewCloud>(hill.cloud(kMaxPoints)));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget* view = window.view()->widget();
        ViewController* c = window.controller();
        // A copy, not a reference, so it keeps the opening view for comparison while the
        // controller's camera moves on.
        const Camera start = c->camera();

        // Orbit with the left button.
        QTest::mousePress(view, Qt::LeftButton, {}, QPoint(100, 100));
        QVERIFY(c->moving());
        QTest::mouseMove(view, QPoint(150, 120));
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(150, 120));
        // The drag is 50 pixels right and 20 down at 0.4 degrees a pixel: 20 degrees of yaw and 8
        // of pitch. The target stays where it was, which separates an orbit from a pan.
        QCOMPARE(c->camera().yaw(), start.yaw() + 50 * 0.4f);
        QCOMPARE(c->camera().pitch(), start.pitch() + 20 * 0.4f);
        QCOMPARE(c->camera().target().x, start.target().x);

        // Pan with the right button and with Shift and the left one.
        for (auto [button, modifier] :
             {std::pair{Qt::RightButton, Qt::NoModifier}, std::pair{Qt::LeftButton, Qt::ShiftModifier}}) {
            const Camera before = c->camera();
            QTest::mousePress(view, button, modifier, QPoint(100, 100));
            QTest::mouseMove(view, QPoint(160, 100));
            QTest::mouseRelease(view, button, modifier, QPoint(160, 100));
            QCOMPARE(c->camera().yaw(), before.yaw());
            // How a sideways drag splits between x and y depends on the current yaw, so a change
            // in either one counts as a pan.
            QVERIFY(c->camera().target().x != before.target().x ||
                    c->camera().target().y != before.target().y);
        }

        // Zoom with the wheel.
        const float far = c->camera().distance();
        // Qt reports 120 for one notch of a common wheel, so 240 is two notches. A positive turn
        // has to bring the camera closer.
        QWheelEvent wheel(QPointF(200, 200), view->mapToGlobal(QPointF(200, 200)), QPoint(), QPoint(0, 240),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
        QVERIFY(c->camera().distance() < far);

        // Keys for the views and the point size; the view settles after moving.
        view->setFocus();
        QTest::keyClick(view, Qt::Key_T);
        // T looks straight down and S from the side, both without perspective as far as P is
        // concerned: P is what switches the orthographic projection off again.
        QCOMPARE(c->camera().pitch(), 90.0f);
        QVERIFY(c->camera().orthographic());
        QTest::keyClick(view, Qt::Key_S);
        QCOMPARE(c->camera().pitch(), 0.0f);
        QTest::keyClick(view, Qt::Key_P);
        QVERIFY(!c->camera().orthographic());
        QTest::keyClick(view, Qt::Key_R);
        // R has to undo the orbit, the wheel and the view keys together, back to the values copied
        // at the start.
        QCOMPARE(c->camera().yaw(), start.yaw());
        QCOMPARE(c->camera().distance(), start.distance());
        const int size = c->pointSize();
        QTest::keyClick(view, Qt::Key_Plus);
        QCOMPARE(c->pointSize(), size + 1);
        // Two presses take the size from one above the start to one below it, so both keys are
        // seen to work past the starting value.
        QTest::keyClick(view, Qt::Key_Minus);
        QTest::keyClick(view, Qt::Key_Minus);
        QCOMPARE(c->pointSize(), size - 1);
        // Moving ends some time after the last input, not at once. The macro keeps running the
        // event loop while it polls, so the change can happen, and it gives up after five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!c->moving(), 5000);
    }

    void drawsAPrefixWhileMoving() {
        // The controller works without a window here, so the timings are the numbers passed in and
        // not those of a real machine. At rest it draws the whole cloud.
        ViewController c;
        QCOMPARE(c.drawCount(9000000), std::size_t{9000000});
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QVERIFY(c.mousePress(&press));
        // Before any frame has been timed, the moving share is the constant kMovingPoints; a cloud
        // smaller than that is still drawn whole.
        QCOMPARE(c.drawCount(9000000), kMovingPoints);
        QCOMPARE(c.drawCount(1000), std::size_t{1000});
        // Timed frames size the moving share: 40 ms' worth, never fewer than the floor.
        c.frameDrawn(1000000, 100.0);
        // 1,000,000 points in 100 ms are 10,000 per ms, and 40 ms of that give 400,000. The
        // second, equal frame leaves the rate as it is.
        QCOMPARE(c.drawCount(9000000), std::size_t{400000});
        c.frameDrawn(1000000, 100.0);
        QCOMPARE(c.drawCount(9000000), std::size_t{400000});
        c.frameDrawn(9000000, 2000.0);  // slower now: (10000 + 4500) / 2 points per ms
        // 9,000,000 points in 2000 ms are 4500 per ms. The mean with the earlier 10,000 is 7250,
        // and 40 ms of that give 290,000.
        QCOMPARE(c.drawCount(9000000), std::size_t{290000});
        // These frames run at 200 points per ms. Each one halves the distance to that rate, so
        // after twenty the 40 ms share is about 8000 points, and the floor applies instead.
        for (int i = 0; i < 20; ++i) c.frameDrawn(1000000, 5000.0);
        QCOMPARE(c.drawCount(9000000), kFewestMovingPoints);
        c.frameDrawn(10, 50.0);  // too small to count
        QCOMPARE(c.drawCount(9000000), kFewestMovingPoints);
    }

    // The program itself, as corvane starts it.
    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");  // a piece of standard output or error
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: orvisel -i FILE";
        // 999 is just below the lower limit. The file a.las need not exist, because the expected
        // message is about the range and not about the file.
        QTest::newRow("too few points")
            << QStringList{"-i", "a.las", "-points", "999"} << 1 << "1000 to 9000000";
        QTest::newRow("no file") << QStringList{"-points", "5000"} << 1 << "no file given";
        QTest::newRow("missing file") << QStringList{"-i", "/nonexistent/cloud.las", "-points", "5000"} << 1
                                      << "does not exist: /nonexistent/cloud.las";
        QTest::newRow("no arguments") << QStringList{} << 1 << "no file given";
        // The double-dash spelling and the form with an equals sign have to lead to the same
        // result as the short options in the row above.
        QTest::newRow("long options")
            << QStringList{"--input", "/nonexistent/cloud.las", "--points=5000", "--software"} << 1
            << "does not exist: /nonexistent/cloud.las";
        // A file named like one of Qt's options is the viewer's file, not Qt's option.
        QTest::newRow("file named -platform")
            << QStringList{"-i", "-platform", "-points", "5000"} << 1 << "does not exist: -platform";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child gets the offscreen platform whatever the tests themselves run on, so these
        // rows need no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QZ_VIEWER_PROGRAM), args);
        QVERIFY(program.waitForFinished(60000));
        // An exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        // Both streams are joined, so a row doesn't have to say whether its text goes to standard
        // output or to standard error.
        const QString all =
            QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError());
        QVERIFY2(all.contains(output), qPrintable(all));
    }

    // A refused command line ends at once with status 1 unless the viewer was
    // started interactively; then a box waits for the user (seen only where a
    // real window system runs, as under Xvfb).
    void errorsWaitForAClickOnlyWhenStartedInteractively_data() {
        QTest::addColumn<bool>("interactive");
        QTest::newRow("from a script") << false;
        QTest::newRow("from corvane") << true;
    }
    void errorsWaitForAClickOnlyWhenStartedInteractively() {
        QFETCH(bool, interactive);
        const bool windowSystem = QGuiApplication::platformName() == QLatin1String("xcb");
        if (interactive && !windowSystem) QSKIP("message boxes are not shown without a window system");
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child starts from this process's environment. Removing the variable keeps the script
        // row non-interactive even when the tests were started with it set.
        env.remove(QStringLiteral("ORVISEL_INTERACTIVE"));
        if (interactive) env.insert(QStringLiteral("ORVISEL_INTERACTIVE"), QStringLiteral("1"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QZ_VIEWER_PROGRAM), {});
        // For the interactive row the timeout is the expected result: a program still running
        // after three seconds is waiting at its box. The script row gets 30 seconds, so a slow
        // start isn't mistaken for waiting.
        const bool ended = program.waitForFinished(interactive ? 3000 : 30000);
        QCOMPARE(ended, !interactive);
        if (!ended) {
            // Nobody will click the box, so the process is ended here and waited for; a QProcess
            // shouldn't be destroyed while its program runs.
            program.kill();
            program.waitForFinished(10000);
            return;
        }
        QCOMPARE(program.exitCode(), 1);
        QVERIFY(QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("no file given")));
    }

    // Without any display: the first view goes to a PNG file, legend included.
    void snapshotFromTheCommandLine() {
        const QString sample = samplePath("autzen_trim.las");
        if (!QFile::exists(sample)) QSKIP("sample data not present");
        const QString out = artifactPath(QStringLiteral("orvisel_snapshot.png"));
        // Removes the image of an earlier run, which could otherwise pass the checks below
        // although nothing was written.
        QFile::remove(out);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without these variables the child is told of no display and no platform, so it has to
        // manage the snapshot by itself.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        // Set on purpose: even in interactive mode a snapshot has to end by itself, and a box
        // waiting for a click would run into the timeout below.
        env.insert(QStringLiteral("ORVISEL_INTERACTIVE"), QStringLiteral("1"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QZ_VIEWER_PROGRAM),
                      {"-i", sample, "--points", "200000", "--snapshot", out});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitCode(), 0);
        const QImage image(out);
        QVERIFY2(!image.isNull(), qPrintable(out));
        QVERIFY(census(image).litShare > 0.05);
        QVERIFY(census(image, true).hueSectors >= 4);

        // An image that cannot be written is an error.
        program.start(QStringLiteral(QZ_VIEWER_PROGRAM),
                      {"-i", sample, "--points", "1000", "--snapshot", "/nonexistent/folder/v.png"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitCode(), 1);
        QVERIFY(
            QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("cannot be written")));
    }

    void unreadableFileFailsCleanly() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.las"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a point cloud\n");
        // Closing writes the buffered text to disk before the other process opens the file.
        file.close();
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QZ_VIEWER_PROGRAM), {"-i", path, "-points", "5000"});
        QVERIFY(program.waitForFinished(60000));
        // Read before the exit code is checked. The file exists and has the right extension, so
        // the expected message is about opening it as LAS and not about a missing file.
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("Failed to open the LAS File")), qPrintable(err));
    }
};

int main(int argc, char** argv) {
    // A private runtime folder keeps Qt quiet about a missing one.
    QTemporaryDir runtime;
    if (runtime.isValid()) {
        // Qt expects the runtime folder to be open to its owner alone and warns about wider
        // permissions.
        QFile::setPermissions(runtime.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Has to be set before QApplication is built, which may already look for the folder. The
        // viewer processes started by the tests inherit it, and the folder outlives the
        // application because it was created first.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    QApplication app(argc, argv);
    RenderTest test;
    // The result is the number of failed tests, so the program ends with 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "orvisel_render_test.moc"
