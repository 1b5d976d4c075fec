// Command line of orvisel: "-i PATH -points N" as corvane passes it, plus
// "--help" and "-software". Parsing is pure: it never prints or exits, it
// returns what was asked for or one clear error text.
#pragma once

#include <string>
#include <vector>

namespace quillet::viewer {

inline constexpr long kMinPoints = 1000;
inline constexpr long kMaxPoints = 9000000;
inline constexpr long kDefaultPoints = 1000000;

struct ViewerOptions {
    std::string path;               // the LAS or Q3D file to show
    long points = kDefaultPoints;   // at most this many points are shown
    bool software = false;          // draw with QPainter even when OpenGL works
};

struct ParseResult {
    enum class Kind { Run, Help, Error };
    Kind kind = Kind::Error;
    ViewerOptions options;
    std::string error;  // set for Kind::Error
};

// args excludes the program name.
ParseResult parseArguments(const std::vector<std::string>& args);

// The text that "--help" prints; program is the name to show.
std::string usageText(const std::string& program);

}  // namespace quillet::viewer
