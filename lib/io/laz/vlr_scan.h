// Finding the LAZ description among the variable-length records of a LAS
// file, and the size of a seekable stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "format/las_format.h"

namespace quillet::io::laz {

enum class VlrScan { found, absent, broken };

// Reads the records from the stream, which stands `consumed` bytes into the
// file, up to the header's offset_to_point_data, and leaves it there. found:
// `payload` holds the description record's content; broken: the records
// overrun the point data (problem says so).
VlrScan findDescription(FILE* file, long consumed, const format::LASheader& header,
                        std::vector<unsigned char>& payload, std::string& problem);

// The stream's size in bytes, its position kept; none when it cannot seek.
std::optional<std::uint64_t> fileSize(FILE* file);

}  // namespace quillet::io::laz
