// quillet decompress: Q3D files to LAS, LAZ, XYZ binary or XYZ text through
// QZ_Decompress. The report gives the points the archive holds, the points of
// the written file, counted from that file, and the error bound of that file
// (r / 2, half its step, the float rounding: written_files.h).
#include <fmt/format.h>
#include <minizip/unzip.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "api/exports.h"
#include "archive/zipper.h"
#include "cli_text.h"
#include "command_line.h"
#include "file_batch.h"
#include "library_run.h"
#include "q3d_summary.h"
#include "quillet/quillet.h"
#include "tool_files.h"
#include "written_files.h"

namespace quillet::tool {

namespace {

const char* const kHelp =
    "Usage: quillet decompress INPUT.q3d... [-o OUT] [-t las|laz|xyz|ascii] [--log FILE [--overwrite-log]]\n"
    "                          [-j N] [-f] [--accept-missing] [-q|-v] [--json]\n"
    "Decompresses each Q3D file to a point cloud. A LAS or LAZ output takes back\n"
    "the coordinate system and header fields the archive keeps (LAS 1.4 when the\n"
    "coordinate system is WKT); XYZ outputs, and outputs with --log, go without them.\n"
    "\n"
    "  -o, --output OUT     the output file (one input) or folder (several inputs, or\n"
    "                       a name ending in /; created if missing); default: beside\n"
    "                       the input, as .las, .laz, .xyz or .xyz.txt\n"
    "  -t, --type TYPE      las (LAS 1.2; with the point attributes an archive keeps,\n"
    "                       the input's point format and version), laz (the LAS\n"
    "                       output compressed; attributes of point formats 0 to 3,\n"
    "                       and of 6 to 8 when all points are of one scanner\n"
    "                       channel),\n"
    "                       xyz (XYZ binary) or ascii (XYZ text); default: the\n"
    "                       type the one output file's name ends in (.laz, .xyz,\n"
    "                       .txt), else las. LAS, LAZ and\n"
    "                       text keep steps of 0.01 for r >= 0.1, else of the\n"
    "                       largest power of ten at most r / 10\n"
    "      --log FILE       append a result row per file to the run log FILE\n"
    "      --overwrite-log  start the run log afresh with its heading\n"
    "  -j, --jobs N         decompress N files at once (0: one per core)\n"
    "  -f, --force          replace existing outputs\n"
    "      --accept-missing decompress an archive whose grid names block files it\n"
    "                       does not hold, giving the points of the others (by\n"
    "                       default such an archive fails)\n"
    "  -q, --quiet          print only errors, and the readers' warnings\n"
    "  -v, --verbose        show the library's messages\n"
    "      --json           one JSON object per file instead of the summary line\n";

void addOptions(CLI::App& app, Options& o) {
    addBatchOptions(app, o);
    addTypeOption(app, o);
    addFlag(app, "--accept-missing", o.acceptMissing);
}

struct OutputType {
    const char* name;  // as -t takes it
    const char* extension;
    int library;  // QZ_Decompress's output type
    CloudFile file;
};

constexpr OutputType kOutputTypes[] = {
    {"las", ".las", 1, CloudFile::Las},
    {"xyz", ".xyz", 2, CloudFile::XyzBinary},
    {"ascii", ".xyz.txt", 3, CloudFile::XyzText},
    {"laz", ".laz", 4, CloudFile::Las},
};

const OutputType& outputType(const std::string& name) {
    for (const OutputType& t : kOutputTypes)
        if (name == t.name) return t;
    return kOutputTypes[0];
}

FileReport decompressOne(const Options& o, const std::string& input, const std::string& output,
                         bool overwriteLog) {
    FileReport r = startReport(input, output);
    if (!r.error.empty()) return r;
    Q3dSummary summary;
    std::string why;
    // A device or a pipe cannot be read back: it holds what the archive gives.
    // (Opening a pipe to read would wait for a writer that never comes.)
    const bool device = isDeviceOrPipe(output);
    // The blocks of a dense archive are counted by decoding them, which the
    // library does again: a file written is counted from its header instead.
    if (!readQ3dSummary(input, summary, why, device)) {
        // Refused before the library runs: an earlier output stays as it is.
        // A file that is no Q3D archive at all says so once.
        r.error = why.rfind("not a Q3D file", 0) == 0 ? why : "the archive is not a sound Q3D file: " + why;
        return r;
    }
    if (summary.missingBlocks > 0 && !o.acceptMissing) {
        // The library refuses it as well, but only once it reaches such a
        // block; here it is refused before any work, with the count.
        r.error = fmt::format(
            "the archive is not a sound Q3D file: {} of its {} block files are missing (their points would "
            "be lost; --accept-missing decompresses the others)",
            summary.missingBlocks, summary.blocks);
        return r;
    }
    if (summary.missingBlocks > 0 && !o.quiet)
        printError(fmt::format("quillet: warning: {}: {} of its {} block files are missing: the output lacks "
                               "their points\n",
                               input, summary.missingBlocks, summary.blocks));
    r.pointsIn = summary.points;
    r.resolution = summary.resolution();
    const OutputType& type = outputType(o.outputType);
    int status;
    std::vector<std::string> problems;
    bool attributesLeftOut = false;
    {
        LibraryRun run(o.verbose, showsBar(o.quiet, o.child), input);
        if ((type.library == 1 || type.library == 4) && o.logPath.empty()) {
            // The C interface writes the point attributes an archive holds.
            quillet_options options;
            quillet_options_init(&options);
            options.output_type = type.library == 4 ? QUILLET_OUTPUT_LAZ : QUILLET_OUTPUT_LAS;
            run.route(options);
            status = quillet_decompress_file(absolute(input).c_str(), absolute(output).c_str(), &options);
            if (status > QUILLET_ERR_OPEN_LAS) status = QZ_ERR_UNKNOWN;  // cancelled: "Cancelled" was said
        } else {
            status = QZ_Decompress(absolute(input), absolute(output), o.logPath, overwriteLog ? 1 : 0,
                                   type.library);
        }
        r.seconds = run.seconds();
        problems = run.problems();
        attributesLeftOut = run.attributesLeftOut();
    }
    if (!takeLibraryResult(r, status, problems)) return r;
    if (!o.quiet) {
        std::set<std::string> kinds(summary.extraKinds.begin(), summary.extraKinds.end());
        const bool crs = kinds.erase("crs") > 0;
        // A LAS output carries them; a LAZ output without --log does too,
        // for the records its writer codes (formats 0 to 3, and 6 to 8 of one
        // scanner channel).
        const bool lasLike = type.library == 1 || type.library == 4;
        if (!kinds.empty() && (!lasLike || !o.logPath.empty()))
            printError(fmt::format(
                "quillet: {}: the point attributes of the archive are not written: only a LAS or LAZ "
                "output without --log carries them\n",
                input));
        else if (!kinds.empty() && attributesLeftOut)
            printError(fmt::format(
                "quillet: {}: the point attributes of the archive are not written: a LAZ output carries "
                "those of point formats 0 to 3, and of 6 to 8 when all points are of one scanner channel, "
                "only (a LAS output carries them)\n",
                input));
        if (crs && type.library == 4 && !o.logPath.empty())
            printError(fmt::format(
                "quillet: {}: the coordinate system of the archive is not written: only a LAS output, "
                "or a LAZ output without --log, carries it\n",
                input));
    }
    r.pointsOut = device ? summary.points : cloudPoints(output, type.file);
    if (!summary.counted) r.pointsIn = r.pointsOut;
    r.errorBound = outputBound(summary.grid, type.file,
                               type.file == CloudFile::Las && !device ? lasHeaderScale(output) : 0.0);
    r.ok = true;
    return r;
}

// Without -t, the type that the name of the one output file asks for (.laz,
// .xyz, .txt, .las, in any case); else the default.
std::string typeOfOutputName(const Options& o) {
    if (o.outputTypeGiven || !o.output || o.inputs.size() != 1 || o.output->empty() ||
        o.output->back() == '/' || isDir(*o.output))
        return o.outputType;
    std::string name = *o.output;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto endsWith = [&name](const char* end) {
        const std::size_t n = std::strlen(end);
        return name.size() > n && name.compare(name.size() - n, n, end) == 0;
    };
    if (endsWith(".laz")) return "laz";
    if (endsWith(".xyz")) return "xyz";
    if (endsWith(".txt")) return "ascii";
    return o.outputType;
}

int run(const Options& given) {
    Options o = given;
    o.outputType = typeOfOutputName(given);
    FileJob job;
    job.extension = outputType(o.outputType).extension;
    job.childOptions = {"-t", o.outputType};
    job.one = [&o](const std::string& input, const std::string& output, bool overwriteLog) {
        return decompressOne(o, input, output, overwriteLog);
    };
    // decompress tile.las: the file is no archive, which says more than that
    // its output would be itself.
    job.notAnInput = [](const std::string& input) -> std::string {
        if (!isFile(input)) return {};
        std::ifstream in(input, std::ios::binary);
        unsigned char head[4] = {0};
        in.read(reinterpret_cast<char*>(head), sizeof head);
        return archive::isZipStart(head, static_cast<std::size_t>(in.gcount()))
                   ? std::string()
                   : "not a Q3D file: " + archive::zipOpenProblem(input);
    };
    return runFileBatch(o, job);
}

}  // namespace

const Command& decompressCommand() {
    static const Command command{"decompress", kHelp, addOptions, nullptr, run};
    return command;
}

}  // namespace quillet::tool
