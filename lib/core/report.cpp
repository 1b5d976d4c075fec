#include "core/report.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace quillet::core {

namespace {

MessageFunc g_message = nullptr;
std::atomic<MessageFunc> g_diagnostics{nullptr};
ProgressFunc g_progress = nullptr;
Capture* g_capture = nullptr;
// Worker threads may write diagnostics; lines stay whole.
std::mutex g_outlets;
// Per thread, so a worker thread started inside a call does not inherit that call's scope; its
// messages go to the process-wide callback.
thread_local CallScope* t_scope = nullptr;

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets the copy and args stays fresh
    // for the second pass. A result of 511 characters still fits the small buffer with its
    // terminator; 512 takes the second pass with 513 bytes.
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

void setDiagnosticsCallback(MessageFunc callback) {
    g_diagnostics.store(callback, std::memory_order_release);
}

MessageFunc messageCallback() { return g_message; }
void setMessageCallback(MessageFunc callback) { g_message = callback; }
ProgressFunc progressCallback() { return g_progress; }
void setProgressCallback(ProgressFunc callback) { g_progress = callback; }

// Stays outside the unnamed namespace because CallScope befriends core::CallState; a type of that
// name inside it would have no access to the private fields.
struct CallState {
    static CallScope* current() { return t_scope; }
    static const CallSinks& sinks(const CallScope& scope) { return scope.sinks_; }
    static void askStop(CallScope& scope) { scope.progressAskedStop_ = true; }
    static bool progressAskedStop(const CallScope& scope) { return scope.progressAskedStop_; }
};

// Scopes nest as a linked stack through previous_, so they must end in reverse order on the thread
// that created them.
CallScope::CallScope(const CallSinks& sinks) : sinks_(sinks), previous_(t_scope) { t_scope = this; }

CallScope::~CallScope() { t_scope = previous_; }

bool stopRequested() {
    const CallScope* scope = CallState::current();
    if (scope == nullptr) return false;
    const CallSinks& sinks = CallState::sinks(*scope);
    return CallState::progressAskedStop(*scope) ||
           (sinks.stop != nullptr && sinks.stop->load(std::memory_order_relaxed));
}

namespace {

bool wantsMessages() {
    // Must choose the receiver as message() does: a scope with a null sink silences the text even
    // if a process-wide callback is set.
    if (const CallScope* scope = CallState::current()) return CallState::sinks(*scope).message != nullptr;
    return g_message != nullptr;
}

}  // namespace

void message(const char* text) {
    if (const CallScope* scope = CallState::current()) {
        const CallSinks& sinks = CallState::sinks(*scope);
        if (sinks.message != nullptr) sinks.message(sinks.user, text);
        return;
    }
    if (MessageFunc callback = g_message) callback(text);
}

void message(const std::string& text) { message(text.c_str()); }

void messagef(const char* fmt, ...) {
    if (!wantsMessages()) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat(fmt, args);
    va_end(args);
    message(text.c_str());
}

void progress(int percent) {
    if (CallScope* scope = CallState::current()) {
        const CallSinks& sinks = CallState::sinks(*scope);
        // The request is latched: a later zero result does not withdraw it.
        if (sinks.progress != nullptr && sinks.progress(sinks.user, percent) != 0) CallState::askStop(*scope);
        return;
    }
    if (ProgressFunc callback = g_progress) callback(percent, 1);
}

namespace {

// One diagnostics line to its stream, or to the capture's field for it.
void writeLine(const std::string& text, std::string Capture::*field, std::FILE* stream) {
    // Held through the write and the flush, so lines from two threads cannot mix.
    const std::lock_guard<std::mutex> lock(g_outlets);
    if (g_capture != nullptr) {
        g_capture->*field += text;
    } else {
        std::fputs(text.c_str(), stream);
        std::fflush(stream);
    }
}

// A diagnostics line to the message sink of a call that asked for them, or
// outside a call to the process-wide slot.
void forwardLine(const std::string& text) {
    if (const CallScope* scope = CallState::current()) {
        const CallSinks& sinks = CallState::sinks(*scope);
        if (sinks.diagnostics && sinks.message != nullptr) sinks.message(sinks.user, text.c_str());
        return;
    }
    if (const MessageFunc callback = g_diagnostics.load(std::memory_order_acquire)) callback(text.c_str());
}

}  // namespace

void out(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat(fmt, args);
    va_end(args);
    writeLine(text, &Capture::out, stdout);
    forwardLine(text);
}

void err(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat(fmt, args);
    va_end(args);
    writeLine(text, &Capture::err, stderr);
    forwardLine(text);
}

void debug(const std::wstring& text) {
    const std::lock_guard<std::mutex> lock(g_outlets);
    if (g_capture != nullptr) {
        g_capture->debug += text;
    } else {
        platform::writeDebugOutput(text);
    }
}

void setCapture(Capture* capture) {
    // Sharing the writers' lock means that once this returns, no writer still appends to the
    // previous capture, which the caller may then destroy.
    const std::lock_guard<std::mutex> lock(g_outlets);
    g_capture = capture;
}

}  // namespace quillet::core
