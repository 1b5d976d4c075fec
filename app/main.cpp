// corvane: the desktop program of Quillet. One dialog window to compress a LAS
// or XYZ binary file into a Q3D file, decompress a Q3D file, and open a LAS
// file in the viewer orvisel.
#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <string>
#include <vector>

#include "corvane_logic.h"
#include "qc_lasto_qrx_dlg.h"

namespace quillet::corvane {

// The application object: starts the library's callbacks and runs the dialog.
class QcLastoQrxApp {
public:
    int run() {
        // The names place the settings and the data folder of the run logs.
        QCoreApplication::setOrganizationName(QStringLiteral("Quillet"));
        QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
        std::vector<std::string> args;
        for (const QString& arg : QCoreApplication::arguments()) args.push_back(arg.toStdString());
        commandLineFile_ = startApplication(args, realLibrary());
        QcLastoQrxDlg dialog(realLibrary(), commandLineFile_);
        // A run stopped by a signal leaves nothing behind, as Cancel does.
        dialog.stopOnSignals();
        dialog.exec();
        return 0;
    }

private:
    std::string commandLineFile_;
};

}  // namespace quillet::corvane

int main(int argc, char** argv) {
    using namespace quillet::corvane;
    // Answered before any window or display is needed.
    switch (commandLineRequest(std::vector<std::string>(argv, argv + argc))) {
        case CommandLineRequest::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case CommandLineRequest::Version:
            std::fputs(versionText().c_str(), stdout);
            return 0;
        case CommandLineRequest::Run:
            break;
    }
    // Sharp rendering on screens with a fractional scale factor.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);
    quillet::corvane::QcLastoQrxApp app;
    return app.run();
}
