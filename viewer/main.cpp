// orvisel: shows a LAS or Q3D point cloud, as corvane's View button starts it
// ("-i PATH -points N"). Errors go to standard error always and to a message
// box when there is a screen to show one on; the exit status is then 1.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/exports.h"
#include "cloud_loader.h"
#include "point_sampler.h"
#include "viewer_options.h"
#include "viewer_window.h"

using namespace quillet::viewer;

namespace {

// The loading dialog, for the library's callbacks (which run on the loading thread).
QPointer<QProgressDialog> g_progress;

void postProgress(int percent) {
    QProgressDialog* dialog = g_progress.data();
    if (dialog == nullptr) return;
    QMetaObject::invokeMethod(dialog, [dialog, percent] { dialog->setValue(percent); }, Qt::QueuedConnection);
}

// The library's load is the first nine tenths of the bar.
int onLibraryProgress(int percent, int) {
    postProgress(std::clamp(percent, 0, 100) * 9 / 10);
    return 0;
}

void onLibraryMessage(const char* text) {
    QProgressDialog* dialog = g_progress.data();
    if (dialog == nullptr || text == nullptr) return;
    const QString line = QString::fromUtf8(text).trimmed();
    if (line.isEmpty() || line.startsWith('-')) return;
    QMetaObject::invokeMethod(dialog, [dialog, line] { dialog->setLabelText(line); }, Qt::QueuedConnection);
}

bool haveScreen() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// Message boxes only where someone can see and close them.
bool interactivePlatform() {
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

int fail(const std::string& text, bool withBox) {
    std::fprintf(stderr, "orvisel: %s\n", text.c_str());
    if (withBox && interactivePlatform()) {
        QMessageBox::critical(nullptr, QStringLiteral("orvisel"), QString::fromStdString(text));
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = parseArguments(args);
    if (parsed.kind == ParseResult::Kind::Help) {
        std::fputs(usageText("orvisel").c_str(), stdout);
        return 0;
    }
    if (!haveScreen()) {
        if (parsed.kind == ParseResult::Kind::Error) return fail(parsed.error + "\n(orvisel --help lists the options)", false);
        return fail("no display to show the cloud on (DISPLAY is not set)", false);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvisel"));
    if (parsed.kind == ParseResult::Kind::Error) {
        return fail(parsed.error + "\n(orvisel --help lists the options)", true);
    }
    const ViewerOptions& options = parsed.options;

    QProgressDialog progress(QStringLiteral("Loading ") + QString::fromStdString(options.path), QString(), 0, 100);
    progress.setWindowTitle(QStringLiteral("orvisel"));
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setValue(0);
    g_progress = &progress;
    QZ_SetProgressFunc(&onLibraryProgress);
    QZ_SetMessageFunc(&onLibraryMessage);

    // The library works on one thread, this one alone, while the window stays alive.
    auto result = std::make_shared<LoadResult>();
    QThread* loader = QThread::create([result, options] {
        *result = loadCloud(options.path, options.points, kSampleSeed, [](int p) { postProgress(p); });
    });
    QObject::connect(loader, &QThread::finished, &app, [&app] { app.exit(0); });
    loader->start();
    progress.show();
    app.exec();
    loader->wait();
    delete loader;
    QZ_SetProgressFunc(nullptr);
    QZ_SetMessageFunc(nullptr);
    g_progress = nullptr;
    progress.hide();

    if (result->status != QZ_OK) return fail(result->error, true);

    ViewerWindow window(options.draw);
    window.setCloud(std::make_shared<const ViewCloud>(std::move(result->cloud)));
    window.show();
    return app.exec();
}
