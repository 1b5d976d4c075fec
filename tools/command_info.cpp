// quillet info: what each Q3D file holds, read without decoding a point.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_text.h"
#include "command_line.h"
#include "format/las_extras.h"
#include "format/names.h"
#include "io/output_writers.h"
#include "io/point_stream.h"
#include "q3d_summary.h"
#include "report.h"
#include "written_files.h"

namespace quillet::tool {

namespace {

// Reports the figures of each archive named on the command line, as text or as JSON. run reads one
// file at a time through readQ3dSummary and hands the filled Q3dSummary either to printSummary, or
// to summaryJson and then addSourceJson, which build one JSON object. Both forms draw on the same
// small helpers for decimals, kept parts and output sizes, so a change in one of those shows in
// both. A file that fails does not end the loop; it only turns the exit status to failed.
const char* const kHelp =
    "Usage: quillet info FILE.q3d... [--json]\n"
    "Shows what each Q3D file holds: file base, version, the source file (name,\n"
    "LAS version and point format, point count), its coordinate system (name,\n"
    "EPSG code), what is kept, bounds at the data's precision, resolution, tiles,\n"
    "blocks, occupied cells, the number of points that decompression gives, the\n"
    "archive size, the bits per output point and per input point, the error bound\n"
    "of each output type:\n"
    "r / 2 plus half its step (LAS and text: 0.01 for r >= 0.1, else the largest\n"
    "power of ten at most r / 10) plus the rounding of coordinates held as floats,\n"
    "and the bytes a decompression writes for each output type (XYZ text: at least).\n"
    "\n"
    "      --json           one JSON object per file\n";

void addOptions(CLI::App& app, Options& o) { addFlag(app, "--json", o.json); }

// The decimals of a LAS scale (0.01: 2); 3 for a scale that gives none.
int decimalsOf(double scale) {
    // Written as a negated comparison so that NaN is caught too, along with zero and negative
    // scales; the logarithm below needs a finite positive value.
    if (!(scale > 0.0) || !std::isfinite(scale)) return 3;
    // Rounding absorbs the small error of log10: 0.001 gives about 3, hence 3. A scale of 10 gives
    // -1, which the clamp lifts to 0, and no scale asks for more than 12 decimals.
    return std::clamp(static_cast<int>(std::lround(-std::log10(scale))), 0, 12);
}

// Null when the archive holds no source header, which the callers test for. Otherwise it points
// into s, so it must not outlive the summary.
const format::LasHeaderExtras* sourceOf(const Q3dSummary& s) { return s.source ? &*s.source : nullptr; }

// What the archive keeps of its source, in words.
std::vector<std::string> keptParts(const Q3dSummary& s) {
    // The coordinates head the list in every case, so the joined text is never empty.
    std::vector<std::string> parts{"coordinates"};
    if (s.source) {
        // Non-empty records stand for a kept coordinate system; the header fields are listed
        // whenever there is a source at all.
        if (!s.source->records.empty()) parts.emplace_back("coordinate system");
        parts.emplace_back("header fields");
    }
    // The kind "crs" is passed over because the coordinate system is named from the source's
    // records above; listing it again would show it twice.
    for (const std::string& kind : s.extraKinds)
        if (kind != "crs") parts.push_back(kind);
    return parts;
}

// The separator goes in front of a part once the text has content, so none leads or trails:
// "coordinates" and "header fields" give "coordinates, header fields".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

// 1000 bytes over 4000 points give 2 bits. Without points there is no ratio, and NAN says so
// instead of a division by zero.
double bitsPer(std::int64_t bytes, double points) {
    return points > 0 ? 8.0 * static_cast<double>(bytes) / points : NAN;
}

// An empty kind means no coordinate system, and an EPSG code of 0 means none is known, so it is
// left out. A system without a name but with code 25832 starts as "unnamed (EPSG 25832)", followed
// by its kind in brackets.
std::string crsText(const format::CrsSummary& crs) {
    if (crs.kind.empty()) return "none";
    std::string text = crs.name.empty() ? "unnamed" : crs.name;
    if (crs.epsg != 0) text += fmt::format(" (EPSG {})", crs.epsg);
    return text + " [" + crs.kind + "]";
}

// The bytes of the LAS output: with the kept attributes when the archive has
// them (a decompression writes them into a LAS output).
std::uint64_t lasOutputBytes(const Q3dSummary& s, const format::LasHeaderExtras* e) {
    // The attributes change the size of the LAS output, so the layout decides which calculation
    // applies. In both, e may be null when the archive has no source header.
    if (s.attributeLayout) return io::attributedLasBytes(*s.attributeLayout, s.points, e);
    return io::outputBytes(1, s.points, e);
}

// Builds the part of the object that every readable archive has. "ok" starts as true here, and run
// overwrites it when blocks are missing or refused. The LAZ bound repeats the LAS one and the
// memory bound that of XYZ binary, since they share the same CloudFile kind; bits_per_point and
// bits_per_output_point carry the same value.
Json summaryJson(const std::string& path, const Q3dSummary& s, double bitsPerPoint) {
    const GridDescriptor& g = s.grid;
    // The grid's bounds go in as held, without the rounding to the source's decimals that
    // addSourceJson gives to the data's bounds.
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
              {"laz", jsonNumber(outputBound(g, CloudFile::Las))},
              {"memory", jsonNumber(outputBound(g, CloudFile::XyzBinary))}}},
            {"las_scale", jsonNumber(writtenStep(s.resolution()).scale)},
            {"output_bytes",
             {{"las", lasOutputBytes(s, sourceOf(s))},
              {"xyz_binary", io::outputBytes(2, s.points)},
              {"xyz_text_at_least", io::outputBytes(3, s.points)},
              {"laz_at_least", io::outputBytes(4, s.points)}}},
            {"kept", joined(keptParts(s))},
            {"bits_per_output_point", jsonNumber(bitsPerPoint)}};
}

