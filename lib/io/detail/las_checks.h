// The header checks that the LAS reader and writer share, each with its
// warning or error line on standard error.
#pragma once

#include "format/las_format.h"

namespace quillet::io::detail {

using format::LASheader;

// Checks of a header shared by reader and writer, each with its messages.
// False only for the errors (wrong signature, offset below header size).
// Versions 1.0 up to 1.`newestMinor` pass silently, each with its header
// size (227 up to 1.2, 235 for 1.3, 375 for 1.4).
bool checkSignatureVersionOffset(const LASheader& header, int newestMinor = 2);
// A zero scale factor warns and becomes 0.01; `wording` ends the warning
// ("will set them to 0.01." or "those are set to 0.01.").
void checkScaleFactors(LASheader& header, const char* wording);
void checkBoundingBox(const LASheader& header);
// The record-length warning for formats 0 to 3 (format given by the caller).
void checkRecordLength(const LASheader& header, int format);

}  // namespace quillet::io::detail
