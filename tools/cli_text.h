// Small text helpers of the command-line tool: numbers with thousands
// separators, JSON string escaping, the library's wide message texts as UTF-8,
// and strict parsing of numeric arguments. None of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::tool {

// 1234567 -> "1,234,567"; negative values keep their sign.
std::string groupThousands(std::int64_t value);

// The text as the body of a JSON string (quotes not included).
std::string jsonEscape(const std::string& text);

// A NUL-terminated wide text as UTF-8; the empty text for a null pointer.
std::string wideToUtf8(const wchar_t* text);

// A finite double filling the whole text, or nothing.
std::optional<double> parseDouble(const std::string& text);
// A decimal integer in [low, high] filling the whole text, or nothing.
std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t low, std::int64_t high);

// Writes text to standard error as it is. Unlike fmt::print, which throws
// when the stream cannot be written (standard error on a full disk or
// /dev/full), it never throws: a message that cannot be shown must not end a
// run, nor abort it from a destructor.
void printError(std::string_view text);

}  // namespace quillet::tool
