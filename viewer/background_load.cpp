#include "background_load.h"

#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "api/exports.h"
#include "point_sampler.h"

namespace quillet::viewer {

namespace {

// For the library's plain-function callbacks, which run on the loading thread;
// set only while a load runs, and the object outlives it.
LoadProgress* g_progress = nullptr;
// The last line the library reported during the load that says what went
// wrong (the loading thread and, for the readers' lines, the pool's threads
// write it; the caller reads it after the load has ended).
std::mutex g_lastLineLock;
std::string g_lastLine;

// The fixed lines with which a decompression into memory starts, before any
// of its work, and the one that only says that it failed; a failure's own
// line comes among them.
bool isAnnouncement(const QString& line) {
    for (const char* start : {"Create new log file", "Starting Decompress", "Input File :", "Output File :",
                              "File Base :", "Log File :", "Overwrite Log :", "Critial Error!!!"})
        if (line.startsWith(QLatin1String(start))) return true;
    return false;
}

int onLibraryProgress(int percent, int) {
    // Clamping first keeps the result within 0 to 90; 50 becomes 45.
    if (LoadProgress* p = g_progress) emit p->percent(std::clamp(percent, 0, 100) * 9 / 10);
    return 0;
}

void onLibraryMessage(const char* text) {
    if (text == nullptr) return;
    const QString line = QString::fromUtf8(text).trimmed();
    if (line.isEmpty()) return;
    if (!isAnnouncement(line)) {
        const std::lock_guard<std::mutex> lock(g_lastLineLock);
        g_lastLine = line.toStdString();
    }
    if (LoadProgress* p = g_progress) emit p->message(line);
}

}  // namespace

LoadResult loadInBackground(const std::string& path, std::int64_t maxPoints, LoadProgress* progress,
                            ColourBy colourBy) {
    g_progress = progress;
    {
        const std::lock_guard<std::mutex> lock(g_lastLineLock);
        g_lastLine.clear();
    }
    QZ_SetProgressFunc(&onLibraryProgress);
    QZ_SetMessageFunc(&onLibraryMessage);
    QZ_SetDiagnosticFunc(&onLibraryMessage);
    if (progress != nullptr) emit progress->percent(0);

    auto result = std::make_shared<LoadResult>();
    std::unique_ptr<QThread> loader(QThread::create([result, path, maxPoints, progress, colourBy] {
        *result = loadCloud(path, maxPoints, kSampleSeed, colourBy, [progress](int p) {
            if (progress != nullptr) emit progress->percent(p);
        });
    }));
    QEventLoop wait;
    QObject::connect(loader.get(), &QThread::finished, &wait, &QEventLoop::quit, Qt::QueuedConnection);
    loader->start();
    wait.exec();
    loader->wait();

    QZ_SetProgressFunc(nullptr);
    QZ_SetMessageFunc(nullptr);
    QZ_SetDiagnosticFunc(nullptr);
    g_progress = nullptr;
    // A status alone ("Unknown Error!", "Failed to open the LAS File") does
    // not say what is wrong with a file; the library's last line does (a
    // damaged block file, an archive cut short, a damaged LAS header).
    const std::string last = [] {
        const std::lock_guard<std::mutex> lock(g_lastLineLock);
        return g_lastLine;
    }();
    if (result->status != QZ_OK && !last.empty() && result->error.find(last) == std::string::npos)
        result->error += "\n" + last;
    return std::move(*result);
}

}  // namespace quillet::viewer
