// The library's message texts as UTF-8, for programs that show them. Header
// only: a calling program compiles it, and it uses nothing but the exports.
#pragma once

#include <string>

#include "api/exports.h"

namespace quillet {

// A wide text (UTF-32 on this platform) as UTF-8; invalid code points become
// U+FFFD.
inline std::string wideToUtf8(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        auto c = static_cast<char32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The text of a status code (the message table's), as UTF-8.
inline std::string statusText(int status) { return wideToUtf8(QZ_GetMessage(status)); }

}  // namespace quillet
