// quillet verify: decodes a Q3D file through QZ_DecompressToMemory, loads its
// original through QZ_LoadLas, and checks the one against the other. Instead
// of the Q3D file it also takes a file that decompression wrote (LAS, XYZ
// binary or XYZ text, told by its content and read in double precision) with
// the resolution, and checks it against the bound of that file.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "api/exports.h"
#include "cli_text.h"
#include "command_line.h"
#include "library_run.h"
#include "point_check.h"
#include "q3d_summary.h"
#include "report.h"
#include "stop_signals.h"
#include "tool_files.h"
#include "written_files.h"

namespace quillet::tool {

namespace {

const char* const kHelp =
    "Usage: quillet verify INPUT.las FILE.q3d [--xyz] [--json]\n"
    "       quillet verify INPUT.las DECOMPRESSED -r R [--xyz] [--json]\n"
    "Decodes FILE.q3d and checks it against the cloud it was made from: every input\n"
    "point must have a decoded point within r / 2 on each axis, and every decoded\n"
    "point an input point within r / 2. Exit status 0 only when both hold.\n"
    "A file that decompression wrote (LAS, XYZ binary or XYZ text) is checked the\n"
    "same way against its own bound: r / 2 plus half its step (the LAS scale, the\n"
    "last decimal of the text) plus the rounding of coordinates held as floats.\n"
    "\n"
    "  -r, --resolution R   the resolution FILE.q3d was made with (for a written file)\n"
    "      --xyz            INPUT is an XYZ binary file, not LAS\n"
    "      --json           the figures as one JSON object\n";

void addOptions(CLI::App& app, Options& o) {
    // Only a written file needs the value of -r. For an archive, run takes the resolution from the
    // archive's own summary and does not look at this one.
    addResolutionOption(app, o);
    addFlag(app, "--xyz", o.xyz);
    addFlag(app, "--json", o.json);
    addFlag(app, "-v,--verbose", o.verbose);
}

// The order of the two matters as well as their number: run and the loaders take inputs[0] as the
// original and inputs[1] as the file to check, without testing the size again.
void checkOptions(const Options& o) {
    if (o.inputs.size() != 2) throw UsageError("verify takes INPUT and FILE.q3d (or a decompressed file)");
}

// Appends the first count points; largest: the largest stored magnitude
// (value minus offset) per axis so far.
void appendPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                  long count, PointSet& into, std::array<double, 3>& largest) {
    // A count above the length of the shortest array is cut down to it, so the loops below stay
    // inside all three arrays.
    count = std::min({count, x.getSize(), y.getSize(), z.getSize()});
    // Both callers pass an empty set, so count is its whole final size and the adding below needs
    // no regrowth.
    into.x.reserve(static_cast<std::size_t>(count));
    into.y.reserve(static_cast<std::size_t>(count));
    into.z.reserve(static_cast<std::size_t>(count));
    const DoubleArray1Doffset* axes[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        // The raw floats are read here, without the offset, because their size decides how finely
        // they can hold a position: floats near 1000 lie about 0.00006 apart, those near 500000
        // about 0.03. The maximum is not reset, so a second call on the same array widens it.
        const float* d = axes[a]->data();
        for (long i = 0; i < count; ++i)
            largest[a] = std::max(largest[a], static_cast<double>(std::fabs(d[i])));
    }
    for (long i = 0; i < count; ++i) into.add(x.getVal(i), y.getVal(i), z.getVal(i));
}

// One set of maxima serves both clouds. After loadClouds it covers the original and the decoded
// points; in verifyWritten it covers the original alone, and the written points are added there.
// It must start at zero, since appendPoints only ever raises it.
struct Clouds {
    PointSet original, decoded;
    std::array<double, 3> largest{};
};

// Loads the original through the library; its status.
int loadOriginal(const Options& o, Clouds& c) {
    DoubleArray1Doffset x, y, z;
    double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
    int status =
        QZ_LoadLas(absolute(o.inputs[0]), o.xyz ? 2 : 1, x, y, z, &minX, &minY, &minZ, &maxX, &maxY, &maxZ);
    // On failure nothing is appended, and the caller gets the status to turn into text.
    if (status == QZ_OK) appendPoints(x, y, z, x.getSize(), c.original, c.largest);
    return status;
}

// Loads both clouds through the library; the library's status and the file it
// concerns when that fails.
int loadClouds(const Options& o, Clouds& c, std::string& failedFile) {
    const std::string& input = o.inputs[0];
    const std::string& archive = o.inputs[1];
    // Lives to the end of the function, so that both library calls below fall within it.
    LibraryRun run(o.verbose, false, input);
    if (int status = loadOriginal(o, c); status != QZ_OK) {
        failedFile = input;
        return status;
    }
    // These arrays last only for this call; appendPoints copies their points into the decoded set
    // before they go.
    DoubleArray1Doffset x, y, z;
    int count = 0;
    int status = QZ_DecompressToMemory(absolute(archive), &count, &x, &y, &z);
    if (status != QZ_OK) {
        failedFile = archive;
        return status;
    }
    appendPoints(x, y, z, count, c.decoded, c.largest);
    return QZ_OK;
}

// What the second file is: the archive's point count, or the written file's
// kind and step.
struct Checked {
    // The defaults describe an archive, for which run fills in only the resolution and the point
    // count. verifyWritten sets the kind and the step instead and leaves archivePoints at -1, the
    // mark by which printCheck tells the two cases apart.
    double resolution = 0;
    std::int64_t archivePoints = -1;  // -1 for a written file
    std::string kind = "q3d";
    double step = 0;
};

// The key "archive" holds the second path for a written file too; "type" says which of the two it
// was. "ok" comes from the same passed() that decides the exit status.
Json checkJson(const Options& o, const Checked& k, const CheckResult& c) {
    return {{"command", "verify"},
            {"input", o.inputs[0]},
            {"archive", o.inputs[1]},
            {"ok", c.passed()},
            {"type", k.kind},
            {"resolution", jsonNumber(k.resolution)},
            {"step", jsonNumber(k.step)},
            {"bound", jsonNumber(c.bound)},
            {"points_in", c.pointsIn},
            {"points_out", c.pointsOut},
            {"archive_points", jsonCount(k.archivePoints)},
            {"missing", c.missing},
            {"stray", c.stray},
            {"max_dx", jsonNumber(c.maxDisplacement[0])},
            {"max_dy", jsonNumber(c.maxDisplacement[1])},
            {"max_dz", jsonNumber(c.maxDisplacement[2])},
            {"max_back", jsonNumber(c.largestBack)},
            {"rms", jsonNumber(c.rmsDisplacement)}};
}

void printCheck(const Options& o, const Checked& k, const CheckResult& c) {
    if (k.archivePoints < 0) {
        fmt::print("{} against {} ({} file, resolution {:g}, step {:g}, bound {:g})\n", o.inputs[1],
                   o.inputs[0], k.kind, k.resolution, k.step, c.bound);
    } else {
        fmt::print("{} against {} (resolution {:g}, bound r / 2 = {:g})\n", o.inputs[1], o.inputs[0],
                   k.resolution, c.bound);
    }
    fmt::print("  points in                          {}\n", groupThousands(c.pointsIn));
    // Filled only when an archive's summary and its decoding disagree: 1200 points named and 1000
    // decoded adds a note naming the 1200. The result line below rests on passed() alone.
    std::string named = k.archivePoints < 0 || c.pointsOut == k.archivePoints
                            ? ""
                            : fmt::format(" (the archive names {})", groupThousands(k.archivePoints));
    fmt::print("  points out                         {}{}\n", groupThousands(c.pointsOut), named);
    fmt::print("  input points without their centre  {}\n", groupThousands(c.missing));
    fmt::print("  output points without a source     {}\n", groupThousands(c.stray));
    fmt::print("  largest displacement               x {:.4f}  y {:.4f}  z {:.4f}\n", c.maxDisplacement[0],
               c.maxDisplacement[1], c.maxDisplacement[2]);
    fmt::print("  RMS displacement                   {:.4f}\n", c.rmsDisplacement);
    fmt::print("  result                             {}\n", c.passed() ? "PASS" : "FAIL");
}

// The names are those that the -t option takes for the same formats. The return after the switch
// is reached only by a value outside the enumerators.
const char* kindName(CloudFile kind) {
    switch (kind) {
        case CloudFile::Las:
            return "las";
        case CloudFile::XyzBinary:
            return "xyz";
        case CloudFile::XyzText:
            return "ascii";
    }
    return "las";
}

// The check of a written file: the original through the library, the file in
// double precision; the bound on each axis r / 2 + half the file's step + the
// float rounding of the coordinates (written_files.h) at the larger of the
// original's stored magnitudes and the written points' distance from the
// decoder's offsets (the floor of the original's minimum, 0 for z).
template <typename Fail, typename Report>
int verifyWritten(const Options& o, Fail&& fail, Report&& report) {
    const std::string& input = o.inputs[0];
    const std::string& written = o.inputs[1];
    if (!o.resolutionGiven)
        return fail(written, "a decompressed file is checked with -r R, the resolution of its archive");
    WrittenCloud w;
    std::string why;
    bool read = false;
    {
        // What the reader finds odd in the file is said after its name.
        LibraryRun run(o.verbose, false, written);
        read = readWrittenCloud(written, w, why);
    }
    if (!read) return fail(written, why);
    Clouds clouds;
    {
        LibraryRun run(o.verbose, false, input);
        if (int status = loadOriginal(o, clouds); status != QZ_OK)
            return fail(input, libraryText(status), status);
    }
    Checked k;
    k.resolution = o.resolution;
    k.kind = kindName(w.kind);
    if (w.kind == CloudFile::Las) k.step = std::max({w.lasScale[0], w.lasScale[1], w.lasScale[2]});
    if (w.kind == CloudFile::XyzText) k.step = std::pow(10.0, -w.asciiDecimals);
    const PointSet& original = clouds.original;
    std::array<double, 3> offsets{0, 0, 0};
    if (original.size() > 0) {
        offsets[0] = std::floor(*std::min_element(original.x.begin(), original.x.end()));
        offsets[1] = std::floor(*std::min_element(original.y.begin(), original.y.end()));
    }
    const std::vector<double>* axes[3] = {&w.points.x, &w.points.y, &w.points.z};
    std::array<double, 3> tolerance{};
    double rounding = 0;
    for (std::size_t a = 0; a < 3; ++a) {
        double m = clouds.largest[a];
        for (double v : *axes[a]) m = std::max(m, std::fabs(v - offsets[a]));
        tolerance[a] = floatRoundingAt(m, offsets[a]);
        rounding = std::max(rounding, tolerance[a]);
    }
    CheckResult c;
    if (!checkWithin(original, w.points, o.resolution / 2.0 + k.step / 2.0, tolerance, c, why))
        return fail(written, why);
    // The figure stated: the bound with the largest rounding, rounded up.
    c.bound = statedBound(o.resolution, k.step, rounding);
    return report(k, c);
}

int run(const Options& o) {
    const std::string& input = o.inputs[0];
    const std::string& archive = o.inputs[1];
    auto fail = [&](const std::string& file, const std::string& why,
                    std::optional<int> status = std::nullopt) {
        printFailure("verify", file, why, status);
        if (o.json) {
            printJson({{"command", "verify"},
                       {"input", input},
                       {"archive", archive},
                       {"ok", false},
                       {"status", status ? Json(*status) : Json(nullptr)},
                       {"error", file + ": " + why}});
        }
        return kExitFailed;
    };
    if (!isFile(input)) return fail(input, missingReason(input));
    if (!isFile(archive)) return fail(archive, missingReason(archive));
    auto report = [&](const Checked& k, const CheckResult& c) {
        if (o.json) {
            printJson(checkJson(o, k, c));
        } else {
            printCheck(o, k, c);
        }
        std::fflush(stdout);
        return c.passed() ? kExitOk : kExitFailed;
    };
    std::string why;
    if (!looksLikeArchive(archive)) return verifyWritten(o, fail, report);
    Q3dSummary summary;
    if (!readQ3dSummary(archive, summary, why)) return fail(archive, why);

    Clouds clouds;
    std::string failedFile;
    // The decoding works in a folder of its own, which a signal must not
    // leave behind: the library is asked to stop and removes it. The check
    // after it has nothing to remove, so a signal then ends it at once.
    installStopHandlers();
    const int status = loadClouds(o, clouds, failedFile);
    restoreStopDefaults();
    if (stopSignal() != 0) return reportStopped("verify");
    if (status != QZ_OK) return fail(failedFile, libraryText(status), status);

    const std::array<double, 3> tolerance{floatTolerance(clouds.largest[0]),
                                          floatTolerance(clouds.largest[1]),
                                          floatTolerance(clouds.largest[2])};
    CheckResult c;
    if (!checkQuantisation(clouds.original, clouds.decoded, summary.resolution(), tolerance, c, why))
        return fail(archive, why);
    Checked k;
    k.resolution = summary.resolution();
    k.archivePoints = summary.points;
    return report(k, c);
}

}  // namespace

const Command& verifyCommand() {
    static const Command command{"verify", kHelp, addOptions, checkOptions, run};
    return command;
}

}  // namespace quillet::tool
