// The library's three outlets for text, in one place: run messages and
// progress go to the callbacks the caller registered (nothing when none is);
// diagnostics go to standard output or standard error, one line each; trace
// lines go to the platform's debug output. Tests capture all three here.
#pragma once

#include <string>

#define QZ_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace quillet::report {

// One text to the message callback, as it is.
void message(const char* text);
void message(const std::string& text);
// A printf-formatted text to the message callback (no length limit).
void messagef(const char* format, ...) QZ_PRINTF(1, 2);
// A percentage to the progress callback, with the flag 1.
void progress(int percent);

// Diagnostics to standard output and standard error.
void out(const char* format, ...) QZ_PRINTF(1, 2);
void err(const char* format, ...) QZ_PRINTF(1, 2);

// A trace line to the debug output.
void debug(const std::wstring& text);

// printf into a std::string.
std::string format(const char* format, ...) QZ_PRINTF(1, 2);

// While a Capture is installed, out(), err() and debug() append to it instead
// of reaching their outlets. Tests only.
struct Capture {
    std::string out;
    std::string err;
    std::wstring debug;
};
void setCapture(Capture* capture);

}  // namespace quillet::report
