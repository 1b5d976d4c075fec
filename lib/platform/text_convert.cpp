// UTF-8 <-> UTF-32 conversion, independent of the process locale. Encoding
// is utfcpp's, as in the programs (api/message_text.h); decoding is ours:
// every byte that does not begin a complete, shortest, valid sequence becomes
// one U+FFFD, and decoding goes on with the byte after it.
#include <utf8.h>

#include "platform/platform.h"

namespace quillet::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string toNarrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
        utf8::unchecked::append(static_cast<utf8::uint32_t>(c), std::back_inserter(out));
    }
    return out;
}

std::string toNarrow(const wchar_t* text) {
    if (text == nullptr) return {};
    return toNarrow(std::wstring(text));
}

std::wstring toWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        char32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            len = 0;
            c = 0;
        }
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
        if (!valid || overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            // One replacement for the byte; the next byte starts afresh.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

}  // namespace quillet::platform
