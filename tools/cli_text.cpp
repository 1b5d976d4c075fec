/*
 * Formats numbers and text for the tool's output and reads numbers from its arguments. The
 * functions keep nothing between calls, so their order is free. Both parsers answer bad input with
 * an empty optional and print nothing, which leaves the message to the caller.
 */
#include "cli_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "api/message_text.h"

namespace quillet::tool {

std::string groupThousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    std::string out = digits.substr(0, start);
    std::size_t n = digits.size() - start;
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 has n = 7, so at
        // i = 1 (6 left) and i = 4 (3 left).
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[start + i];
    }
    return out;
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20 and get escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string wideToUtf8(const wchar_t* text) { return quillet::wideToUtf8(text); }

std::optional<double> parseDouble(const std::string& text) {
    // strtod skips leading white space, so " 5" would otherwise pass.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Refuses trailing text such as "1.5x", and "inf" and "nan", which strtod accepts.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t low, std::int64_t high) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE || v < low || v > high) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

void printError(std::string_view text) {
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quillet::tool
