#include "viewer_options.h"

#include <cerrno>
#include <cstdlib>

namespace quillet::viewer {

namespace {

// A whole decimal number without sign, blanks or trailing text.
bool parseCount(const std::string& text, long& value) {
    if (text.empty() || text.size() > 18) return false;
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
        const std::string& a = args[i];
        if (a == "--help" || a == "-h" || a == "-help" || a == "/?") {
            ParseResult help;
            help.kind = ParseResult::Kind::Help;
            return help;
        }
        if (a == "-i") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return fail("-i needs the path of a LAS or Q3D file");
            if (havePath) return fail("-i is given more than once");
            result.options.path = args[++i];
            havePath = true;
        } else if (a == "-points") {
            if (i + 1 >= args.size()) return fail("-points needs a number");
            if (havePoints) return fail("-points is given more than once");
            long n = 0;
            const std::string& text = args[++i];
            if (!parseCount(text, n) || n < kMinPoints || n > kMaxPoints) {
                return fail("-points must be a whole number from 1000 to 9000000, not \"" + text + "\"");
            }
            result.options.points = n;
            havePoints = true;
        } else if (a == "-software") {
            result.options.draw = DrawPath::Software;
        } else if (a == "-opengl") {
            result.options.draw = DrawPath::OpenGl;
        } else if (!a.empty() && a[0] == '-') {
            return fail("unknown option \"" + a + "\"");
        } else {
            return fail("unexpected argument \"" + a + "\" (the file is given with -i)");
        }
    }
    if (!havePath) return fail("no file given: use -i PATH");
    return result;
}

std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " -i FILE [-points N] [-opengl | -software]\n"
           "Shows a point cloud in 3D, coloured by elevation.\n"
           "\n"
           "  -i FILE      the cloud to show: a LAS file (1.0 to 1.2, formats 0 to 3)\n"
           "               or a compressed .q3d file, decoded in memory\n"
           "  -points N    show at most N points, from 1000 to 9000000 (default 1000000);\n"
           "               a larger file is shown as a uniform random sample of N points\n"
           "  -opengl      draw with OpenGL, also where it is a software renderer\n"
           "  -software    draw without OpenGL\n"
           "               (by default OpenGL is used where the graphics hardware runs it)\n"
           "  --help       show this text\n"
           "\n"
           "In the view: drag to orbit, wheel to zoom, right button or Shift+drag to pan;\n"
           "R resets the view, T top, S side, P perspective, + and - change the point size.\n";
}

}  // namespace quillet::viewer
