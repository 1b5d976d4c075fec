// Command line of orvisel: "-i PATH -points N" as corvane passes it, the long
// forms "--input", "--points N" (or "--points=N"), "--opengl", "--software",
// "--snapshot FILE.png", "--colour WHAT", "--interactive", "--help". Parsing is pure: it
// never prints or exits, it returns what was asked for or one clear error text.
#pragma once

#include <string>
#include <vector>

#include "view_cloud.h"

namespace quillet::viewer {

inline constexpr long kMinPoints = 1000;
inline constexpr long kMaxPoints = 9000000;
inline constexpr long kDefaultPoints = 1000000;

// How the view is drawn. Automatic takes OpenGL when the machine has a
// hardware renderer and the viewer's own multi-threaded raster otherwise
// (which beats a software OpenGL such as Mesa's llvmpipe many times over).
enum class DrawPath { Automatic, OpenGl, Software };

struct ViewerOptions {
    std::string path;              // the LAS or Q3D file to show
    long points = kDefaultPoints;  // at most this many points are shown
    DrawPath draw = DrawPath::Automatic;
    std::string snapshot;                   // save the first frame as this PNG file and exit
    bool interactive = false;               // "--interactive": errors are shown in a box too
    ColourBy colour = ColourBy::Elevation;  // "--colour elevation|intensity|classification"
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

// The environment variable through which corvane says it started the viewer.
inline constexpr const char* kInteractiveVariable = "ORVISEL_INTERACTIVE";

// Whether errors are shown in a message box besides standard error: only when
// the viewer was started from corvane (environment value "1") or from a
// desktop launcher ("--interactive" among args), never for a snapshot.
bool startedInteractively(const std::vector<std::string>& args, const char* environmentValue);

}  // namespace quillet::viewer
