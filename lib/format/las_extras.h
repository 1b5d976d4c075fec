// What a LAS file carries besides its points that a decompressed LAS needs
// back: the coordinate-system records (GeoTIFF keys and their parameters, OGC
// WKT, from variable-length or extended variable-length records), the header
// fields that interpret them, and what the source was (version, point format,
// point count, scales, bounds). Its bytes form the archive entry
// "BASE.x.crs" (docs/extra_entries.md); the layout is versioned. Pure
// functions on memory: no files, no printing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::format {

// One variable-length record as the file holds it.
struct LasRecord {
    bool extended = false;  // an EVLR (after the points), else a VLR
    std::uint16_t reserved = 0;
    std::string userId;  // at most 16 characters
    std::uint16_t recordId = 0;
    std::string description;  // at most 32 characters
    std::vector<unsigned char> payload;
};

inline constexpr std::uint16_t kGeoKeyDirectoryRecord = 34735;
inline constexpr std::uint16_t kGeoDoubleParamsRecord = 34736;
inline constexpr std::uint16_t kGeoAsciiParamsRecord = 34737;
inline constexpr std::uint16_t kWktMathTransformRecord = 2111;
inline constexpr std::uint16_t kWktCoordinateSystemRecord = 2112;
// Global encoding: bit 0 GPS time is standard GPS time, bit 4 the coordinate
// system is WKT.
inline constexpr std::uint16_t kGpsTimeEncodingBit = 0x0001;
inline constexpr std::uint16_t kWktEncodingBit = 0x0010;
// The crs entry's layout version.
inline constexpr std::uint16_t kCrsLayoutVersion = 1;

// True for a coordinate-system record: user "LASF_Projection" with a GeoTIFF
// or WKT id, or the "liblas" copy of the WKT (id 2112).
bool isCoordinateSystemRecord(const std::string& userId, std::uint16_t recordId);

struct LasHeaderExtras {
    std::string sourceName;  // the input's file name, without its folder
    std::uint8_t versionMajor = 1;
    std::uint8_t versionMinor = 2;
    std::uint8_t pointFormat = 0;      // the record format, compression bits cleared
    std::uint16_t globalEncoding = 0;  // as the file gives it
    std::string systemIdentifier;      // at most 32 characters, no zeros
    std::string generatingSoftware;    // at most 32 characters, no zeros
    std::uint16_t creationDay = 0;
    std::uint16_t creationYear = 0;
    std::uint64_t pointCount = 0;
    double scale[3] = {0.01, 0.01, 0.01};
    double offset[3] = {0.0, 0.0, 0.0};
    double low[3] = {0.0, 0.0, 0.0};   // the header's min_x, min_y, min_z
    double high[3] = {0.0, 0.0, 0.0};  // max_x, max_y, max_z
    std::vector<LasRecord> records;    // coordinate-system records, in file order

    // The coordinate system is WKT: the WKT encoding bit, or an OGC WKT
    // record without GeoTIFF keys. A LAS output then is LAS 1.4.
    bool wkt() const;
    // The global encoding bits a LAS output takes over (GPS time, WKT).
    std::uint16_t outputEncoding() const;
};

// The entry's bytes, and back; nullopt for bytes of another layout or cut short.
std::vector<unsigned char> encodeCrsEntry(const LasHeaderExtras& extras);
std::optional<LasHeaderExtras> decodeCrsEntry(const unsigned char* data, std::size_t size);

// The name of the coordinate system and its EPSG code (0 when none is
// given). From the GeoTIFF keys: the code of ProjectedCSTypeGeoKey (3072),
// else GeographicTypeGeoKey (2048), the name from the citation keys (3073,
// 1026, 2049; of an ESRI-style "a|b|c" the first part); a user-defined system
// takes the code of a WKT beside it. From a WKT: its first quoted name, the
// code of the AUTHORITY["EPSG",...] or ID["EPSG",...] of the outermost
// coordinate-system node that has one (not of a unit or datum).
struct CrsSummary {
    std::string name;
    int epsg = 0;
    std::string kind;  // "GeoTIFF", "WKT" or empty when there is no coordinate system
};
CrsSummary describeCrs(const LasHeaderExtras& extras);

}  // namespace quillet::format
