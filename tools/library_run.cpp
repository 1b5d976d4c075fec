/*
 * Surrounds one library call: the constructor points standard output and standard error at a
 * temporary file and installs the callbacks, and the destructor undoes this and replays what was
 * caught. The callbacks write to a separate stream on the real standard error, so messages and the
 * bar show while the call runs. What they need and note lives in the global g_view, which each new
 * LibraryRun resets; two runs must therefore not overlap.
 */
#include "library_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/exports.h"
#include "cli_text.h"

namespace quillet::tool {

namespace {

// What the callbacks show and note; the library serves one call at a time.
struct RunView {
    bool verbose = false;
    bool bar = false;
    std::string name;
    std::chrono::steady_clock::time_point start;
    // Staying equal to stderr also marks that the capture could not be set up; the constructor and
    // destructor both test for it.
    std::FILE* terminal = stderr;  // where messages and the bar go
    std::vector<std::string> problems;
    bool attributesLeftOut = false;
};
RunView g_view;

// Openings of the library's messages that say why a run failed.
constexpr const char* kProblemOpenings[] = {
    "Failed to",       "Block file ", "The finished archive", "Incorret Version",
    "Resolution must", "Cancelled",   "The grid would have",  "The output needs",
    "The grid cannot be built", "The coordinates reach", "Points outside",
};

void clearLine() { std::fputs("\r\033[K", g_view.terminal); }

// rfind with position 0 tests for a prefix. The loop returns at the first match, so a message is
// noted once even if several openings would fit.
void note(const std::string& line) {
    if (line.rfind("The point attributes", 0) == 0) g_view.attributesLeftOut = true;
    for (const char* opening : kProblemOpenings) {
        if (line.rfind(opening, 0) == 0) {
            g_view.problems.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
            return;
        }
    }
}

void onMessage(const char* text) {
    if (text == nullptr) return;
    std::string line(text);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    // Done before the verbose test, so that failureText has its reasons without -v too.
    note(line);
    if (!g_view.verbose) return;
    if (g_view.bar) clearLine();
    std::fputs(line.c_str(), g_view.terminal);
    if (line.empty() || line.back() != '\n') std::fputc('\n', g_view.terminal);
    std::fflush(g_view.terminal);
}

int onProgress(int percent, int /*flag*/) {
    if (!g_view.bar) return 0;
    percent = std::clamp(percent, 0, 100);
    constexpr int kWidth = 24;
    // Rounds down: 50 percent gives 12 marks of 24, 99 gives 23, and the bar is full only at 100.
    std::string bar(static_cast<std::size_t>(percent * kWidth / 100), '#');
    bar.resize(kWidth, '.');
    const std::string& full = g_view.name;
    // Three dots and the last 29 characters make exactly the 32 columns of the name field.
    std::string name = full.size() > 32 ? "..." + full.substr(full.size() - 29) : full;
    fmt::print(g_view.terminal, "\r\033[K{:<32} {:>3}% [{}] {:>6.1f} s", name, percent, bar,
               secondsSince(g_view.start));
    std::fflush(g_view.terminal);
    return 0;
}

// The captured lines, each after the file's name.
void replayCaptured(std::FILE* capture, const std::string& name) {
    std::fflush(capture);
    std::rewind(capture);
    char buffer[4096];
    bool lineStart = true;
    while (std::fgets(buffer, sizeof buffer, capture) != nullptr) {
        if (lineStart) printError(fmt::format("{}: ", name));
        std::fputs(buffer, stderr);
        const std::size_t n = std::strlen(buffer);
        // A line longer than the buffer arrives in pieces, and only its first piece gets the name.
        // The test of n guards the index when a piece starts with a zero byte.
        lineStart = n > 0 && buffer[n - 1] == '\n';
    }
    if (!lineStart) std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

LibraryRun::LibraryRun(bool verbose, bool bar, const std::string& name) {
    g_view = RunView{verbose, bar, name, std::chrono::steady_clock::now(), stderr, {}};
    // Text still buffered from before must leave now, or it would land in the capture and be
    // replayed under this file's name.
    std::fflush(stdout);
    std::fflush(stderr);
    savedStdout_ = ::dup(STDOUT_FILENO);
    savedStderr_ = ::dup(STDERR_FILENO);
    capture_ = std::tmpfile();
    if (capture_ != nullptr && savedStderr_ >= 0) {
        // A second duplicate, because fclose on the terminal stream closes its descriptor while
        // savedStderr_ is still needed for restoring.
        const int own = ::dup(savedStderr_);
        if (std::FILE* terminal = own >= 0 ? ::fdopen(own, "w") : nullptr) {
            g_view.terminal = terminal;
        } else if (own >= 0) {
            ::close(own);
        }
    }
    if (g_view.terminal != stderr) {
        ::dup2(::fileno(capture_), STDOUT_FILENO);
        ::dup2(::fileno(capture_), STDERR_FILENO);
    } else {
        if (capture_ != nullptr) std::fclose(capture_);
        capture_ = nullptr;
        // Without a capture the library's standard output is at least sent to standard error, away
        // from the summaries; this is done only if it can be restored.
        if (savedStdout_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    QZ_SetMessageFunc(onMessage);
    QZ_SetProgressFunc(onProgress);
}

LibraryRun::~LibraryRun() {
    QZ_SetMessageFunc(nullptr);
    QZ_SetProgressFunc(nullptr);
    // Flushed while the descriptors still point at the capture, so the library's buffered text
    // ends up there and not on the real standard output.
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedStdout_ >= 0) {
        ::dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
    }
    if (savedStderr_ >= 0) {
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
    }
    if (g_view.bar) {
        clearLine();
        std::fflush(g_view.terminal);
    }
    if (g_view.terminal != stderr) std::fclose(g_view.terminal);
    g_view.terminal = stderr;
    // Replayed last, when standard error is restored and the bar is gone.
    if (capture_ != nullptr) {
        replayCaptured(capture_, g_view.name);
        std::fclose(capture_);
    }
}

// Refers to g_view, so the next LibraryRun empties the list; copy it to keep it longer.
const std::vector<std::string>& LibraryRun::problems() const { return g_view.problems; }

bool LibraryRun::attributesLeftOut() const { return g_view.attributesLeftOut; }

// The lambdas capture nothing, as plain function pointers require, and user can be null because
// the state is in g_view.
void LibraryRun::route(quillet_options& options) const {
    options.message = [](void*, const char* text) { onMessage(text); };
    options.progress = [](void*, int percent) { return onProgress(percent, 1); };
    options.user = nullptr;
}

// Two problems A and B give "text: A; B"; with none, the status text stands alone.
std::string failureText(int status, const std::vector<std::string>& problems) {
    std::string text = libraryText(status);
    for (std::size_t n = 0; n < problems.size(); ++n) text += (n == 0 ? ": " : "; ") + problems[n];
    return text;
}

double LibraryRun::seconds() const { return secondsSince(g_view.start); }

bool showsBar(bool quiet, bool child) { return !quiet && !child && ::isatty(STDERR_FILENO) == 1; }

std::string libraryText(int status) { return wideToUtf8(QZ_GetMessage(status)); }

}  // namespace quillet::tool
