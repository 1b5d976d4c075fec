// The library's three outlets for text: run messages and progress go to the
// callbacks the caller registered (nothing when none is); diagnostics go to
// standard output or standard error, one whole line per call; trace lines go
// to the platform's debug output. Tests capture the last two kinds here.
// Every function may be called from any thread; lines never interleave.
// Message texts follow the printf rules, checked by the compiler.
#pragma once

#include <atomic>
#include <string>

#define QZ_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace quillet::core {

using MessageFunc = void (*)(const char* text);
using ProgressFunc = int (*)(int percent, int flag);

// The process-wide callback slots; null for none.
MessageFunc messageCallback();
void setMessageCallback(MessageFunc callback);
ProgressFunc progressCallback();
void setProgressCallback(ProgressFunc callback);
// The process-wide slot of the diagnostics lines (out, err): each line of
// any thread also goes to it, as it is, besides its own outlet, except on
// a thread inside a CallScope (whose sinks decide). Null for none.
void setDiagnosticsCallback(MessageFunc callback);

// The outlets of one call: while a CallScope lives on a thread, every text
// and percentage reported on that thread goes to these sinks instead of the
// process-wide slots (a null sink reports nothing), so that calls on
// different threads each reach their own caller. Sinks are called on the
// thread that installed them.
struct CallSinks {
    void (*message)(void* user, const char* text) = nullptr;
    // A nonzero result asks the run to stop.
    int (*progress)(void* user, int percent) = nullptr;
    void* user = nullptr;
    // Set (from any thread) to ask the run to stop; may be null.
    const std::atomic<bool>* stop = nullptr;
    // The diagnostics lines of the thread (out, err) also go to the message
    // sink, as they are, besides their own outlets.
    bool diagnostics = false;
};

class CallScope {
public:
    explicit CallScope(const CallSinks& sinks);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    friend struct CallState;
    CallSinks sinks_;
    bool progressAskedStop_ = false;
    CallScope* previous_;
};

// True when the calling thread's call was asked to stop: its stop flag is
// set, or its progress sink returned nonzero. Always false outside a
// CallScope: the process-wide slots cannot stop a run.
bool stopRequested();

// One text to the message callback, as it is.
void message(const char* text);
void message(const std::string& text);
// A printf-formatted text to the message callback (no length limit); nothing
// is formatted when no callback is registered.
void messagef(const char* format, ...) QZ_PRINTF(1, 2);
// A percentage to the progress callback, with the flag 1.
void progress(int percent);

// Diagnostics lines to standard output and standard error.
void out(const char* format, ...) QZ_PRINTF(1, 2);
void err(const char* format, ...) QZ_PRINTF(1, 2);

// A trace line to the debug output.
void debug(const std::wstring& text);

// While a Capture is installed, the diagnostics and trace lines append to it
// instead of reaching their outlets. Tests only.
struct Capture {
    std::string out;
    std::string err;
    std::wstring debug;
};
void setCapture(Capture* capture);

}  // namespace quillet::core