// The source's figures, when the archive holds them.
void addSourceJson(Json& j, const Q3dSummary& s) {
    // Set before the test for a source, so that the problem is reported even when the archive
    // yields no source header.
    if (!s.crsProblem.empty()) j["crs_problem"] = s.crsProblem;
    if (!s.source) return;
    const format::LasHeaderExtras& e = *s.source;
    const format::CrsSummary crs = format::describeCrs(e);
    const int d[3] = {decimalsOf(e.scale[0]), decimalsOf(e.scale[1]), decimalsOf(e.scale[2])};
    // Rounds a bound by printing it with the axis's decimals and reading the text back, which
    // drops binary noise: with scale 0.01, 1234.5600000000001 becomes 1234.56.
    const auto at = [](double v, int decimals) {
        return jsonNumber(std::stod(fmt::format("{:.{}f}", v, decimals)));
    };
    j["source"] = {
        {"file", e.sourceName},
        {"version", fmt::format("{}.{}", e.versionMajor, e.versionMinor)},
        {"point_format", e.pointFormat},
        {"points", e.pointCount},
        {"scale",
         {{"x", jsonNumber(e.scale[0])}, {"y", jsonNumber(e.scale[1])}, {"z", jsonNumber(e.scale[2])}}},
        {"bounds",
         {{"min_x", at(e.low[0], d[0])},
          {"max_x", at(e.high[0], d[0])},
          {"min_y", at(e.low[1], d[1])},
          {"max_y", at(e.high[1], d[1])},
          {"min_z", at(e.low[2], d[2])},
          {"max_z", at(e.high[2], d[2])}}}};
    j["crs"] = {{"kind", crs.kind}, {"name", crs.name}, {"epsg", crs.epsg}};
    // Needs the source's point count, which is why it stands here and not in summaryJson; a source
    // of 0 points gives NAN.
    j["bits_per_input_point"] = jsonNumber(bitsPer(s.archiveBytes, static_cast<double>(e.pointCount)));
}

