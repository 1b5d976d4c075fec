// The library's message texts as UTF-8, for programs that show them. Header
// only: a calling program compiles it, and it uses nothing but the exports
// and utfcpp, the conversion the library itself uses.
#pragma once

#include <utf8.h>

#include <iterator>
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
        utf8::unchecked::append(static_cast<utf8::uint32_t>(c), std::back_inserter(out));
    }
    return out;
}

// The text of a status code (the message table's), as UTF-8.
inline std::string statusText(int status) { return wideToUtf8(QZ_GetMessage(status)); }

}  // namespace quillet
