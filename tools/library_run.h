// One call into libquillet2 as the tool makes it: the library's messages go
// to standard error when asked for (-v), a progress bar is drawn on a terminal,
// and whatever the library prints on standard output or standard error (its
// readers' warnings and errors) is sent to standard error at the end of the
// call, each line after the name of the file it is about, so that standard
// output carries only the tool's summaries.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quillet/quillet.h"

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

    // The library's messages that tell why a run failed (a failed write with
    // its path and reason, a damaged block, where a finished archive was
    // kept), without their line ends, in order.
    const std::vector<std::string>& problems() const;
    // Whether the library said that an output leaves out the point
    // attributes of the archive ("The point attributes ...").
    bool attributesLeftOut() const;

    // Points the callbacks of the options at this run, so that a call of the
    // C interface shows and notes its messages and progress as the QZ_
    // exports' do.
    void route(quillet_options& options) const;

private:
    int savedStdout_ = -1;
    int savedStderr_ = -1;
    std::FILE* capture_ = nullptr;
};

// The library's text for a status and, after ": ", the problems the run
// reported, joined by "; ".
std::string failureText(int status, const std::vector<std::string>& problems);

// Whether a run shows a progress bar: not when quiet, not in a child process
// of another quillet, only when standard error is a terminal.
bool showsBar(bool quiet, bool child);

// The library's text for a status, as UTF-8.
std::string libraryText(int status);

}  // namespace quillet::tool