// The text form of what the two JSON functions give. Lines that need the source header are left
// out when e is null, so each use of e below stays behind such a test.
void printSummary(const std::string& path, const Q3dSummary& s, double bitsPerPoint) {
    const GridDescriptor& g = s.grid;
    fmt::print("{}\n", path);
    fmt::print("  file base       {}\n", s.fileBase);
    // The version is a field of fixed length, so the string is built with that length and does not
    // rely on a terminating zero.
    fmt::print("  version         {}\n", std::string(g.version, format::kVersionLength));
    const format::LasHeaderExtras* e = sourceOf(s);
    if (e != nullptr) {
        fmt::print("  source          {}: LAS {}.{}, point format {}, {} points\n", e->sourceName,
                   e->versionMajor, e->versionMinor, e->pointFormat,
                   groupThousands(static_cast<std::int64_t>(e->pointCount)));
        fmt::print("  coordinates     {}\n", crsText(format::describeCrs(*e)));
    }
    fmt::print("  kept            {}\n", joined(keptParts(s)));
    if (!s.crsProblem.empty()) fmt::print("  unreadable      {}\n", s.crsProblem);
    // The grid's bounds, at the data's precision when the source's scales are known.
    const int d[3] = {e != nullptr ? decimalsOf(e->scale[0]) : 3, e != nullptr ? decimalsOf(e->scale[1]) : 3,
                      e != nullptr ? decimalsOf(e->scale[2]) : 3};
    // Each nested {} takes the next argument as its precision, so values and decimals must
    // alternate in the argument list.
    fmt::print("  bounds x        {:.{}f} .. {:.{}f}\n", g.xMin, d[0], g.xMax, d[0]);
    fmt::print("  bounds y        {:.{}f} .. {:.{}f}\n", g.yMin, d[1], g.yMax, d[1]);
    fmt::print("  bounds z        {:.{}f} .. {:.{}f}\n", g.zMin, d[2], g.zMax, d[2]);
    // The extent the source header states, shown beside the grid's own bounds above, which may
    // differ from it.
    if (e != nullptr) {
        fmt::print("  data x          {:.{}f} .. {:.{}f}\n", e->low[0], d[0], e->high[0], d[0]);
        fmt::print("  data y          {:.{}f} .. {:.{}f}\n", e->low[1], d[1], e->high[1], d[1]);
        fmt::print("  data z          {:.{}f} .. {:.{}f}\n", e->low[2], d[2], e->high[2], d[2]);
    }
    fmt::print("  resolution      {:g} (cell edge {:g})\n", s.resolution(), g.voxelSize);
    fmt::print("  tiles           {} used / {} ({} x {})\n", s.tilesUsed, s.tilesAll, g.tilesX, g.tilesY);
    fmt::print("  blocks          {}\n", s.blocks);
    fmt::print("  occupied cells  {}\n", groupThousands(s.occupiedCells));
    fmt::print("  points          {}\n", groupThousands(s.points));
    fmt::print("  archive size    {} bytes\n", groupThousands(s.archiveBytes));
    fmt::print("  bits per point  {:.2f}\n", bitsPerPoint);
    if (e != nullptr)
        fmt::print("  bits per input point {:.2f}\n",
                   bitsPer(s.archiveBytes, static_cast<double>(e->pointCount)));
    // A LAZ output holds the LAS output's records: its bound is theirs.
    fmt::print("  error bound     LAS and LAZ {:g} (scale {:g}), XYZ binary {:g}, XYZ text {:g}\n",
               outputBound(g, CloudFile::Las), writtenStep(s.resolution()).scale,
               outputBound(g, CloudFile::XyzBinary), outputBound(g, CloudFile::XyzText));
    fmt::print("  output LAS      {} bytes\n",
               groupThousands(static_cast<std::int64_t>(lasOutputBytes(s, e))));
    fmt::print("  output XYZ bin  {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(2, s.points))));
    fmt::print("  output XYZ text at least {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(3, s.points))));
    fmt::print("  output LAZ      at least {} bytes\n",
               groupThousands(static_cast<std::int64_t>(io::outputBytes(4, s.points))));
    // These two lines appear only when there is something to report, so a complete archive prints
    // neither.
    if (s.missingBlocks > 0) fmt::print("  missing blocks  {} (they give no points)\n", s.missingBlocks);
    if (s.shortBlocks > 0) fmt::print("  short blocks    {} (their files end early)\n", s.shortBlocks);
}

int run(const Options& o) {
    bool anyFailed = false;
    for (const std::string& path : o.inputs) {
        // A fresh summary for each file, so that nothing of the previous archive carries over.
        Q3dSummary s;
        std::string why;
        if (!readQ3dSummary(path, s, why)) {
            printFailure("info", path, why);
            // An unreadable file still gets its object, so that JSON output has one entry per
            // input.
            if (o.json) printJson({{"command", "info"}, {"input", path}, {"ok", false}, {"error", why}});
            anyFailed = true;
            continue;
        }
        double bitsPerPoint =
            s.points > 0 ? 8.0 * static_cast<double>(s.archiveBytes) / static_cast<double>(s.points) : NAN;
        // Block files missing or refused by the decoder: the figures are shown, but the
        // archive cannot be decompressed whole, so it is no sound file.
        std::string damage;
        // Short blocks alone do not set this: they are only counted in the summary, while a
        // missing or refused block makes the file fail.
        if (s.missingBlocks > 0 || s.refusedBlocks > 0)
            damage = fmt::format(
                "the archive is damaged: of its {} block files {} are missing and {} cannot be decoded; it "
                "cannot be decompressed",
                s.blocks, s.missingBlocks, s.refusedBlocks);
        if (o.json) {
            Json j = summaryJson(path, s, bitsPerPoint);
            addSourceJson(j, s);
            if (!damage.empty()) {
                // Replaces the true that summaryJson put there; the figures stay in the object
                // beside the error.
                j["ok"] = false;
                j["error"] = damage;
            }
            printJson(j);
        } else {
            printSummary(path, s, bitsPerPoint);
        }
        // Flushed for each file, so that its figures are out before the failure message below and
        // before the next file is read.
        std::fflush(stdout);
        if (!damage.empty()) {
            printFailure("info", path, damage);
            anyFailed = true;
        }
    }
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace

// The null entry is the option check, which parseCommandLine skips: info accepts any number of
// files from one up.
const Command& infoCommand() {
    static const Command command{"info", kHelp, addOptions, nullptr, run};
    return command;
}

}  // namespace quillet::tool
