// The run of compress or decompress over its input files: the output names,
// the refusals made before any work, and the files done one after another or
// several at once in child processes, their reports in input order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "report.h"

namespace quillet::tool {

struct FileJob {
    // The extension of an output that the tool names (".q3d", ".las", ...).
    std::string extension;
    // The options of a child process besides -o, --log, --overwrite-log, -f,
    // -q, -v and --json, which every child gets as the parent has them.
    std::vector<std::string> childOptions;
    // Why an input is none of this command's inputs (empty: it may be one);
    // said first when its output would replace it (decompress tile.las).
    std::function<std::string(const std::string& input)> notAnInput;
    // Works on one file; overwriteLog: the run log is started afresh.
    std::function<FileReport(const std::string& input, const std::string& output, bool overwriteLog)> one;
};

// The report of one file before any work: its names and the input's size;
// the error set when the input is no regular file.
FileReport startReport(const std::string& input, const std::string& output);

// Takes the library's status into the report: false, with the error (and the
// status) set, when the call failed or wrote no output file; otherwise the
// output's size is filled in.
// problems: the library's messages that say why (LibraryRun::problems).
bool takeLibraryResult(FileReport& report, int status, const std::vector<std::string>& problems = {});

// Output names: one input with -o FILE (or an existing folder), several inputs
// with -o DIR; without -o beside the input with its extension replaced.
// makeFolder: -o names a folder still to be made. Throws UsageError when -o
// names a file for several inputs.
std::vector<std::string> planOutputs(const Options& options, const std::string& extension, bool& makeFolder);

// The exit status: kExitFailed when anything was refused or any file failed;
// 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped the run. Outputs
// replace existing files only with -f (the check and the final move being
// one step), and an archive that cannot be put at its output is kept, and
// named, unless --no-keep is given.
int runFileBatch(const Options& options, const FileJob& job);

}  // namespace quillet::tool
