/*
 * Turns the argument list into a ParseResult, decides whether errors also go to a message box, and
 * builds the help text. parseArguments walks the arguments once from left to right and leaves at
 * the first problem or help request, so the earlier one decides: "--points 5 --help" gives the
 * error, "--help --points 5" the help. Values are checked as they are read, a missing file only
 * after the last argument. startedInteractively scans the raw arguments itself, so it does not
 * depend on a successful parse.
 */
#include "viewer_options.h"

#include <cerrno>
#include <cstdlib>

namespace quillet::viewer {

namespace {

// A whole decimal number without sign, blanks or trailing text.
bool parseCount(const std::string& text, long& value) {
    // Eighteen digits reach at most 999999999999999999, which fits in a long long, so strtoll
    // below cannot overflow. Longer text is refused even when it is only leading zeros.
    if (text.empty() || text.size() > 18) return false;
    // strtoll would skip leading blanks and take a sign, so " 5000" and "+5000" have to be turned
    // away before it.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    value = static_cast<long>(v);
    return true;
}

// Starts from a fresh ParseResult, so options read before the error are not handed back.
ParseResult fail(std::string text) {
    ParseResult r;
    r.kind = ParseResult::Kind::Error;
    r.error = std::move(text);
    return r;
}

}  // namespace

ParseResult parseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    result.kind = ParseResult::Kind::Run;
    bool havePath = false;
    bool havePoints = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A copy, because the "=value" part is cut off it below; args[i] keeps the full text for
        // the unknown option message.
        std::string a = args[i];
        std::string attached;  // the value of "--name=value"
        bool hasAttached = false;
        // Only double-dash names are split, at the first '=': "--input=a=b.las" gives "--input"
        // and "a=b.las". "-points=5000" stays whole and ends as an unknown option.
        if (a.rfind("--", 0) == 0) {
            if (const std::size_t eq = a.find('='); eq != std::string::npos) {
                attached = a.substr(eq + 1);
                a.erase(eq);
                hasAttached = true;
            }
        }
        // The value of an option: attached, or the next argument.
        auto value = [&](std::string& out) {
            // An attached value counts even when it is empty, so "--input=" does not swallow the
            // next argument; the path options then refuse the empty text.
            if (hasAttached) {
                out = attached;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            // Advances the loop's own index so that the value is not read again as an option. It
            // is taken whatever it looks like: "-i --help" makes "--help" the path.
            out = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h" || a == "-help" || a == "/?") {
            ParseResult help;
            help.kind = ParseResult::Kind::Help;
            return help;
        }
        if (a == "-i" || a == "--input") {
            std::string path;
            if (!value(path) || path.empty()) return fail(a + " needs the path of a LAS or Q3D file");
            if (havePath) return fail(a + " is given more than once");
            result.options.path = path;
            havePath = true;
        } else if (a == "-points" || a == "--points") {
            std::string text;
            if (!value(text)) return fail(a + " needs a number");
            if (havePoints) return fail(a + " is given more than once");
            long n = 0;
            // n is compared only after parseCount has succeeded. Both limits are themselves
            // accepted, so 1000 passes and 999 does not. The message spells the limits out in
            // digits and has to change together with kMinPoints and kMaxPoints.
            if (!parseCount(text, n) || n < kMinPoints || n > kMaxPoints) {
                return fail(a + " must be a whole number from 1000 to 9000000, not \"" + text + "\"");
            }
            result.options.points = n;
            havePoints = true;
        } else if (a == "--snapshot") {
            std::string path;
            if (!value(path) || path.empty()) return fail("--snapshot needs the path of a PNG file to write");
            // Unlike the input path and the point count, a repeated snapshot or colour option is
            // no error; the last one wins.
            result.options.snapshot = path;
        } else if (a == "--colour" || a == "--color" || a == "-colour") {
            std::string what;
            if (!value(what)) return fail(a + " needs elevation, intensity or classification");
            if (what == "elevation") {
                result.options.colour = ColourBy::Elevation;
            } else if (what == "intensity") {
                result.options.colour = ColourBy::Intensity;
            } else if (what == "classification" || what == "class") {
                result.options.colour = ColourBy::Classification;
            } else {
                return fail(a + " must be elevation, intensity or classification, not \"" + what + "\"");
            }
        } else if ((a == "-software" || a == "--software") && !hasAttached) {
            // Switches take no value: with one attached, as in "--software=1", the test fails and
            // the argument falls through to the unknown option error. When both drawing switches
            // are given, the later one holds.
            result.options.draw = DrawPath::Software;
        } else if ((a == "-opengl" || a == "--opengl") && !hasAttached) {
            result.options.draw = DrawPath::OpenGl;
        } else if (a == "--interactive" && !hasAttached) {
            result.options.interactive = true;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option \"" + args[i] + "\"");
        } else {
            return fail("unexpected argument \"" + a + "\" (the file is given with -i)");
        }
    }
    // Reached only when each argument was accepted; an empty argument list ends here too.
    if (!havePath) return fail("no file given: use -i PATH");
    return result;
}

bool startedInteractively(const std::vector<std::string>& args, const char* environmentValue) {
    bool interactive = environmentValue != nullptr && std::string(environmentValue) == "1";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--interactive") interactive = true;
        // Returns at once, overruling both the environment value and an "--interactive" before or
        // after it. Both spellings are tested because the arguments are not split at '=' here.
        if (args[i] == "--snapshot" || args[i].rfind("--snapshot=", 0) == 0) return false;
    }
    return interactive;
}

// The point limits and the default are written out as digits, so this text must follow kMinPoints,
// kMaxPoints and kDefaultPoints when they change.
std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " -i FILE [--points N] [--colour WHAT] [--opengl | --software] [--snapshot FILE.png]\n"
           "Shows a point cloud in 3D, coloured by elevation, intensity or classification.\n"
           "\n"
           "  -i, --input FILE    the cloud to show: a LAS file (1.0 to 1.2, formats 0 to 3)\n"
           "                      or a compressed .q3d file, decoded in memory\n"
           "  --points N          show at most N points, from 1000 to 9000000 (default 1000000);\n"
           "                      a larger file is shown as a uniform random sample of N points\n"
           "  --colour WHAT       elevation (the default), intensity or classification; a file\n"
           "                      without them (a .q3d file) is coloured by elevation\n"
           "  --opengl            draw with OpenGL, also where it is a software renderer\n"
           "  --software          draw without OpenGL\n"
           "                      (by default OpenGL is used where the graphics hardware runs it)\n"
           "  --snapshot FILE.png save the first view as a PNG image and exit; needs no display\n"
           "  --interactive       show errors in a message box too (for desktop launchers)\n"
           "  -h, --help          show this text\n"
           "The single-dash forms -points, -opengl and -software are accepted as well.\n"
           "Errors go to standard error with exit status 1; a message box shows them too when\n"
           "the viewer was started from corvane or with --interactive.\n"
           "\n"
           "In the view: drag to orbit, wheel to zoom, right button or Shift+drag to pan;\n"
           "R resets the view, T top, S side, P perspective, + and - change the point size,\n"
           "Ctrl+S saves the view as an image.\n";
}

}  // namespace quillet::viewer
