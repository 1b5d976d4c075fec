/*
 * Judges whether a cloud's coordinates are degrees. readLasExtent takes the bounds from the header
 * and looks through the projection records, GeoTIFF keys or WKT, for a declared geographic system.
 * degreesWarning then weighs that flag, the bounds and the chosen resolution, and returns the
 * warning text or an empty string.
 */
#include "io/degrees_check.h"

#include <cstdio>
#include <vector>

#include "format/bytes.h"
#include "format/las_extras.h"
#include "io/las_records.h"

namespace quillet::io {

namespace {

constexpr std::uint16_t kModelTypeKey = 1024;
constexpr std::uint16_t kModelTypeGeographic = 2;
constexpr std::uint16_t kGeographicTypeKey = 2048;
constexpr std::uint16_t kProjectedTypeKey = 3072;

// Whether the keys of a GeoKeyDirectory record name a geographic system:
// the model type says so, or a geographic type is given without a projected one.
bool declaresGeographic(const std::vector<unsigned char>& keys) {
    // The directory opens with an 8-byte header whose last two bytes count the keys.
    if (keys.size() < 8) return false;
    const std::size_t count = format::load<std::uint16_t>(keys.data() + 6);
    bool modelGeographic = false, geographicType = false, projectedType = false;
    // Slot 0 is the header, so keys start at 1. The size test guards against a count larger than
    // the payload: with a count of 5 in 24 bytes only keys 1 and 2 are read.
    for (std::size_t k = 1; k <= count && 8 * k + 8 <= keys.size(); ++k) {
        const unsigned char* key = keys.data() + 8 * k;
        const auto id = format::load<std::uint16_t>(key);
        const auto value = format::load<std::uint16_t>(key + 6);
        if (id == kModelTypeKey) modelGeographic = value == kModelTypeGeographic;
        // For these two keys presence alone counts, not the value.
        if (id == kGeographicTypeKey) geographicType = true;
        if (id == kProjectedTypeKey) projectedType = true;
    }
    // A projected system may also name the geographic system it is based on, so a geographic type
    // decides only when no projected type is given.
    return modelGeographic || (geographicType && !projectedType);
}

// Whether a WKT text (OGC WKT 1 or 2) describes a geographic system: its
// outermost keyword is one of a geographic system's.
bool wktIsGeographic(const std::vector<unsigned char>& body) {
    std::size_t at = 0;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' || body[at] == '\n')) ++at;
    std::string keyword;
    // A text starting with PROJCS[ yields PROJCS, so a GEOGCS nested inside it does not count. The
    // limit of 16 exceeds the longest accepted word, 13 letters.
    while (at < body.size() && keyword.size() < 16 && body[at] != '[' && body[at] != '(' && body[at] != 0)
        keyword.push_back(static_cast<char>(body[at++]));
    return keyword == "GEOGCS" || keyword == "GEOGCRS" || keyword == "GEOGRAPHICCRS";
}

}  // namespace

std::optional<LasExtent> readLasExtent(const std::string& path) {
    const std::optional<LasHeaderExtras> extras = readLasHeaderExtras(path);
    if (!extras) return std::nullopt;
    LasExtent extent{extras->low[0], extras->high[0], extras->low[1], extras->high[1], false};
    // One declaring record is enough; later ones never clear the flag.
    for (const format::LasRecord& record : extras->records) {
        if (record.userId != "LASF_Projection") continue;
        if ((record.recordId == format::kGeoKeyDirectoryRecord && declaresGeographic(record.payload)) ||
            (record.recordId == format::kWktCoordinateSystemRecord && wktIsGeographic(record.payload)))
            extent.geographic = true;
    }
    return extent;
}

std::string degreesWarning(const LasExtent& e, double resolution) {
    // Allowing x up to 360 admits longitudes counted from 0 as well as from -180.
    const bool lonLat =
        e.minX >= -180.0 && e.maxX <= 360.0 && e.minY >= -90.0 && e.maxY <= 90.0 && e.maxX - e.minX < 360.0;
    // A declared system warns at any resolution. By bounds alone, x 8 .. 9 and y 47 .. 48 warn at
    // 0.5 but not at 0.00001.
    if (!e.geographic && !(lonLat && resolution >= 0.001)) return {};
    char text[512];
    // A degree of latitude is about 111320 m, so a resolution of 0.5 is reported as 55660 m.
    std::snprintf(text, sizeof text,
                  "the coordinates look like degrees (%sx %g .. %g, y %g .. %g); a resolution of %g is %g "
                  "degrees, about %.0f m on the ground. Reproject the cloud to metres, or give the resolution in "
                  "degrees (0.00001 is about 1 m)",
                  e.geographic ? "the file declares a geographic coordinate system; " : "", e.minX, e.maxX,
                  e.minY, e.maxY, resolution, resolution, resolution * 111320.0);
    return text;
}

}  // namespace quillet::io
