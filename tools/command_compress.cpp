// quillet compress: LAS or XYZ binary files to Q3D through QZ_CompressWith,
// keeping the coordinate system and making reproducible archives. The
// report gives the points the input announces and, read back from the
// written archive, the points that decompression gives and the resolution.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <optional>

#include "api/exports.h"
#include "cli_text.h"
#include "command_line.h"
#include "file_batch.h"
#include "format/point_attributes.h"
#include "io/attribute_reader.h"
#include "io/degrees_check.h"
#include "io/point_cloud.h"
#include "library_run.h"
#include "q3d_summary.h"
#include "quillet/quillet.h"
#include "tool_files.h"

namespace quillet::tool {

namespace {

// The defaults named here are set elsewhere (1.0 is Options::resolution), so a change there must
// be repeated in this text.
const char* const kHelp =
    "Usage: quillet compress INPUT... [-o OUT] [-r RES] [--xyz] [--log FILE [--overwrite-log]]\n"
    "                        [-j N] [-f] [--no-keep] [--accept-truncated] [--keep LIST]\n"
    "                        [--coding C]\n"
    "                        [-q|-v] [--json]\n"
    "Compresses each input to a Q3D file. Every point moves to the centre of its\n"
    "sub-cell of edge RES, so by at most RES / 2 along each axis. A LAS input's\n"
    "coordinate system and header fields are kept and come back in a LAS output.\n"
    "The same input and options give the same archive, byte for byte (entries\n"
    "dated SOURCE_DATE_EPOCH when set, else the input's time).\n"
    "\n"
    "  -o, --output OUT     the output file (one input) or folder (several inputs, or\n"
    "                       a name ending in /; created if missing); default: beside\n"
    "                       the input, as .q3d\n"
    "  -r, --resolution RES sub-cell edge in the units of the coordinates (default 1.0)\n"
    "      --xyz            the inputs are XYZ binary files, not LAS\n"
    "      --log FILE       append a result row per file to the run log FILE\n"
    "      --overwrite-log  start the run log afresh with its heading\n"
    "  -j, --jobs N         compress N files at once (0: one per core)\n"
    "  -f, --force          replace existing outputs\n"
    "      --no-keep        remove a finished archive that cannot be written to its\n"
    "                       output (by default it is kept, and its place is named)\n"
    "      --accept-truncated\n"
    "                       compress a LAS (or XYZ binary) file that holds fewer\n"
    "                       points than its header (or leading count) announces\n"
    "                       (by default such a file fails)\n"
    "      --keep LIST      also keep these point attributes of a LAS input, comma-\n"
    "                       separated: class, intensity, returns, time, rgb, nir,\n"
    "                       angle, source, user, extra, or all. A sub-cell of several\n"
    "                       points takes their most frequent class, their mean\n"
    "                       intensity and colour, and the rest from the point\n"
    "                       nearest its centre; decompression to LAS writes them in\n"
    "                       the input's point format. Not with --log. Without it,\n"
    "                       a note names what the input holds that is not kept\n"
    "      --coding C       the block coding: default, or dense (smaller archives that\n"
    "                       decompress to the same points; readers of the default\n"
    "                       coding alone refuse them); dense writes no run log\n"
    "  -q, --quiet          print only errors, and the readers' warnings\n"
    "  -v, --verbose        show the library's messages\n"
    "      --json           one JSON object per file instead of the summary line\n";

void addOptions(CLI::App& app, Options& o) {
    addBatchOptions(app, o);
    addResolutionOption(app, o);
    addFlag(app, "--xyz", o.xyz);
    addFlag(app, "--no-keep", o.noKeep);
    addFlag(app, "--accept-truncated", o.acceptTruncated);
    addKeepOption(app, o);
    // The check runs as each --coding is read, so a wrong value is refused even when a later one
    // would replace it. Both values assign the flag, so "dense" followed by "default" ends with
    // the default coding.
    app.add_option_function<std::string>(
           "--coding",
           [&o](const std::string& v) {
               if (v != "default" && v != "dense")
                   throw UsageError("the coding must be default or dense, not '" + v + "'");
               o.denseCoding = v == "dense";
           })
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The attribute kinds whose field holds a value other than zero in some
// point of the LAS file (0 when it cannot be read); the reader's warnings
// are not shown here, the compression shows them.
unsigned heldAttributes(const std::string& path) {
    // Sends out what is still buffered before descriptor 2 changes, or it would end in /dev/null.
    // The switch holds for the whole process: anything written to standard error during the read
    // is dropped, not just the reader's warnings.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    // Switches only when the old descriptor was saved, since there would be no way back without
    // it. If either call failed, the warnings are simply shown.
    if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    const core::Result<io::LasAttributes> read = io::readLasAttributes(path, 0, LONG_MAX);
    // Flushed while descriptor 2 still leads to /dev/null, so that buffered warnings do not appear
    // after it is restored.
    std::fflush(stderr);
    if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    if (null >= 0) ::close(null);
    return read ? read->held : 0;
}

// Bit k stands for kind k, and titles come in the order of the kinds: bits 5 (binary 101) gives
// the titles of kinds 0 and 2 with ", " between them. No bits give the empty text.
std::string attributeTitles(unsigned bits) {
    std::string text;
    for (int k = 0; k < format::kAttributeKinds; ++k) {
        if ((bits & (1u << k)) != 0)
            text += (text.empty() ? "" : ", ") + std::string(format::attributeTitle(k));
    }
    return text;
}

// Only the clash of --coding dense with --log is caught here; that of --keep with --log is caught
// in run.
void checkOptions(const Options& o) {
    if (o.denseCoding && !o.logPath.empty())
        throw UsageError(
            "--log writes the rows of the default coding only; leave it out with --coding dense");
}

// Takes one file through checks, the library and a read-back. Each step that fails returns the
// report early, and r.ok is set only after the archive was read back or when the output is a
// device or pipe.
FileReport compressOne(const Options& o, const std::string& input, const std::string& output,
                       bool overwriteLog) {
    FileReport r = startReport(input, output);
    if (!r.error.empty()) return r;
    if (!o.acceptTruncated) {
        // A cut-off file would pass for the whole cloud: a LAS file's header,
        // or an XYZ binary file's leading count, says how many points it holds.
        std::int64_t held = -1, announced = -1;
        if (o.xyz) {
            // When the counts cannot be had, both stay -1 and the comparison below is skipped,
            // which leaves the file to the library.
            if (const std::optional<io::XyzPointCounts> xyz = io::xyzPointCounts(input)) {
                announced = xyz->announced;
                held = xyz->held;
            }
        } else {
            const LasPoints las = lasPoints(input);
            held = las.held;
            announced = las.announced;
        }
        // A negative held means unknown and passes. With 1,000 points announced, 900 held fails,
        // and so does 0, while 1,000 or more goes on.
        if (held >= 0 && held < announced) {
            r.error = fmt::format(
                "holds {} of {} points its {} announces (--accept-truncated compresses them)",
                groupThousands(held), groupThousands(announced), o.xyz ? "leading count" : "header");
            return r;
        }
    }
    // Only a hint: an extent that cannot be read is passed over and the compression still runs.
    if (!o.xyz && !o.quiet) {
        if (const auto extent = io::readLasExtent(input)) {
            const std::string warning = io::degreesWarning(*extent, o.resolution);
            if (!warning.empty()) printError(fmt::format("quillet: warning: {}: {}\n", input, warning));
        }
    }
    // --keep has no effect on XYZ inputs, and a list that does not parse counts as 0 too. With 0
    // and the default coding, the file takes the QZ_CompressWith branch below.
    const unsigned keep = o.xyz ? 0u : format::parseKeepList(o.keep).value_or(0u);
    int status;
    std::vector<std::string> problems;
    {
        // The run lives only in this block, so its time and problems are copied out before the
        // block ends.
        LibraryRun run(o.verbose, showsBar(o.quiet, o.child), input);
        if (keep != 0 || o.denseCoding) {
            // Attributes and the dense coding go through the C interface (it
            // keeps the coordinate system and makes a reproducible archive
            // by default, too).
            quillet_options options;
            // Must come before the assignments, which it would otherwise overwrite; it also fills
            // the fields not set here.
            quillet_options_init(&options);
            options.resolution = o.resolution;
            options.input_type = o.xyz ? QUILLET_INPUT_XYZ_BINARY : QUILLET_INPUT_LAS;
            options.keep = keep;
            options.coding = o.denseCoding ? QUILLET_CODING_DENSE : QUILLET_CODING_DEFAULT;
            run.route(options);
            // The temporary strings from absolute() last until the call returns, so the pointers
            // are valid throughout it.
            status = quillet_compress_file(absolute(input).c_str(), absolute(output).c_str(), &options);
            if (status > QUILLET_ERR_OPEN_LAS) status = QZ_ERR_UNKNOWN;  // cancelled: "Cancelled" was said
        } else {
            // The branch that takes the log path; run and checkOptions refuse --log with --keep or
            // dense coding, so no log is lost in the other one. overwriteLog is the argument for
            // this file, not o.overwriteLog, which would start the log afresh at every file.
            status = QZ_CompressWith(absolute(input), absolute(output), o.resolution, o.logPath,
                                     overwriteLog ? 1 : 0, o.xyz ? 2 : 1, QZ_KEEP_CRS | QZ_KEEP_REPRODUCIBLE);
        }
        r.seconds = run.seconds();
        problems = run.problems();
    }
    // Set before the status is looked at, so the report of a failed file has this count as well.
    r.pointsIn = pointsRead(input, o.xyz);
    if (!takeLibraryResult(r, status, problems)) return r;
    if (isDeviceOrPipe(output)) {
        // Written into a device or a pipe: there is nothing to read back.
        r.ok = true;
        return r;
    }
    Q3dSummary summary;
    std::string why;
    // An archive that cannot be read back makes the file fail, even though the library reported
    // success.
    if (!readQ3dSummary(output, summary, why)) {
        r.error = "the output cannot be read back: " + why;
        return r;
    }
    r.pointsOut = summary.points;
    r.resolution = summary.resolution();
    r.ok = true;
    // Once per written archive: what the input holds that it does not.
    if (!o.xyz && !o.quiet) {
        // Leaves the kinds that are held but were not asked for: held 0110 with keep 0010 gives
        // 0100. This reads the input once more, so it is done only after success and not under
        // --quiet. An unreadable input gives 0 and thus no note.
        const unsigned dropped = heldAttributes(input) & ~keep;
        if (dropped != 0)
            printError(
                fmt::format("quillet: {}: not kept: {}; use --keep\n", input, attributeTitles(dropped)));
    }
    return r;
}

int run(const Options& o) {
    FileJob job;
    job.extension = ".q3d";
    // 17 significant digits bring a double back exactly, so a child works with the very same
    // resolution: 0.1 is passed as 0.10000000000000001.
    job.childOptions = {"-r", fmt::format("{:.17g}", o.resolution)};
    if (o.xyz) job.childOptions.push_back("--xyz");
    if (!o.keep.empty()) {
        // Thrown before runFileBatch is called, so no file has been touched yet.
        if (!o.logPath.empty()) throw UsageError("--keep does not go with --log");
        job.childOptions.push_back("--keep");
        job.childOptions.push_back(o.keep);
    }
    // Only dense is passed on, as a child without --coding uses the default coding.
    if (o.denseCoding) {
        job.childOptions.push_back("--coding");
        job.childOptions.push_back("dense");
    }
    // Captures o by reference, so the options must outlive the job; they belong to the caller of
    // run, and job ends with this function.
    job.one = [&o](const std::string& input, const std::string& output, bool overwriteLog) {
        return compressOne(o, input, output, overwriteLog);
    };
    return runFileBatch(o, job);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The
// values are matched to the fields of Command by position, so their order must follow its
// declaration.
const Command& compressCommand() {
    static const Command command{"compress", kHelp, addOptions, checkOptions, run};
    return command;
}

}  // namespace quillet::tool
