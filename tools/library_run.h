// One call into libquillet2 as the tool makes it: the library's messages go
// to standard error when asked for (-v), a progress bar is drawn on a terminal,
// and whatever the library prints on standard output is sent to standard error,
// so that standard output carries only the tool's summaries.
#pragma once

#include <chrono>
#include <string>

namespace quillet::tool {

double secondsSince(std::chrono::steady_clock::time_point t);

// While alive, the library's callbacks show its messages (verbose) and a bar
// named after the file (bar), and its standard output goes to standard error.
class LibraryRun {
public:
    LibraryRun(bool verbose, bool bar, const std::string& name);
    ~LibraryRun();
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;

    // Seconds since the run began.
    double seconds() const;

private:
    int savedStdout_ = -1;
};

// Whether a run shows a progress bar: not when quiet, not in a child process
// of another quillet, only when standard error is a terminal.
bool showsBar(bool quiet, bool child);

// The library's text for a status, as UTF-8.
std::string libraryText(int status);

}  // namespace quillet::tool
