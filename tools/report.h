// How the commands report: one JSON object per line (keys in the order they
// are set), numbers with at most ten significant digits, an error line on
// standard error, and the result of compressing or decompressing one file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "command.h"

namespace quillet::tool {

using Json = nlohmann::ordered_json;

// A measured figure: null when not finite, rounded to ten significant digits,
// and a whole number written without a fraction.
Json jsonNumber(double value);
// A count: null when unknown (below 0).
Json jsonCount(std::int64_t value);
// Seconds, to the millisecond.
Json jsonSeconds(double seconds);

// Prints the object as one line on standard output. Text that is not UTF-8
// is written with U+FFFD in place of its bad bytes.
void printJson(const Json& object);

// "quillet: COMMAND: FILE: WHY" on standard error, with " (library status N)"
// when the library gave a status.
void printFailure(const std::string& command, const std::string& file, const std::string& why,
                  std::optional<int> status = std::nullopt);

struct FileReport {
    std::string input, output;
    bool ok = false;
    std::optional<int> status;  // the library's, when it gave one
    std::string error;
    std::int64_t inputBytes = -1, outputBytes = -1, pointsIn = -1, pointsOut = -1;
    double resolution = 0, seconds = 0;
    // The largest error along an axis that the output keeps; r / 2 when not set.
    double errorBound = -1;
};

// A failure on standard error; unless quiet, the summary line or the JSON
// object on standard output.
void printFileReport(const Options& options, const FileReport& report);

}  // namespace quillet::tool
