// Fixtures for the tool's tests: running the built program, hand-made Q3D
// archives (descriptor and block files zipped with minizip), and a reader of
// the flat JSON objects the tool prints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "q3d_summary.h"

namespace quillet::test {

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs QZ_BINARY_DIR/bin/quillet with the arguments.
ToolRun runQuillet(const std::vector<std::string>& args);

using ZipEntries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

void writeZip(const std::string& path, const ZipEntries& entries);
ZipEntries readZip(const std::string& path);

// Block file items as the library writes them (32-bit little-endian).
std::vector<std::uint8_t> blockBytes(const std::vector<std::int32_t>& items);

// A one-tile grid: x and y from 0 to 10, z from 0 to 5, cell edge 3 (r = 1).
// Its one block has 5 x 5 x 3 cells (6 x 6 x 4 with the extra layer).
tool::GridDescriptor oneTileGrid(const std::string& fileBase);

// One JSON object per line; nested objects flattened as "outer.inner".
// Values keep their text (strings without quotes).
std::map<std::string, std::string> parseJsonObject(const std::string& line);
std::vector<std::map<std::string, std::string>> parseJsonLines(const std::string& text);

// The point count in a LAS header; -1 when it is no LAS file.
std::int64_t lasPointCount(const std::string& path);

}  // namespace quillet::test
