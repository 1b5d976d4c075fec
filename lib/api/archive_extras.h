// What a compression of a file keeps besides the geometry, and how it names
// and dates its archive. The QZ_ exports keep none of it (their archives hold
// the grid's files only, under a random file base); the C interface and the
// quillet tool ask for all of it by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet::api {

struct ArchiveExtras {
    // The input's coordinate-system records and header fields go into the
    // entry "BASE.x.crs" (LAS inputs only).
    bool keepCrs = false;
    // The same input and options give the same bytes: the file base is
    // derived from a digest of the input's bytes and the options, and every
    // entry is dated SOURCE_DATE_EPOCH when that is set (a whole number of
    // seconds), else the input file's last-write time.
    bool reproducible = false;
    // The point attributes to store (format::kKeepAll bits) that a LAS
    // input's point format has, one entry a kind (docs/attributes.md).
    unsigned keep = 0;
};

// As QZ_Compress, with the extras.
int compressFileWith(std::string input, std::string output, double resolution, const std::string& logPath,
                     int overwrite, int inputType, const ArchiveExtras& extras);

// The file base of a reproducible archive: the version text and four digits
// from a digest of the file's bytes and the options; nullopt when it is no
// regular file or cannot be read (the base then stays a random one).
std::optional<std::string> digestFileBase(const std::string& input, double resolution, int inputType,
                                          const ArchiveExtras& extras);

// The time of a reproducible archive's entries (seconds since the epoch).
std::int64_t reproducibleEntryTime(const std::string& input);

}  // namespace quillet::api
