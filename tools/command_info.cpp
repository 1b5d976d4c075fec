// quillet info: what each Q3D file holds, read without decoding a point.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "cli_text.h"
#include "command_line.h"
#include "format/names.h"
#include "io/point_stream.h"
#include "q3d_summary.h"
#include "report.h"
#include "written_files.h"

namespace quillet::tool {

namespace {

const char* const kHelp =
    "Usage: quillet info FILE.q3d... [--json]\n"
    "Shows what each Q3D file holds: file base, version, bounds, resolution, tiles,\n"
    "blocks, occupied cells, the number of points that decompression gives, the\n"
    "archive size, the bits per point, the error bound of each output type:\n"
    "r / 2 plus half its step (LAS and text: 0.01 for r >= 0.1, else the largest\n"
    "power of ten at most r / 10) plus the rounding of coordinates held as floats,\n"
    "and the bytes a decompression writes for each output type (XYZ text: at least).\n"
    "\n"
    "      --json           one JSON object per file\n";

void addOptions(CLI::App& app, Options& o) { addFlag(app, "--json", o.json); }

Json summaryJson(const std::string& path, const Q3dSummary& s, double bitsPerPoint) {
    const GridDescriptor& g = s.grid;
    Json bounds = {{"min_x", jsonNumber(g.xMin)}, {"max_x", jsonNumber(g.xMax)},
                   {"min_y", jsonNumber(g.yMin)}, {"max_y", jsonNumber(g.yMax)},
                   {"min_z", jsonNumber(g.zMin)}, {"max_z", jsonNumber(g.zMax)}};
    return {{"command", "info"},
            {"input", path},
            {"ok", true},
            {"file_base", s.fileBase},
            {"version", std::string(g.version, format::kVersionLength)},
            {"bounds", bounds},
            {"resolution", jsonNumber(s.resolution())},
            {"voxel_size", jsonNumber(g.voxelSize)},
            {"tiles_used", s.tilesUsed},
            {"tiles", s.tilesAll},
            {"tiles_x", g.tilesX},
            {"tiles_y", g.tilesY},
            {"blocks", s.blocks},
            {"missing_blocks", s.missingBlocks},
            {"short_blocks", s.shortBlocks},
            {"occupied_cells", s.occupiedCells},
            {"points", s.points},
            {"archive_bytes", s.archiveBytes},
            {"bits_per_point", jsonNumber(bitsPerPoint)},
            {"error_bounds",
             {{"las", jsonNumber(outputBound(g, CloudFile::Las))},
              {"xyz", jsonNumber(outputBound(g, CloudFile::XyzBinary))},
              {"ascii", jsonNumber(outputBound(g, CloudFile::XyzText))},
              {"memory", jsonNumber(outputBound(g, CloudFile::XyzBinary))}}},
            {"las_scale", jsonNumber(writtenStep(s.resolution()).scale)},
            {"output_bytes",
             {{"las", io::outputBytes(1, s.points)},
              {"xyz_binary", io::outputBytes(2, s.points)},
              {"xyz_text_at_least", io::outputBytes(3, s.points)}}}};
}

void printSummary(const std::string& path, const Q3dSummary& s, double bitsPerPoint) {
    const GridDescriptor& g = s.grid;
    fmt::print("{}\n", path);
    fmt::print("  file base       {}\n", s.fileBase);
    fmt::print("  version         {}\n", std::string(g.version, format::kVersionLength));
    fmt::print("  bounds x        {:.3f} .. {:.3f}\n", g.xMin, g.xMax);
    fmt::print("  bounds y        {:.3f} .. {:.3f}\n", g.yMin, g.yMax);
    fmt::print("  bounds z        {:.3f} .. {:.3f}\n", g.zMin, g.zMax);
    fmt::print("  resolution      {:g} (cell edge {:g})\n", s.resolution(), g.voxelSize);
    fmt::print("  tiles           {} used / {} ({} x {})\n", s.tilesUsed, s.tilesAll, g.tilesX, g.tilesY);
    fmt::print("  blocks          {}\n", s.blocks);
    fmt::print("  occupied cells  {}\n", groupThousands(s.occupiedCells));
    fmt::print("  points          {}\n", groupThousands(s.points));
    fmt::print("  archive size    {} bytes\n", groupThousands(s.archiveBytes));
    fmt::print("  bits per point  {:.2f}\n", bitsPerPoint);
    fmt::print("  error bound     LAS {:g} (scale {:g}), XYZ binary {:g}, XYZ text {:g}\n",
               outputBound(g, CloudFile::Las), writtenStep(s.resolution()).scale,
               outputBound(g, CloudFile::XyzBinary), outputBound(g, CloudFile::XyzText));
    fmt::print("  output LAS      {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(1, s.points))));
    fmt::print("  output XYZ bin  {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(2, s.points))));
    fmt::print("  output XYZ text at least {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(3, s.points))));
    if (s.missingBlocks > 0) fmt::print("  missing blocks  {} (they give no points)\n", s.missingBlocks);
    if (s.shortBlocks > 0) fmt::print("  short blocks    {} (their files end early)\n", s.shortBlocks);
}

int run(const Options& o) {
    bool anyFailed = false;
    for (const std::string& path : o.inputs) {
        Q3dSummary s;
        std::string why;
        if (!readQ3dSummary(path, s, why)) {
            printFailure("info", path, why);
            if (o.json) printJson({{"command", "info"}, {"input", path}, {"ok", false}, {"error", why}});
            anyFailed = true;
            continue;
        }
        double bitsPerPoint =
            s.points > 0 ? 8.0 * static_cast<double>(s.archiveBytes) / static_cast<double>(s.points) : NAN;
        if (o.json) {
            printJson(summaryJson(path, s, bitsPerPoint));
        } else {
            printSummary(path, s, bitsPerPoint);
        }
        std::fflush(stdout);
    }
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace

const Command& infoCommand() {
    static const Command command{"info", kHelp, addOptions, nullptr, run};
    return command;
}

}  // namespace quillet::tool
