// orvisel: shows a LAS or Q3D point cloud, as corvane's View button starts it
// ("-i PATH -points N"). Errors go to standard error with exit status 1, and
// to a message box as well only when the viewer was started interactively
// (from corvane or a desktop launcher), so that a script is never held up.
// "--snapshot FILE.png" saves the first view and exits, without a display.
#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/exports.h"
#include "background_load.h"
#include "viewer_options.h"
#include "viewer_window.h"

using namespace quillet::viewer;

namespace {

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

bool g_interactive = false;

int fail(const std::string& text, bool withBox) {
    std::fprintf(stderr, "orvisel: %s\n", text.c_str());
    if (withBox && g_interactive && interactivePlatform()) {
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
    g_interactive = startedInteractively(args, std::getenv(kInteractiveVariable));
    const bool snapshot = parsed.kind == ParseResult::Kind::Run && !parsed.options.snapshot.empty();
    // A snapshot is drawn off screen where there is no display.
    if (snapshot && !haveScreen()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!haveScreen()) {
        if (parsed.kind == ParseResult::Kind::Error)
            return fail(parsed.error + "\n(orvisel --help lists the options)", false);
        return fail("no display to show the cloud on (DISPLAY is not set)", false);
    }
    // The arguments are the viewer's alone: Qt sees only the program's name,
    // so that a file named like one of Qt's options ("-platform", "-style")
    // reaches the viewer as the file it is.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("orvisel"));
    if (parsed.kind == ParseResult::Kind::Error) {
        return fail(parsed.error + "\n(orvisel --help lists the options)", true);
    }
    const ViewerOptions& options = parsed.options;

    QProgressDialog dialog(QStringLiteral("Loading ") + QString::fromStdString(options.path), QString(), 0,
                           100);
    dialog.setWindowTitle(QStringLiteral("orvisel"));
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setMinimumWidth(420);
    LoadProgress progress;
    QObject::connect(&progress, &LoadProgress::percent, &dialog, &QProgressDialog::setValue);
    QObject::connect(&progress, &LoadProgress::message, &dialog, [&dialog](const QString& line) {
        if (!line.startsWith('-')) dialog.setLabelText(line);
    });
    if (!snapshot) dialog.show();
    auto result = std::make_unique<LoadResult>(loadInBackground(options.path, options.points, &progress, options.colour));
    dialog.hide();

    if (result->status != QZ_OK) return fail(result->error, true);

    ViewerWindow window(snapshot && QGuiApplication::platformName() == QLatin1String("offscreen")
                            ? DrawPath::Software
                            : options.draw);
    window.setCloud(std::make_shared<const ViewCloud>(std::move(result->cloud)));
    window.show();
    if (snapshot) {
        QCoreApplication::processEvents();
        if (!window.saveSnapshot(QString::fromStdString(options.snapshot)))
            return fail("the image cannot be written: " + options.snapshot, false);
        std::fprintf(stdout, "orvisel: saved %s\n", options.snapshot.c_str());
        return 0;
    }
    return app.exec();
}
