// The bytes of the LAS public header block and point records: little-endian
// loads and stores (memcpy, no unaligned casts), the table of the 32 header
// fields, decoding and encoding of the 227-byte block, and the header checks
// that the reader and the writer share. Pure functions on memory; diagnostics
// go to standard error through report::err.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/las_reader.h"

namespace quillet::io::detail {

inline constexpr int kHeaderBytes = 227;
inline constexpr int kFieldCount = 32;
// LAS 1.4: the 64-bit number of point records sits at byte 247 of a header of
// at least 375 bytes.
inline constexpr int kHeader14Bytes = 375;
inline constexpr int kPointCount64Offset = 247;

struct HeaderField {
    const char* name;
    int offset;
    int width;
};

// The 32 fields in file order.
const HeaderField* headerFields();

// Index of the first field that does not lie completely inside the first
// `available` bytes, or -1 when all 227 bytes are there.
int firstIncompleteField(std::size_t available);

// bytes holds at least 227 bytes. The texts get a terminating zero.
void decodeHeader(const unsigned char* bytes, LASheader& header);
// Writes the 227 bytes (the first 32 characters of each text).
void encodeHeader(const LASheader& header, unsigned char* bytes);

// Nominal record length of formats 0 to 3; 0 for any other format.
int nominalRecordLength(int format);

template <typename T>
inline T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The 20-byte core of a record.
void decodePoint(const unsigned char* bytes, LASpoint& point);
void encodePoint(const LASpoint& point, unsigned char* bytes);

// Checks of a header shared by reader and writer, each with its messages.
// False only for the errors (wrong signature, offset below header size).
bool checkSignatureVersionOffset(const LASheader& header);
// A zero scale factor warns and becomes 0.01; `wording` ends the warning
// ("will set them to 0.01." or "those are set to 0.01.").
void checkScaleFactors(LASheader& header, const char* wording);
void checkBoundingBox(const LASheader& header);
// The record-length warning for formats 0 to 3 (format given by the caller).
void checkRecordLength(const LASheader& header, int format);

}  // namespace quillet::io::detail

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "LAS fields need IEEE float widths");
