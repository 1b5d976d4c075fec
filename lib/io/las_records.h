// The header-side content of a LAS (or LAZ) file that a decompressed LAS
// takes back: reading it from a file, and writing the variable-length records
// of a LAS output. Nothing throws; nothing is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "format/las_extras.h"
#include "format/las_format.h"

namespace quillet::io {

using format::LasHeaderExtras;

// The header fields, source description and coordinate-system records of
// the LAS file at path (VLRs between the header and the points; for LAS 1.4
// also the EVLRs after them). Records that overrun their part of the file
// end the reading there. Nullopt when the file cannot be read or has no LAS
// header.
std::optional<LasHeaderExtras> readLasHeaderExtras(const std::string& path);

// What a LAS output with the extras holds before its points: the version
// (1.4 with a 375-byte header when the coordinate system is WKT, else 1.2
// with 227 bytes), the records that go before the points as VLRs (every
// record whose payload fits into 65535 bytes, and in a LAS 1.2 output only
// those), and, in LAS 1.4, the rest as EVLRs after the points.
struct LasHead {
    int versionMinor = 2;
    int headerSize = 227;
    std::uint32_t vlrCount = 0;
    std::uint64_t vlrBytes = 0;  // bytes of the VLRs, headers included
    std::uint32_t evlrCount = 0;
    std::uint64_t evlrBytes = 0;  // bytes of the EVLRs, headers included
};
LasHead lasHeadOf(const LasHeaderExtras* extras);
// The same for an output whose version is already chosen: LAS 1.4 (v14) or
// 1.2, whatever the coordinate system.
LasHead lasHeadOf(const LasHeaderExtras& extras, bool v14);
// Appends the records that go before the points of such an output, as VLRs.
void appendLasVlrs(std::vector<unsigned char>& out, const LasHeaderExtras& extras, bool v14);

// Sets the header's version, header size, offset to the points, number of
// VLRs, global encoding, system identifier, generating software and creation
// date from the extras (nothing changes without them).
void applyExtras(format::LASheader& header, const LasHeaderExtras* extras);

// The bytes a LAS file takes ahead of its points beyond the header's 227
// (the rest of a 1.4 header and the VLRs), with the 1.4 fields filled for
// count points of record length `recordLength`; false when writing failed.
bool writeLasHeadTail(FILE* file, const format::LASheader& header, const LasHeaderExtras& extras,
                      std::uint64_t count, int recordLength);
// The same bytes appended to out.
void appendLasHeadTail(std::vector<unsigned char>& out, const format::LASheader& header,
                       const LasHeaderExtras& extras, std::uint64_t count, int recordLength);
// The bytes a LAS output without attributes takes ahead of its points: the
// header's 227, then (with extras) what writeLasHeadTail writes.
std::vector<unsigned char> lasHeadBytes(const format::LASheader& header, const LasHeaderExtras* extras,
                                        std::uint64_t count, int recordLength);
// The EVLRs of an output of that version (nothing for 1.2), as bytes.
std::vector<unsigned char> lasEvlrBytes(const LasHeaderExtras& extras, bool v14);
// The EVLRs that follow the points of a LAS 1.4 output; false when writing
// failed.
bool writeLasEvlrs(FILE* file, const LasHeaderExtras& extras);
// The same for an output whose version is already chosen (nothing for 1.2).
bool writeLasEvlrs(FILE* file, const LasHeaderExtras& extras, bool v14);

}  // namespace quillet::io
