// quillet: the command-line face of libquillet2. Compresses and decompresses
// through the library's exports only, one file at a time per process (the
// library serves one call at a time), several at once in child processes;
// tells what a Q3D file holds, checks a decompression against its original,
// and writes the synthetic sample tile.
//
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage
// error, 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped compress,
// decompress, synth or the decoding of verify (which then remove their working files and partial outputs).
// Summaries go to standard output (one line or one JSON object per file), errors and the library's messages
// to standard error.
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "command_line.h"

#ifndef QUILLET_VERSION
#define QUILLET_VERSION "2"
#endif

using namespace quillet::tool;

namespace {

const char* const kToolHelp =
    "Usage: quillet COMMAND [OPTIONS] FILE...\n"
    "Lossy compression of airborne LiDAR point clouds into Q3D files.\n"
    "\n"
    "Commands:\n"
    "  compress    LAS or LAZ (or XYZ binary) files to Q3D\n"
    "  decompress  Q3D files to LAS, LAZ, XYZ binary or XYZ text\n"
    "  info        what a Q3D file holds, without writing points\n"
    "  verify      check a Q3D file against the cloud it was made from\n"
    "  synth       write a synthetic airborne LiDAR tile (LAS 1.2)\n"
    "\n"
    "quillet COMMAND --help shows the options of a command; quillet --version the version.\n";

const Command* findCommand(const std::string& name) {
    for (const Command* c :
         {&compressCommand(), &decompressCommand(), &infoCommand(), &verifyCommand(), &synthCommand()}) {
        if (name == c->name) return c;
    }
    return nullptr;
}

// Writes text to standard error without throwing: fmt::print throws when
// the stream cannot be written (a full disk, a file-size limit), and an
// error path must not end the process with an exception of its own.
void sayError(const std::string& text) { (void)std::fputs(text.c_str(), stderr); }

int usage(const std::string& command, const std::string& message) {
    sayError(fmt::format("quillet: {}\n", message));
    if (command.empty()) {
        sayError("Try 'quillet --help'.\n");
    } else {
        sayError(fmt::format("Try 'quillet {} --help'.\n", command));
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (ulimit -f) fails the write that passes it (EFBIG)
    // instead of ending the process, so the run removes its working files and
    // partial outputs and says why, as on a full disk.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kToolHelp, stderr);
        return kExitUsage;
    }
    const std::string& word = args[0];
    if (word == "-h" || word == "--help" || word == "help") {
        std::fputs(kToolHelp, stdout);
        return kExitOk;
    }
    if (word == "--version" || word == "-V") {
        fmt::print("quillet {}\n", QUILLET_VERSION);
        return kExitOk;
    }
    const Command* command = findCommand(word);
    if (command == nullptr) return usage("", "unknown command '" + word + "'");
    try {
        std::optional<Options> options = parseCommandLine(*command, {args.begin() + 1, args.end()});
        if (!options) {
            std::fputs(command->help, stdout);
            return kExitOk;
        }
        const int status = command->run(*options);
        // A summary that could not be written is a failed run, too.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            sayError(fmt::format("quillet: {}: cannot write the standard output: {}\n", command->name,
                                 std::strerror(errno)));
            return status == kExitOk ? kExitFailed : status;
        }
        return status;
    } catch (const UsageError& e) {
        return usage(command->name, e.what());
    } catch (const std::bad_alloc&) {
        sayError("quillet: " + std::string(command->name) +
                 ": not enough memory for this run; free some memory, run fewer files at once (-j 1), or "
                 "raise the process's memory limit\n");
        return kExitFailed;
    } catch (const std::exception& e) {
        sayError("quillet: " + std::string(command->name) + ": " + e.what() + "\n");
        return kExitFailed;
    }
}
