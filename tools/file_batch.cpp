/*
 * Turns a run's inputs into output files and one exit status. runFileBatch names the outputs,
 * checks them together and gives up before any work if one is refused; then it installs the stop
 * handlers, sets the library's output policy, makes the folder if needed and works on the files.
 * With one job or one input it loops over job.one in this process; otherwise runInChildren starts
 * this program again for each input, with the output name already settled. An index n means the
 * same file in o.inputs, in outputs and in a Refusal, and that ties the steps together.
 */
#include "file_batch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>

#include "api/exports.h"
#include "child_runs.h"
#include "cli_text.h"
#include "library_run.h"
#include "stop_signals.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace quillet::tool {

namespace {

// input is an index into o.inputs and outputs, not a name, so the same path given twice still
// yields separate refusals.
struct Refusal {
    std::size_t input;
    std::string why;
};

// Why each output cannot be written, all found before any work.
std::vector<Refusal> refusals(const Options& o, const std::vector<std::string>& outputs, const FileJob& job) {
    std::vector<Refusal> why;
    std::map<std::string, std::string> claimed;  // absolute output -> input
    for (std::size_t n = 0; n < o.inputs.size(); ++n) {
        std::string absOut = absolute(outputs[n]);
        // Tested first and without regard to -f: forcing lifts the existence check further down,
        // but not this one, the shared output or the folder in the way.
        if (absOut == absolute(o.inputs[n])) {
            const std::string notInput = job.notAnInput ? job.notAnInput(o.inputs[n]) : std::string();
            why.push_back({n, notInput.empty() ? "refused: the output would replace its own input"
                                               : "refused: " + notInput});
        } else if (auto it = claimed.find(absOut); it != claimed.end()) {
            // The map holds the first input that claimed a path. With a/t.las, b/t.las and c/t.las
            // going into one folder, the second and the third are refused, and both messages name
            // a/t.las.
            why.push_back({n, "refused: the output of both " + it->second + " and " + o.inputs[n]});
        } else if (isDir(outputs[n])) {
            // Comes before the existence test, because a folder exists too and -f must not let it
            // through as something to replace.
            why.push_back({n, "refused: a folder is in the way"});
        } else if (exists(outputs[n]) && !o.force) {
            why.push_back({n, "refused: exists already (use -f to replace it)"});
        }
        // emplace leaves an earlier entry alone. An input that was refused for another reason
        // claims its output as well, so a later clash with it is still found.
        claimed.emplace(absOut, o.inputs[n]);
    }
    return why;
}

// With --json, one object for each input of [first, end) that was not done:
// its refusal, or otherwise.
void printNotDoneJson(const Options& o, const std::vector<std::string>& outputs,
                      const std::vector<Refusal>& refused, const std::string& otherwise,
                      std::size_t first = 0, std::size_t end = SIZE_MAX) {
    if (!o.json || o.quiet) return;
    // The default end is cut to the number of inputs, while a call with n and n + 1 prints the
    // object of one input.
    for (std::size_t n = first; n < std::min(end, o.inputs.size()); ++n) {
        std::string error = otherwise;
        for (const Refusal& r : refused)
            if (r.input == n) error = r.why;
        printJson({{"command", o.command},
                   {"input", o.inputs[n]},
                   {"output", outputs[n]},
                   {"ok", false},
                   {"status", nullptr},
                   {"error", error}});
    }
    std::fflush(stdout);
}

std::string stoppedText() { return "stopped by " + stopSignalName(); }

// Repeats the parent's choices for a single input. The output is passed as a complete file name,
// so the child's planOutputs hands it back unchanged, and with one input the child takes the loop
// in its own process instead of starting children again.
std::vector<std::string> childArguments(const Options& o, const FileJob& job, std::size_t n,
                                        const std::string& output) {
    std::vector<std::string> a = {o.command, "--child", "-o", output};
    a.insert(a.end(), job.childOptions.begin(), job.childOptions.end());
    if (!o.logPath.empty()) a.insert(a.end(), {"--log", o.logPath});
    // Given to the first input's child alone; another child with this option would wipe what the
    // earlier ones had logged.
    if (o.overwriteLog && n == 0) a.push_back("--overwrite-log");
    if (o.force) a.push_back("-f");
    if (o.noKeep) a.push_back("--no-keep");
    if (o.acceptTruncated) a.push_back("--accept-truncated");
    if (o.acceptMissing) a.push_back("--accept-missing");
    if (o.quiet) a.push_back("-q");
    if (o.verbose) a.push_back("-v");
    if (o.json) a.push_back("--json");
    // The -- ends the options, so an input whose name begins with a dash is still read as a file
    // name.
    a.insert(a.end(), {"--", o.inputs[n]});
    return a;
}

// One child process per file, reported in input order.
int runInChildren(const Options& o, const FileJob& job, const std::vector<std::string>& outputs) {
    std::string self = ownProgramPath();
    if (self.empty()) {
        std::fputs("quillet: cannot find its own program to run files in parallel\n", stderr);
        return kExitFailed;
    }
    std::vector<std::vector<std::string>> argvs;
    for (std::size_t n = 0; n < o.inputs.size(); ++n) argvs.push_back(childArguments(o, job, n, outputs[n]));
    const bool counter = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    std::size_t finished = 0;
    bool anyFailed = false;
    // The callback gets a child's whole captured output at once, so the texts of files running
    // side by side do not mix.
    runChildren(self, argvs, o.jobs, o.overwriteLog, [&](std::size_t n, const ChildResult& c) {
        // The counter line has no line end. It is erased before the child's text is written, and
        // drawn again below it with the new count.
        if (counter) std::fputs("\r\033[K", stderr);
        // The child's messages and errors came before its summary.
        std::fwrite(c.err.data(), 1, c.err.size(), stderr);
        std::fflush(stderr);
        std::fwrite(c.out.data(), 1, c.out.size(), stdout);
        std::fflush(stdout);
        // A stopped child returns 128 plus the signal, 130 for SIGINT. One that ended with a
        // smaller code finished its file before the stop took effect and is counted as usual.
        if (stopSignal() != 0 && (c.exitCode < 0 || c.exitCode >= 128)) {
            // A child stopped or never started: the stop line tells of it.
            printNotDoneJson(o, outputs, {}, stoppedText(), n, n + 1);
            return;
        }
        if (!c.spawnError.empty()) {
            printError(fmt::format("quillet: {}: {}: cannot start a child process: {}\n", o.command,
                                   o.inputs[n], c.spawnError));
        } else if (c.exitCode < 0) {
            printError(
                fmt::format("quillet: {}: {}: the child process ended abnormally\n", o.command, o.inputs[n]));
        }
        anyFailed = anyFailed || c.exitCode != 0;
        if (counter) printError(fmt::format("{} of {} files done", ++finished, o.inputs.size()));
        std::fflush(stderr);
    });
    if (counter) std::fputs("\r\033[K", stderr);
    // Looked at before anyFailed, because the callback returns early for stopped children without
    // marking a failure.
    if (stopSignal() != 0) return reportStopped(o.command);
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace

FileReport startReport(const std::string& input, const std::string& output) {
    FileReport r;
    r.input = input;
    r.output = output;
    if (!isFile(input)) {
        r.error = missingReason(input);
    } else {
        r.inputBytes = fileSize(input);
    }
    return r;
}

// Fills status only on failure and outputBytes only for a regular output, so the other fields stay
// as startReport left them.
bool takeLibraryResult(FileReport& r, int status, const std::vector<std::string>& problems) {
    if (status != QZ_OK) {
        r.status = status;
        r.error = failureText(status, problems);
        return false;
    }
    if (isDeviceOrPipe(r.output)) return true;  // written in place; its bytes cannot be told
    if (!isFile(r.output)) {
        r.error = "the library reported success but wrote no output file";
        return false;
    }
    r.outputBytes = fileSize(r.output);
    return true;
}

// For tiles/a.las and the extension .q3d: -o out/ gives out/a.q3d, -o b.q3d gives b.q3d when that
// is no folder, and no -o gives tiles/a.q3d. Inputs of the same name from different folders can
// get equal outputs here; refusals catches that afterwards.
std::vector<std::string> planOutputs(const Options& o, const std::string& extension, bool& makeFolder) {
    makeFolder = false;
    std::vector<std::string> outputs;
    // A name that ends in a slash is a folder too, for one input as well
    // (tiles/*.las -o out/ that finds one tile).
    bool intoFolder = o.output && (o.inputs.size() > 1 || isDir(*o.output) ||
                                   (!o.output->empty() && o.output->back() == '/'));
    if (intoFolder && exists(*o.output) && !isDir(*o.output)) {
        throw UsageError("-o " + *o.output + " must be a folder for several inputs");
    }
    // The folder is only asked for here and made by runFileBatch after the refusals, so a refused
    // run leaves no empty folder behind.
    makeFolder = intoFolder && !exists(*o.output);
    for (const std::string& input : o.inputs) {
        fs::path name = fs::path(input).filename();
        // Only the last extension is replaced: a.b.las becomes a.b.q3d.
        name.replace_extension(extension);
        if (intoFolder) {
            outputs.push_back((fs::path(*o.output) / name).string());
        } else if (o.output) {
            outputs.push_back(*o.output);
        } else {
            outputs.push_back((fs::path(input).parent_path() / name).string());
        }
    }
    return outputs;
}

int runFileBatch(const Options& o, const FileJob& job) {
    bool makeFolder = false;
    std::vector<std::string> outputs = planOutputs(o, job.extension, makeFolder);
    // One refusal stops the whole run. The inputs that had nothing wrong are then listed in the
    // JSON as not started.
    if (std::vector<Refusal> refused = refusals(o, outputs, job); !refused.empty()) {
        for (const Refusal& r : refused)
            printError(fmt::format("quillet: {}: {}: {}\n", o.command, outputs[r.input], r.why));
        printNotDoneJson(o, outputs, refused, "not started: another output of the run was refused");
        return kExitFailed;
    }
    installStopHandlers();
    // Without -f an existing output is never replaced, also when it appears
    // while the run works: the library's final move refuses it in one step.
    (void)QZ_SetOutputPolicy((o.force ? QZ_OUTPUT_REPLACE : 0) | (o.noKeep ? 0 : QZ_OUTPUT_KEEP_ARCHIVE) |
                             (o.acceptMissing ? QZ_OUTPUT_ACCEPT_MISSING_BLOCKS : 0));
    if (makeFolder) {
        std::error_code ec;
        fs::create_directories(*o.output, ec);
        if (ec) {
            printError(fmt::format("quillet: {}: {}: cannot create the folder: {}\n", o.command, *o.output,
                                   ec.message()));
            // Each input gets the same reason, so the fallback text passed below is never used.
            std::vector<Refusal> all;
            for (std::size_t n = 0; n < o.inputs.size(); ++n)
                all.push_back({n, "cannot create the folder " + *o.output + ": " + ec.message()});
            printNotDoneJson(o, outputs, all, "");
            return kExitFailed;
        }
    }
    if (o.jobs > 1 && o.inputs.size() > 1) return runInChildren(o, job, outputs);

    bool anyFailed = false;
    std::size_t n = 0;
    // The signal is looked at between files; n ends as the index of the first input that was not
    // done.
    for (; n < o.inputs.size() && stopSignal() == 0; ++n) {
        bool overwriteLog = o.overwriteLog && n == 0;  // the rest append to the fresh log
        FileReport r = job.one(o.inputs[n], outputs[n], overwriteLog);
        // Leaves without advancing n, so the interrupted file counts as not done. With five inputs
        // and a stop during the third, n stays 2 and the third to fifth are listed; had the third
        // still succeeded, it would be reported and n would be 3.
        if (stopSignal() != 0 && !r.ok) break;  // the stop line tells of it
        printFileReport(o, r);
        anyFailed = anyFailed || !r.ok;
    }
    if (stopSignal() != 0) {
        // A child leaves the reports to its parent; one whose files were all
        // done (and reported) before the stop took effect ends as they did,
        // so that its parent does not report them stopped as well.
        if (o.child) return n < o.inputs.size() ? 128 + stopSignal() : anyFailed ? kExitFailed : kExitOk;
        printNotDoneJson(o, outputs, {}, stoppedText(), n);
        return reportStopped(o.command);
    }
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace quillet::tool
