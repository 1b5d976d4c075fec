// quillet verify: decodes a Q3D file through QZ_DecompressToMemory, loads its
// original through QZ_LoadLas, and checks the one against the other.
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
#include "tool_files.h"

namespace quillet::tool {

namespace {

const char* const kHelp =
    "Usage: quillet verify INPUT.las FILE.q3d [--xyz] [--json]\n"
    "Decodes FILE.q3d and checks it against the cloud it was made from: every input\n"
    "point must have a decoded point within r / 2 on each axis, and every decoded\n"
    "point an input point within r / 2. Exit status 0 only when both hold.\n"
    "\n"
    "      --xyz            INPUT is an XYZ binary file, not LAS\n"
    "      --json           the figures as one JSON object\n";

void addOptions(CLI::App& app, Options& o) {
    addFlag(app, "--xyz", o.xyz);
    addFlag(app, "--json", o.json);
    addFlag(app, "-v,--verbose", o.verbose);
}

void checkOptions(const Options& o) {
    if (o.inputs.size() != 2) throw UsageError("verify takes INPUT and FILE.q3d");
}

// Appends the first count points; largest: the largest stored magnitude
// (value minus offset) per axis so far.
void appendPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                  long count, PointSet& into, std::array<double, 3>& largest) {
    count = std::min({count, x.getSize(), y.getSize(), z.getSize()});
    into.x.reserve(static_cast<std::size_t>(count));
    into.y.reserve(static_cast<std::size_t>(count));
    into.z.reserve(static_cast<std::size_t>(count));
    const DoubleArray1Doffset* axes[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        const float* d = axes[a]->data();
        for (long i = 0; i < count; ++i)
            largest[a] = std::max(largest[a], static_cast<double>(std::fabs(d[i])));
    }
    for (long i = 0; i < count; ++i) into.add(x.getVal(i), y.getVal(i), z.getVal(i));
}

struct Clouds {
    PointSet original, decoded;
    std::array<double, 3> largest{};
};

// Loads both clouds through the library; the library's status and the file it
// concerns when that fails.
int loadClouds(const Options& o, Clouds& c, std::string& failedFile) {
    const std::string& input = o.inputs[0];
    const std::string& archive = o.inputs[1];
    LibraryRun run(o.verbose, false, input);
    {
        DoubleArray1Doffset x, y, z;
        double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
        int status =
            QZ_LoadLas(absolute(input), o.xyz ? 2 : 1, x, y, z, &minX, &minY, &minZ, &maxX, &maxY, &maxZ);
        if (status != QZ_OK) {
            failedFile = input;
            return status;
        }
        appendPoints(x, y, z, x.getSize(), c.original, c.largest);
    }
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

Json checkJson(const Options& o, const Q3dSummary& summary, const CheckResult& c) {
    return {{"command", "verify"},
            {"input", o.inputs[0]},
            {"archive", o.inputs[1]},
            {"ok", c.passed()},
            {"resolution", jsonNumber(summary.resolution())},
            {"bound", jsonNumber(c.bound)},
            {"points_in", c.pointsIn},
            {"points_out", c.pointsOut},
            {"archive_points", summary.points},
            {"missing", c.missing},
            {"stray", c.stray},
            {"max_dx", jsonNumber(c.maxDisplacement[0])},
            {"max_dy", jsonNumber(c.maxDisplacement[1])},
            {"max_dz", jsonNumber(c.maxDisplacement[2])},
            {"rms", jsonNumber(c.rmsDisplacement)}};
}

void printCheck(const Options& o, const Q3dSummary& summary, const CheckResult& c) {
    fmt::print("{} against {} (resolution {:g}, bound r / 2 = {:g})\n", o.inputs[1], o.inputs[0],
               summary.resolution(), c.bound);
    fmt::print("  points in                          {}\n", groupThousands(c.pointsIn));
    std::string named = c.pointsOut == summary.points
                            ? ""
                            : fmt::format(" (the archive names {})", groupThousands(summary.points));
    fmt::print("  points out                         {}{}\n", groupThousands(c.pointsOut), named);
    fmt::print("  input points without their centre  {}\n", groupThousands(c.missing));
    fmt::print("  output points without a source     {}\n", groupThousands(c.stray));
    fmt::print("  largest displacement               x {:.4f}  y {:.4f}  z {:.4f}\n", c.maxDisplacement[0],
               c.maxDisplacement[1], c.maxDisplacement[2]);
    fmt::print("  RMS displacement                   {:.4f}\n", c.rmsDisplacement);
    fmt::print("  result                             {}\n", c.passed() ? "PASS" : "FAIL");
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
    Q3dSummary summary;
    std::string why;
    if (!readQ3dSummary(archive, summary, why)) return fail(archive, why);

    Clouds clouds;
    std::string failedFile;
    if (int status = loadClouds(o, clouds, failedFile); status != QZ_OK)
        return fail(failedFile, libraryText(status), status);

    const std::array<double, 3> tolerance{floatTolerance(clouds.largest[0]),
                                          floatTolerance(clouds.largest[1]),
                                          floatTolerance(clouds.largest[2])};
    CheckResult c;
    if (!checkQuantisation(clouds.original, clouds.decoded, summary.resolution(), tolerance, c, why))
        return fail(archive, why);
    if (o.json) {
        printJson(checkJson(o, summary, c));
    } else {
        printCheck(o, summary, c);
    }
    std::fflush(stdout);
    return c.passed() ? kExitOk : kExitFailed;
}

}  // namespace

const Command& verifyCommand() {
    static const Command command{"verify", kHelp, addOptions, checkOptions, run};
    return command;
}

}  // namespace quillet::tool
