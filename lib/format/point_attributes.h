// Point attributes of LAS records kept beside the geometry: the ten kinds a
// compression may keep, where each lies in a record of point formats 0 to 10,
// the values of one cloud (one column per kind, a fixed number of bytes per
// point), the aggregation of several input points into one output point, and
// the bytes of an attribute entry ("BASE.x.KIND"; layout in
// docs/attributes.md). Pure functions on memory: no files, no printing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/uninitialised_allocator.h"
#include "format/las_format.h"

namespace quillet::format {

enum AttributeKind : int {
    kAttrClass = 0,  // the classification value
    kAttrIntensity,
    kAttrReturns,  // return number and count, scan direction, edge, classification flags, scanner channel
    kAttrTime,     // GPS time
    kAttrRgb,
    kAttrNir,
    kAttrAngle,   // scan angle (rank in formats 0-5)
    kAttrSource,  // point source ID
    kAttrUser,    // user data
    kAttrExtra,   // the extra bytes past the format's fields
    kAttributeKinds
};

// The keep bits: bit k keeps kind k (the values of QUILLET_KEEP_*).
inline constexpr unsigned kKeepAll = (1u << kAttributeKinds) - 1u;

// The word of the kind in the entry name and in --keep ("class", "intensity",
// "returns", "time", "rgb", "nir", "angle", "source", "user", "extra").
const char* attributeWord(int kind);
// What the kind is called in texts ("classification", "GPS time", ...).
const char* attributeTitle(int kind);
// The keep bits of a comma-separated list of words, "all" for every kind;
// nothing for an unknown word, which goes to *unknown.
std::optional<unsigned> parseKeepList(const std::string& list, std::string* unknown = nullptr);

// (The nominal record length of a format is format::recordLengthOf, in
// format/las_format.h.)
// The format a file with attributes is written in: the input's, without
// waveform packets (4 -> 1, 5 -> 3, 9 -> 6, 10 -> 8); -1 for an unknown one.
int formatWithoutWaveform(int pointFormat);
// Bytes a value of the kind takes for the point format (0 when the format
// has no such field); extra: extraBytes.
int attributeWidth(int kind, int pointFormat, int extraBytes);
// Copies the kind's value out of a record of the format (attributeWidth bytes).
void extractAttribute(int kind, int pointFormat, int extraBytes, const unsigned char* record,
                      unsigned char* value);
// Puts the value into a record of the format; the other bits of shared bytes stay.
void placeAttribute(int kind, int pointFormat, int extraBytes, const unsigned char* value,
                    unsigned char* record);

// One kind's values, width bytes per point, in point order. A column grown
// without a value is left uninitialised, for the decoding to write in full on
// the pool; give the value (0) where bytes must start as zeros.
using AttributeValues = std::vector<unsigned char, core::UninitialisedAllocator<unsigned char>>;
struct AttributeColumn {
    int kind = 0;
    int width = 0;
    AttributeValues values;
};

// The attributes of a cloud: the point format they came from, the extra
// bytes per record, the payload of the extra-bytes record that describes
// them (empty without), and one column per kept kind, ascending by kind.
struct PointAttributes {
    int pointFormat = 0;
    int extraBytes = 0;
    std::vector<unsigned char> extraDescription;
    std::uint64_t count = 0;
    std::vector<AttributeColumn> columns;

    const AttributeColumn* find(int kind) const;
    unsigned keptBits() const;
};

// Output point o stands for the input points members[start[o]] ...
// members[start[o + 1] - 1] (ascending), representative[o] among them.
struct PointGroups {
    std::vector<std::uint64_t> start;  // outputs + 1
    std::vector<std::uint32_t> members;
    std::vector<std::uint32_t> representative;
    std::uint64_t outputs() const { return start.empty() ? 0 : start.size() - 1; }
};

// The output points' attributes: per group the most frequent classification
// (ties to the lowest), the rounded mean (halves up) of intensity, of each
// colour channel and of near infrared, every other kind the representative's.
// noMemory when the columns cannot be had; unknown for groups that name
// points the input does not hold.
core::Result<PointAttributes> aggregateAttributes(const PointAttributes& input, const PointGroups& groups);

// The bytes of the entry of one column (layout version kAttributeLayoutVersion).
inline constexpr int kAttributeLayoutVersion = 1;
std::vector<unsigned char> encodeAttributeEntry(const PointAttributes& attributes,
                                                const AttributeColumn& column);
inline constexpr std::uint64_t kAnyCount = ~std::uint64_t{0};
// Reads an entry back into attributes (its column, the point format, the
// extra bytes and their description); unknown (with the reason) for an
// entry that is damaged, of another layout version, of another kind than
// expectedKind or of another point count than expectedCount (kAnyCount:
// any).
core::Outcome decodeAttributeEntry(const unsigned char* bytes, std::size_t size, int expectedKind,
                                   std::uint64_t expectedCount, PointAttributes& attributes);

}  // namespace quillet::format
