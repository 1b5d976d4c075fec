// Command line of orvisel: "-i PATH -points N" as corvane passes it, plus
// "--help", "-opengl" and "-software". Parsing is pure: it never prints or exits, it
// returns what was asked for or one clear error text.
#pragma once

#include <string>
#include <vector>

namespace quillet::viewer {

inline constexpr long kMinPoints = 1000;
inline constexpr long kMaxPoints = 9000000;
inline constexpr long kDefaultPoints = 1000000;

// How the view is drawn. Automatic takes OpenGL when the machine has a
// hardware renderer and the viewer's own multi-threaded raster otherwise
// (which beats a software OpenGL such as Mesa's llvmpipe many times over).
enum class DrawPath { Automatic, OpenGl, Software };

struct ViewerOptions {
    std::string path;               // the LAS or Q3D file to show
    long points = kDefaultPoints;   // at most this many points are shown
    DrawPath draw = DrawPath::Automatic;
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
