// A deterministic synthetic airborne LiDAR tile: a square in projected metres
// (one kilometre a side unless asked otherwise) with rolling terrain,
// flat-roofed buildings, trees with several returns per pulse and a flat lake;
// a larger tile repeats the kilometre's buildings, trees and lake. Written as LAS 1.2, point format 1
// (GPS time and return numbers), scale 0.01, no variable-length records. The
// same points and seed always give the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace quillet::tool {

struct SynthOptions {
    std::int64_t points = 2000000;  // 1 ... 2^31 - 1
    std::uint64_t seed = 1;
    std::int64_t edge = 1000;  // metres a side, 10 ... 100000
    // Asked between chunks of records: true ends the writing (error
    // "stopped"), with nothing left behind. None: the tile is written whole.
    bool (*stopped)() = nullptr;
};

// Writes the tile to path (through a temporary file beside it, renamed at the
// end). False with a reason when it cannot be written; nothing is left behind.
bool writeSyntheticLas(const std::string& path, const SynthOptions& options, std::string& error);

}  // namespace quillet::tool
