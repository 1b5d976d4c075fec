#include "library_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "api/exports.h"
#include "cli_text.h"

namespace quillet::tool {

namespace {

// What the callbacks show; the library serves one call at a time.
struct RunView {
    bool verbose = false;
    bool bar = false;
    std::string name;
    std::chrono::steady_clock::time_point start;
};
RunView g_view;

void clearLine() { std::fputs("\r\033[K", stderr); }

void onMessage(const char* text) {
    if (text == nullptr || !g_view.verbose) return;
    std::string line(text);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (g_view.bar) clearLine();
    std::fputs(line.c_str(), stderr);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
}

int onProgress(int percent, int /*flag*/) {
    if (!g_view.bar) return 0;
    percent = std::clamp(percent, 0, 100);
    constexpr int kWidth = 24;
    std::string bar(static_cast<std::size_t>(percent * kWidth / 100), '#');
    bar.resize(kWidth, '.');
    const std::string& full = g_view.name;
    std::string name = full.size() > 32 ? "..." + full.substr(full.size() - 29) : full;
    fmt::print(stderr, "\r\033[K{:<32} {:>3}% [{}] {:>6.1f} s", name, percent, bar,
               secondsSince(g_view.start));
    std::fflush(stderr);
    return 0;
}

}  // namespace

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

LibraryRun::LibraryRun(bool verbose, bool bar, const std::string& name) {
    g_view = RunView{verbose, bar, name, std::chrono::steady_clock::now()};
    QZ_SetMessageFunc(onMessage);
    QZ_SetProgressFunc(onProgress);
    std::fflush(stdout);
    savedStdout_ = ::dup(STDOUT_FILENO);
    if (savedStdout_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

LibraryRun::~LibraryRun() {
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        ::dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
    }
    if (g_view.bar) {
        clearLine();
        std::fflush(stderr);
    }
    QZ_SetMessageFunc(nullptr);
    QZ_SetProgressFunc(nullptr);
}

double LibraryRun::seconds() const { return secondsSince(g_view.start); }

bool showsBar(bool quiet, bool child) { return !quiet && !child && ::isatty(STDERR_FILENO) == 1; }

std::string libraryText(int status) { return wideToUtf8(QZ_GetMessage(status)); }

}  // namespace quillet::tool
