#include "background_load.h"

#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <memory>
#include <string>

#include "api/exports.h"
#include "point_sampler.h"

namespace quillet::viewer {

namespace {

// For the library's plain-function callbacks, which run on the loading thread;
// set only while a load runs, and the object outlives it.
LoadProgress* g_progress = nullptr;
// The last line the library reported during the load (the loading thread
// writes it, the caller reads it after that thread has ended).
std::string g_lastLine;

// The fixed lines with which a decompression into memory starts, before any
// of its work; a failure's own line comes after them.
bool isAnnouncement(const QString& line) {
    for (const char* start : {"Create new log file", "Starting Decompress", "Input File :", "Output File :",
                              "File Base :", "Log File :", "Overwrite Log :"})
        if (line.startsWith(QLatin1String(start))) return true;
    return false;
}

int onLibraryProgress(int percent, int) {
    if (LoadProgress* p = g_progress) emit p->percent(std::clamp(percent, 0, 100) * 9 / 10);
    return 0;
}

void onLibraryMessage(const char* text) {
    if (text == nullptr) return;
    const QString line = QString::fromUtf8(text).trimmed();
    if (line.isEmpty()) return;
    g_lastLine = isAnnouncement(line) ? std::string() : line.toStdString();
    if (LoadProgress* p = g_progress) emit p->message(line);
}

}  // namespace

LoadResult loadInBackground(const std::string& path, std::int64_t maxPoints, LoadProgress* progress,
                            ColourBy colourBy) {
    g_progress = progress;
    g_lastLine.clear();
    QZ_SetProgressFunc(&onLibraryProgress);
    QZ_SetMessageFunc(&onLibraryMessage);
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
    g_progress = nullptr;
    // A compressed file's status alone ("Unknown Error!") does not say what
    // is wrong with it; the library's last line does (a damaged block file).
    if (result->status != QZ_OK && isCompressedPath(path) && !g_lastLine.empty() &&
        result->error.find(g_lastLine) == std::string::npos)
        result->error += "\n" + g_lastLine;
    return std::move(*result);
}

}  // namespace quillet::viewer
