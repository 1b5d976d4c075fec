// Point attributes through the pipelines: the kinds a compression keeps are
// read from its LAS input, aggregated over the input points of every
// decoded point and stored as one extra entry each ("BASE.x.KIND",
// docs/attributes.md); a decompression to LAS that asks for them reads the
// entries back and writes the points in the input's point format. The QZ_
// exports never use them: they write and read the geometry alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/archive_extras.h"
#include "api/unpacking.h"
#include "format/point_attributes.h"

namespace quillet::api {

// Compresses as QZ_Compress does (no run log), keeping what the extras ask
// for: the coordinate system, a reproducible archive, and the attribute
// kinds (format::kKeepAll bits) that a LAS input's format has. Guarded.
int compressKeeping(const std::string& input, const std::string& output, double resolution, int inputType,
                    const ArchiveExtras& extras);
// Decompresses as QZ_Decompress does (no run log); a LAS output carries the
// archive's attributes. A damaged attribute entry fails the run. Guarded.
int decompressRestoring(const std::string& input, const std::string& output, int outputType);

// The kept kinds of the first count records of the LAS file at input; a
// failure is reported (message) and given as a status.
int loadAttributes(const std::string& input, unsigned keep, int count, format::PointAttributes& out);

// An entry's name and content.
struct NamedBytes {
    std::string name;
    std::vector<unsigned char> bytes;
};
// Aggregates the attributes over the groups and appends one entry per column
// to entries; a status after its message.
int attributeEntries(const format::PointAttributes& input, const format::PointGroups& groups,
                     const std::string& fileBase, std::vector<NamedBytes>& entries);

// Extracts and reads the attribute entries of the archive at input into
// out (nothing when it holds none), deleting their files; QZ_ERR_UNKNOWN
// after "The attribute entry %s is damaged: %s" for an entry that cannot be
// extracted or read whole.
int readAttributeEntries(const std::string& input, const Unpacked& unpacked,
                         std::optional<format::PointAttributes>& out);

// After decoding count points: QZ_OK when the attributes are for them, else
// QZ_ERR_UNKNOWN after the message.
int checkAttributeCount(const std::optional<format::PointAttributes>& attributes, long count);

}  // namespace quillet::api
