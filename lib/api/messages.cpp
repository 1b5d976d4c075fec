/*
 * Looks up status texts in a constant table and answers small questions about files, sizes and the
 * library's own location. The file queries turn bad paths and failed calls into ordinary results
 * (1 for missing, size 0), so their callers get no separate error. Unknown ids and failed system
 * calls are traced through core::debug().
 */
#include "api/messages.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>

#include "api/exports.h"
#include "core/report.h"
#include "platform/platform.h"

namespace quillet::api {

namespace {

// The texts are the system's own, spelling included: callers compare them.
constexpr MessageEntry kMessages[] = {
    {QZ_OK, L"Success!"},
    {QZ_ERR_UNKNOWN, L"Unknown Error!"},
    {QZ_ERR_NO_FILE, L"The file does not exist"},
    {QZ_ERR_NO_INPUT, L"The input file does not exist. Please verify the input file path"},
    {QZ_ERR_NO_MEMORY, L"Failed to allocate memory"},
    {QZ_ERR_INPUT_TYPE, L"Incorrect input file type"},
    {QZ_ERR_CREATE_Q3D, L"Failed to creat the Q3D File"},
    {QZ_ERR_OPEN_Q3D, L"Failed to open the Q3D file."},
    {QZ_ERR_Q3D_HEADER, L"Failed to load header file of Q3D."},
    {QZ_ERR_Q3D_VERSION, L"Incorrect Version of Q3D."},
    {QZ_ERR_FILE_BASE, L"Errors in GetFileBase"},
    {QZ_ERR_INSTALL_DIR, L"Failed to get install directory"},
    {QZ_ERR_VIEWER_MISSING, L"Failed to find QR-Orvisel.exe"},
    {QZ_ERR_VIEWER_START, L"Failed to run QR-Orvisel.exe"},
    {QZ_ERR_SAMPLING_RANGE, L"Inputed Points of Sampling is out of range(1000~9000000)"},
    {QZ_ASK_RESOLUTION,
     L"Resolution is out of range. Do you want to continue this process with default value of 1.0?)"},
    {QZ_ERR_OPEN_LAS, L"Failed to open the LAS File"},
    {QZ_ERR_UNDEFINED, L"Unknown Error"},
};

}  // namespace

const MessageEntry* messageTable(int* length) {
    if (length != nullptr) *length = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
    return kMessages;
}

// The result points to a string literal, so it stays valid for the life of the library and must
// not be freed.
const wchar_t* messageText(int id) {
    for (const MessageEntry& entry : kMessages) {
        if (entry.id == id) return entry.text;
    }
    // The longest line, with id -2147483648, takes 43 characters and the terminator, so 64 is
    // enough.
    wchar_t line[64];
    std::swprintf(line, 64, L"Undefined Message ID(ErrorID=%d)\r\n", id);
    core::debug(line);
    return L"";
}

int fileExists(const char* path) {
    if (path == nullptr || *path == '\0') return 1;
    return platform::pathExists(path) ? 0 : 1;
}

int fileSize32(const char* path) {
    // A size query creates nothing: a missing file is size 0.
    if (path == nullptr || *path == '\0' || !platform::isRegularFile(path)) return 0;
    const auto size = platform::fileSize(path);
    if (!size) return 0;
    // Sizes beyond the 32-bit result saturate instead of wrapping negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // A file of 3,000,000,000 bytes gives 2147483647.
    return static_cast<int>(*size > kMax ? kMax : *size);
}

// Has two forms. The separator "," gives the exact count in groups, so 1234567 becomes "1,234,567
// bytes". Any other separator, or null, gives two decimals in the largest fitting unit with the
// separator appended: 1536 and ";" become "1.50 kB;". The returned character names the form or
// unit chosen.
char formatByteSize(int size, const char* separator, std::string& output) {
    if (separator != nullptr && std::strcmp(separator, ",") == 0) {
        const std::string digits = std::to_string(size);
        // A "," before every third digit from the right; a sign stays in front.
        const std::size_t start = (size < 0) ? 1 : 0;
        std::string grouped = digits.substr(0, start);
        for (std::size_t i = start; i < digits.size(); ++i) {
            const std::size_t remaining = digits.size() - i;
            // The test i > start keeps a comma from leading the number: without it -123 would
            // become "-,123".
            if (i > start && remaining % 3 == 0) grouped.push_back(',');
            grouped.push_back(digits[i]);
        }
        output = grouped + " bytes";
        return ',';
    }
    const double x = static_cast<double>(size);
    char number[64];
    const char* unit;
    char result;
    // The limits are powers of 1024, tested from the largest down so that the first match is the
    // largest unit. Negative sizes fail all three tests and are shown in plain bytes.
    if (x >= 1073741824.0) {
        std::snprintf(number, sizeof number, "%.2lf", x / 1073741824.0);
        unit = " GB";
        result = 'G';
    } else if (x >= 1048576.0) {
        std::snprintf(number, sizeof number, "%.2lf", x / 1048576.0);
        unit = " MB";
        result = 'M';
    } else if (x >= 1024.0) {
        std::snprintf(number, sizeof number, "%.2lf", x / 1024.0);
        unit = " kB";
        result = 'k';
    } else {
        std::snprintf(number, sizeof number, "%.2lf", x);
        unit = " Bytes";
        result = '\0';
    }
    output = number;
    output += unit;
    if (separator != nullptr && *separator != '\0') output += separator;
    return result;
}

// The folder keeps its final separator, so a file name can be appended directly: "/opt/lib/a.so"
// gives "/opt/lib/". A path without a separator gives an empty text, and on failure output is not
// changed.
int installDirectory(std::string& output) {
    const auto path = platform::ownModulePath();
    if (!path) return QZ_ERR_INSTALL_DIR;
    const std::size_t cut = path->rfind(platform::kSeparator);
    output = (cut == std::string::npos) ? std::string() : path->substr(0, cut + 1);
    return QZ_OK;
}

void TraceLastError(const wchar_t* functionName) {
    // The error code is read before anything else, since later calls could replace it. Call this
    // directly after the failed call.
    const std::string text = platform::errorText(platform::lastErrorCode());
    if (text.empty()) return;
    std::wstring line = functionName != nullptr ? functionName : L"";
    line += L"():";
    line += platform::toWide(text);
    core::debug(line);
}

}  // namespace quillet::api
