// orvisel: shows a LAS or Q3D point cloud, as corvane's View button starts it
// ("-i PATH -points N"). Errors go to standard error always and to a message
// box when there is a screen to show one on; the exit status is then 1.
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

    QProgressDialog dialog(QStringLiteral("Loading ") + QString::fromStdString(options.path), QString(), 0, 100);
    dialog.setWindowTitle(QStringLiteral("orvisel"));
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setMinimumWidth(420);
    LoadProgress progress;
    QObject::connect(&progress, &LoadProgress::percent, &dialog, &QProgressDialog::setValue);
    QObject::connect(&progress, &LoadProgress::message, &dialog, [&dialog](const QString& line) {
        if (!line.startsWith('-')) dialog.setLabelText(line);
    });
    dialog.show();
    auto result = std::make_unique<LoadResult>(loadInBackground(options.path, options.points, &progress));
    dialog.hide();

    if (result->status != QZ_OK) return fail(result->error, true);

    ViewerWindow window(options.draw);
    window.setCloud(std::make_shared<const ViewCloud>(std::move(result->cloud)));
    window.show();
    return app.exec();
}
