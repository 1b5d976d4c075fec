#include "stop_signals.h"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "api/exports.h"
#include "cli_text.h"

namespace quillet::tool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kChildSlots = 1024;  // -j takes at most 1024

// The handler runs on whichever thread the signal reaches, often a worker
// of the library's pool, while the main thread reads the signal: a
// volatile sig_atomic_t is only safe for a handler on the reading thread.
std::atomic<int> g_signal{0};
std::atomic<pid_t> g_children[kChildSlots];
static_assert(std::atomic<int>::is_always_lock_free, "set by the signal handler");
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by the signal handler");

// Async-signal-safe: atomic operations, an export that sets an atomic flag,
// and kill. The first signal is the one kept.
void onStop(int signal) {
    int none = 0;
    (void)g_signal.compare_exchange_strong(none, signal);
    (void)QZ_RequestCancel(1);
    for (auto& child : g_children) {
        const pid_t pid = child.load();
        if (pid > 0) (void)::kill(pid, signal);
    }
}

bool g_installed = false;

}  // namespace

void installStopHandlers() {
    if (g_installed) return;
    g_installed = true;
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a parent waiting on its children wakes
    for (int s : kStopSignals) (void)::sigaction(s, &action, nullptr);
}

void restoreStopDefaults() {
    if (!g_installed) return;
    g_installed = false;
    for (int s : kStopSignals) (void)std::signal(s, SIG_DFL);
}

int stopSignal() { return g_signal.load(); }

void addChild(pid_t pid) {
    for (auto& child : g_children) {
        pid_t empty = 0;
        if (child.compare_exchange_strong(empty, pid)) break;
    }
    if (const int s = g_signal.load(); s != 0) (void)::kill(pid, s);
}

// A pid left here could be reused by the system and a stranger signalled.
void removeChild(pid_t pid) {
    for (auto& child : g_children) {
        pid_t mine = pid;
        if (child.compare_exchange_strong(mine, 0)) return;
    }
}

std::string stopSignalName() {
    const int s = stopSignal();
    return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "a signal";
}

int reportStopped(const std::string& command) {
    const int s = stopSignal();
    const std::string name = stopSignalName();
    printError(fmt::format(
        "quillet: {}: stopped by {}; working files and partial outputs removed, earlier outputs kept\n",
        command, name));
    std::fflush(stderr);
    return 128 + s;
}

}  // namespace quillet::tool
