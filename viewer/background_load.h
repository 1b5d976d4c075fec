// Loading a cloud off the GUI thread, with the library's progress and
// messages passed back to it: the window stays alive while a large file is
// read. The library is called from the loading thread alone; its callbacks
// are registered for the load and emptied afterwards.
#pragma once

#include <QObject>
#include <QString>

#include "cloud_loader.h"

namespace quillet::viewer {

// Signals arrive on the thread that owns the object (queued).
class LoadProgress : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // 0 ... 100: the library's load is the first nine tenths, sampling the rest.
    void percent(int value);
    // A line the library reported, without its line end.
    void message(const QString& text);
};

// Loads on a new thread and waits in a local event loop until it is done.
// Not reentrant: one load at a time.
LoadResult loadInBackground(const std::string& path, std::int64_t maxPoints, LoadProgress* progress,
                            ColourBy colourBy = ColourBy::Elevation);

}  // namespace quillet::viewer
