/*
 * Runs loadCloud on its own thread while a local event loop keeps the calling thread serving
 * events. The library's callbacks find the LoadProgress through g_progress, which is set before
 * they are registered and cleared after they are removed.
 */
#include "background_load.h"

#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <memory>

#include "api/exports.h"
#include "point_sampler.h"

namespace quillet::viewer {

namespace {

// For the library's plain-function callbacks, which run on the loading thread;
// set only while a load runs, and the object outlives it.
LoadProgress* g_progress = nullptr;

int onLibraryProgress(int percent, int) {
    // Clamping first keeps the result within 0 to 90; 50 becomes 45.
    if (LoadProgress* p = g_progress) emit p->percent(std::clamp(percent, 0, 100) * 9 / 10);
    return 0;
}

void onLibraryMessage(const char* text) {
    LoadProgress* p = g_progress;
    if (p == nullptr || text == nullptr) return;
    const QString line = QString::fromUtf8(text).trimmed();
    if (!line.isEmpty()) emit p->message(line);
}

}  // namespace

LoadResult loadInBackground(const std::string& path, std::int64_t maxPoints, LoadProgress* progress,
                            ColourBy colourBy) {
    g_progress = progress;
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
    // Connected before the start, and queued, so that a load that finishes before exec() runs
    // still ends the loop; a direct quit would come too early and be lost.
    QObject::connect(loader.get(), &QThread::finished, &wait, &QEventLoop::quit, Qt::QueuedConnection);
    loader->start();
    wait.exec();
    // finished is emitted shortly before the thread ends, so this wait is needed before the
    // QThread may be destroyed.
    loader->wait();

    QZ_SetProgressFunc(nullptr);
    QZ_SetMessageFunc(nullptr);
    g_progress = nullptr;
    return std::move(*result);
}

}  // namespace quillet::viewer
