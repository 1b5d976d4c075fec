// quillet synth: the synthetic sample tile, written by the tool's own code.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "cli_text.h"
#include "command_line.h"
#include "library_run.h"
#include "report.h"
#include "stop_signals.h"
#include "synth_las.h"
#include "tool_files.h"

namespace quillet::tool {

namespace {

// Writes one synthetic LAS file and reports its size and the time taken. run first refuses a path
// that is in the way, then copies the parsed options into SynthOptions and leaves the writing to
// writeSyntheticLas, which can be stopped by a signal. The result is printed as text or JSON
// unless -q is given.
const char* const kHelp =
    "Usage: quillet synth OUTPUT.las [-n POINTS] [--seed S] [--edge M] [-f] [-q] [--json]\n"
    "Writes a deterministic synthetic airborne LiDAR tile of one square kilometre:\n"
    "rolling terrain, flat-roofed buildings, trees with several returns per pulse\n"
    "and a flat lake (LAS 1.2, point format 1, scale 0.01).\n"
    "\n"
    "  -n, --points POINTS  number of points (default 2000000)\n"
    "      --seed S         seed of the scene (default 1)\n"
    "      --edge M         the tile's edge in metres, 10 to 100000 (default 1000);\n"
    "                       a larger tile repeats the kilometre's scene\n"
    "  -f, --force          replace an existing file\n"
    "  -q, --quiet          print only errors\n"
    "      --json           the figures as one JSON object\n";

// The flags are declared one by one instead of through addBatchOptions, so that batch options such
// as --jobs or --log are refused as unknown.
void addOptions(CLI::App& app, Options& o) {
    addPointsOption(app, o);
    addSeedOption(app, o);
    addEdgeOption(app, o);
    addFlag(app, "-f,--force", o.force);
    addFlag(app, "-q,--quiet", o.quiet);
    addFlag(app, "--json", o.json);
}

// parseCommandLine has already refused an empty list, so this catches a second path; run relies on
// it when it reads only inputs[0].
void checkOptions(const Options& o) {
    if (o.inputs.size() != 1) throw UsageError("synth takes one OUTPUT.las");
}

int run(const Options& o) {
    const std::string& path = o.inputs[0];
    // Tested before the -f check, so that force never applies to a folder.
    if (isDir(path)) {
        printFailure("synth", path, "refused: a folder is in the way");
        return kExitFailed;
    }
    if (exists(path) && !o.force) {
        printFailure("synth", path, "refused: exists already (use -f to replace it)");
        return kExitFailed;
    }
    auto start = std::chrono::steady_clock::now();
    std::string why;
    SynthOptions so;
    so.points = o.points;
    so.seed = o.seed;
    so.edge = o.edge;
    // A signal stops the writing between chunks; the partial file goes.
    installStopHandlers();
    so.stopped = [] { return stopSignal() != 0; };
    // A stop also makes the writer return false, so the signal is looked at first; otherwise it
    // would be reported as a write error. A signal that comes too late to stop the writing leaves
    // the run a success.
    if (!writeSyntheticLas(path, so, why)) {
        if (stopSignal() != 0) return reportStopped("synth");
        printFailure("synth", path, why);
        return kExitFailed;
    }
    double seconds = secondsSince(start);
    // Comes before the JSON branch, so -q together with --json prints nothing.
    if (o.quiet) return kExitOk;
    if (o.json) {
        printJson({{"command", "synth"},
                   {"output", path},
                   {"ok", true},
                   {"points", o.points},
                   {"seed", o.seed},
                   {"edge_m", o.edge},
                   {"output_bytes", fileSize(path)},
                   {"seconds", jsonSeconds(seconds)}});
    } else {
        fmt::print("{}: {} points (seed {}), {} bytes, {:.2f} s\n", path, groupThousands(o.points), o.seed,
                   groupThousands(fileSize(path)), seconds);
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

const Command& synthCommand() {
    static const Command command{"synth", kHelp, addOptions, checkOptions, run};
    return command;
}

}  // namespace quillet::tool
