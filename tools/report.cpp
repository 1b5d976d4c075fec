/*
 * Turns results into the tool's output: a failure becomes an error line, and the outcome of one
 * file becomes a JSON line or a readable summary on standard output. printFileReport reports a
 * failure first, stops there when quiet, then works out the ratio and the error bound once for
 * both the JSON and the text branch. jsonNumber and jsonCount map unusable or unknown figures to
 * null, so a reader can tell them from a real zero.
 */
#include "report.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli_text.h"

namespace quillet::tool {

Json jsonNumber(double value) {
    if (!std::isfinite(value)) return nullptr;
    // The trip through text drops binary noise: 0.1 + 0.2 prints as 0.3 and is parsed back as the
    // double nearest 0.3.
    const std::string digits = fmt::format("{:.10g}", value);
    const double rounded = std::strtod(digits.c_str(), nullptr);
    // Below 1e15 a whole number fits std::int64_t, so the cast is defined: 4.0 is written as 4,
    // while larger values stay doubles.
    if (rounded == std::trunc(rounded) && std::fabs(rounded) < 1e15)
        return static_cast<std::int64_t>(rounded);
    return rounded;
}

Json jsonCount(std::int64_t value) { return value < 0 ? Json(nullptr) : Json(value); }

Json jsonSeconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

void printJson(const Json& object) {
    // The default error handler throws on bytes that are not UTF-8, which a file name may hold.
    const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void printFailure(const std::string& command, const std::string& file, const std::string& why,
                  std::optional<int> status) {
    std::string line = fmt::format("quillet: {}: {}: {}", command, file, why);
    if (status) line += fmt::format(" (library status {})", *status);
    printError(fmt::format("{}\n", line));
}

void printFileReport(const Options& o, const FileReport& r) {
    const bool compress = o.command == "compress";
    if (!r.ok) printFailure(o.command, r.input, r.error, r.status);
    if (o.quiet) return;
    // NaN stands for a ratio that cannot be told, which also keeps a size of zero out of the
    // division; JSON shows it as null.
    double ratio = NAN;
    if (r.inputBytes > 0 && r.outputBytes > 0) {
        // Both commands divide the unpacked size by the packed one: 1000 bytes against 250 give 4
        // either way.
        ratio = compress ? static_cast<double>(r.inputBytes) / static_cast<double>(r.outputBytes)
                         : static_cast<double>(r.outputBytes) / static_cast<double>(r.inputBytes);
    }
    const double bound = r.errorBound >= 0.0 ? r.errorBound : r.resolution / 2.0;
    if (o.json) {
        Json j = {{"command", o.command}, {"input", r.input}, {"output", r.output}, {"ok", r.ok}};
        if (r.ok) {
            j["input_bytes"] = jsonCount(r.inputBytes);
            j["output_bytes"] = jsonCount(r.outputBytes);
            j["ratio"] = jsonNumber(ratio);
            j["points_in"] = jsonCount(r.pointsIn);
            j["points_out"] = jsonCount(r.pointsOut);
            j["resolution"] = jsonNumber(r.resolution);
            j["error_bound"] = jsonNumber(bound);
            j["seconds"] = jsonSeconds(r.seconds);
        } else {
            j["status"] = r.status ? Json(*r.status) : Json(nullptr);
            j["error"] = r.error;
        }
        printJson(j);
    } else if (r.ok) {
        // Unknown figures (the bytes that went into a device or a pipe) show as "?".
        auto count = [](std::int64_t v) { return v < 0 ? std::string("?") : groupThousands(v); };
        const std::string ratioText = std::isnan(ratio) ? std::string("?") : fmt::format("{:.2f}", ratio);
        fmt::print("{} -> {}: {} -> {} bytes, ratio {}, points {} -> {}, error <= {:g}, {:.2f} s\n", r.input,
                   r.output, count(r.inputBytes), count(r.outputBytes), ratioText, count(r.pointsIn),
                   count(r.pointsOut), bound, r.seconds);
    }
    std::fflush(stdout);
}

}  // namespace quillet::tool
