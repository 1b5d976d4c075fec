// quillet: the command-line face of libquillet2. Compresses and decompresses
// through the library's exports only, one file at a time per process (the
// library serves one call at a time), several at once in child processes;
// tells what a Q3D file holds, checks a decompression against its original,
// and writes the synthetic sample tile.
//
// Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage
// error. Summaries go to standard output (one line or one JSON object per
// file), errors and the library's messages to standard error.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "child_runs.h"
#include "cli_text.h"
#include "point_check.h"
#include "q3d_summary.h"
#include "synth_las.h"

#ifndef QUILLET_VERSION
// Applies when the build defines no QUILLET_VERSION itself. A definition from the build must also
// be a string literal, since main hands it to printf for %s.
#define QUILLET_VERSION "2"
#endif

namespace fs = std::filesystem;
using namespace quillet::tool;

namespace {

// These values also carry results between processes: with several jobs the parent takes a child's
// exit code 0 as success and every other code as a failed file.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// Command line

struct Options {
    std::string command;
    std::vector<std::string> inputs;
    // Absent and given are different cases: without a value, planOutputs puts each output beside
    // its input. An empty path is refused during parsing, so a value held here names something.
    std::optional<std::string> output;
    // The defaults here are repeated as text in kCommandHelp (1.0, las, 2000000, seed 1), so a
    // change has to be made in both places.
    double resolution = 1.0;
    bool xyz = false;
    std::string outputType = "las";
    std::string logPath;
    bool overwriteLog = false;
    // At least 1 once parsing is done: "-j 0" is replaced there by the core count, so runPipeline
    // never sees 0.
    int jobs = 1;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    bool child = false;  // run by a parent quillet: no progress bar
    std::int64_t points = 2000000;
    std::uint64_t seed = 1;
};

const char* const kToolHelp =
    "Usage: quillet COMMAND [OPTIONS] FILE...\n"
    "Lossy compression of airborne LiDAR point clouds into Q3D files.\n"
    "\n"
    "Commands:\n"
    "  compress    LAS (or XYZ binary) files to Q3D\n"
    "  decompress  Q3D files to LAS, XYZ binary or XYZ text\n"
    "  info        what a Q3D file holds, without writing points\n"
    "  verify      check a Q3D file against the cloud it was made from\n"
    "  synth       write a synthetic airborne LiDAR tile (LAS 1.2)\n"
    "\n"
    "quillet COMMAND --help shows the options of a command; quillet --version the version.\n";

// The keys double as the list of known commands: main looks a command up here before it parses
// anything else. A new command needs an entry here, its options in takes() and a branch in main,
// where whatever is not matched earlier runs as synth.
const std::map<std::string, const char*> kCommandHelp = {
    {"compress",
     "Usage: quillet compress INPUT... [-o OUT] [-r RES] [--xyz] [--log FILE [--overwrite-log]]\n"
     "                        [-j N] [-f] [-q|-v] [--json]\n"
     "Compresses each input to a Q3D file. Every point moves to the centre of its\n"
     "sub-cell of edge RES, so by at most RES / 2 along each axis.\n"
     "\n"
     "  -o, --output OUT     the output file (one input) or folder (several inputs,\n"
     "                       created if missing); default: beside the input, as .q3d\n"
     "  -r, --resolution RES sub-cell edge in the units of the coordinates (default 1.0)\n"
     "      --xyz            the inputs are XYZ binary files, not LAS\n"
     "      --log FILE       append a result row per file to the run log FILE\n"
     "      --overwrite-log  start the run log afresh with its heading\n"
     "  -j, --jobs N         compress N files at once (0: one per core)\n"
     "  -f, --force          replace existing outputs\n"
     "  -q, --quiet          print only errors\n"
     "  -v, --verbose        show the library's messages\n"
     "      --json           one JSON object per file instead of the summary line\n"},
    {"decompress",
     "Usage: quillet decompress INPUT.q3d... [-o OUT] [-t las|xyz|ascii] [--log FILE [--overwrite-log]]\n"
     "                          [-j N] [-f] [-q|-v] [--json]\n"
     "Decompresses each Q3D file to a point cloud.\n"
     "\n"
     "  -o, --output OUT     the output file (one input) or folder (several inputs,\n"
     "                       created if missing); default: beside the input, as .las,\n"
     "                       .xyz or .xyz.txt\n"
     "  -t, --type TYPE      las (LAS 1.2, scale 0.01), xyz (XYZ binary) or ascii (XYZ\n"
     "                       text, 6 significant digits); default las\n"
     "      --log FILE       append a result row per file to the run log FILE\n"
     "      --overwrite-log  start the run log afresh with its heading\n"
     "  -j, --jobs N         decompress N files at once (0: one per core)\n"
     "  -f, --force          replace existing outputs\n"
     "  -q, --quiet          print only errors\n"
     "  -v, --verbose        show the library's messages\n"
     "      --json           one JSON object per file instead of the summary line\n"},
    {"info",
     "Usage: quillet info FILE.q3d... [--json]\n"
     "Shows what each Q3D file holds: file base, version, bounds, resolution, tiles,\n"
     "blocks, occupied cells, the number of points that decompression gives, the\n"
     "archive size and the bits per point.\n"
     "\n"
     "      --json           one JSON object per file\n"},
    {"verify",
     "Usage: quillet verify INPUT.las FILE.q3d [--xyz] [--json]\n"
     "Decodes FILE.q3d and checks it against the cloud it was made from: every input\n"
     "point must have a decoded point within r / 2 on each axis, and every decoded\n"
     "point an input point within r / 2. Exit status 0 only when both hold.\n"
     "\n"
     "      --xyz            INPUT is an XYZ binary file, not LAS\n"
     "      --json           the figures as one JSON object\n"},
    {"synth",
     "Usage: quillet synth OUTPUT.las [-n POINTS] [--seed S] [-f] [-q] [--json]\n"
     "Writes a deterministic synthetic airborne LiDAR tile of one square kilometre:\n"
     "rolling terrain, flat-roofed buildings, trees with several returns per pulse\n"
     "and a flat lake (LAS 1.2, point format 1, scale 0.01).\n"
     "\n"
     "  -n, --points POINTS  number of points (default 2000000)\n"
     "      --seed S         seed of the scene (default 1)\n"
     "  -f, --force          replace an existing file\n"
     "  -q, --quiet          print only errors\n"
     "      --json           the figures as one JSON object\n"},
};

// Not derived from std::exception, so it needs its own catch clause. parseArguments and
// planOutputs throw it, and main turns it into exit status 2 with a hint at the command's help.
struct UsageError {
    std::string message;
};

// Which options each command takes.
bool takes(const std::string& command, const std::string& option) {
    // Options appear here under their canonical names, the short form where there is one, so
    // canonicalOption has to run first: "--output" would not be found, "-o" is. An option listed
    // here also needs its branch in parseArguments, or it would be accepted and do nothing.
    static const std::map<std::string, std::set<std::string>> allowed = {
        {"compress",
         {"-o", "-r", "--xyz", "--log", "--overwrite-log", "-j", "-f", "-q", "-v", "--json", "--child"}},
        {"decompress", {"-o", "-t", "--log", "--overwrite-log", "-j", "-f", "-q", "-v", "--json", "--child"}},
        {"info", {"--json"}},
        {"verify", {"--xyz", "--json", "-v"}},
        {"synth", {"-n", "--seed", "-f", "-q", "--json"}},
    };
    auto it = allowed.find(command);
    return it != allowed.end() && it->second.count(option) > 0;
}

// Maps a long spelling to its short one, so that parsing compares a single name per option. Names
// without a short form, such as "--log", and unknown ones come back unchanged; takes() then
// decides whether the command accepts them.
std::string canonicalOption(const std::string& arg) {
    static const std::map<std::string, std::string> longNames = {
        {"--output", "-o"}, {"--resolution", "-r"}, {"--type", "-t"},    {"--jobs", "-j"},
        {"--force", "-f"},  {"--quiet", "-q"},      {"--verbose", "-v"}, {"--points", "-n"},
    };
    auto it = longNames.find(arg);
    return it != longNames.end() ? it->second : arg;
}

// Parses everything after the command. Throws UsageError (caught in main).
Options parseArguments(const std::string& command, const std::vector<std::string>& args, bool& help) {
    // When help is asked for, this returns at once with half-filled options and none of the
    // closing checks done, so the caller must test the help flag before it uses the result.
    Options o;
    o.command = command;
    bool sawLog = false, sawOverwrite = false;
    for (std::size_t n = 0; n < args.size(); ++n) {
        std::string arg = args[n];
        // Whatever follows "--" is an input, even a name that begins with a dash. runPipeline
        // relies on this when it passes an input to a child process.
        if (arg == "--") {
            o.inputs.insert(o.inputs.end(), args.begin() + static_cast<long>(n) + 1, args.end());
            break;
        }
        // Tested before takes(), so that help works for each command without being in its table.
        // An option that wants a value has already swallowed its successor, so in "-o --help" the
        // second word is the output path.
        if (arg == "-h" || arg == "--help") {
            help = true;
            return o;
        }
        // A lone "-" and an empty argument are too short to be options and count as inputs.
        if (arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        std::string value;
        // Only long options may carry their value after "=", and the split is at the first one:
        // "--log=a=b" gives the option "--log" and the value "a=b". "-r=5" stays whole and is
        // refused as an unknown option.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        std::string opt = canonicalOption(arg);
        if (!takes(command, opt)) throw UsageError{"unknown option '" + arg + "' for " + command};
        // Yields the value written after "=" or else the next argument. In the second case it
        // advances n, which the lambda holds by reference, so that the loop does not read the
        // value again as an option or input. Call it once per option.
        auto needValue = [&]() -> std::string {
            if (!value.empty()) return value;
            if (n + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
            return args[++n];
        };
        if (opt == "-o") {
            o.output = needValue();
            if (o.output->empty()) throw UsageError{"the output path is empty"};
        } else if (opt == "-r") {
            std::string v = needValue();
            auto r = parseDouble(v);
            // Written as "not above 0" rather than "at most 0" because comparisons with NaN are
            // false: this form refuses NaN as well as zero and negative numbers.
            if (!r || !(*r > 0.0))
                throw UsageError{"the resolution must be a finite number above 0, not '" + v + "'"};
            o.resolution = *r;
        } else if (opt == "-t") {
            o.outputType = needValue();
            if (o.outputType != "las" && o.outputType != "xyz" && o.outputType != "ascii") {
                throw UsageError{"the output type must be las, xyz or ascii, not '" + o.outputType + "'"};
            }
        } else if (opt == "--log") {
            o.logPath = needValue();
            if (o.logPath.empty()) throw UsageError{"the log path is empty"};
            sawLog = true;
        } else if (opt == "-j") {
            std::string v = needValue();
            auto j = parseInteger(v, 0, 1024);
            if (!j)
                throw UsageError{"the number of jobs must be a whole number from 0 to 1024, not '" + v + "'"};
            o.jobs = static_cast<int>(*j);
            // hardware_concurrency may return 0 when the core count is unknown; the lower limit of
            // 1 keeps the job count usable.
            if (o.jobs == 0) o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        } else if (opt == "-n") {
            std::string v = needValue();
            auto p = parseInteger(v, 1, INT32_MAX);
            if (!p)
                throw UsageError{"the number of points must lie between 1 and 2147483647, not '" + v + "'"};
            o.points = *p;
        } else if (opt == "--seed") {
            std::string v = needValue();
            // The upper limit is that of a signed 64-bit number, and the lower limit of 0 makes
            // the cast to the unsigned seed exact.
            auto s = parseInteger(v, 0, INT64_MAX);
            if (!s) throw UsageError{"the seed must be a whole number of at least 0, not '" + v + "'"};
            o.seed = static_cast<std::uint64_t>(*s);
        } else if (opt == "--xyz") {
            o.xyz = true;
        } else if (opt == "--overwrite-log") {
            o.overwriteLog = true;
            sawOverwrite = true;
        } else if (opt == "-f") {
            o.force = true;
        } else if (opt == "-q") {
            o.quiet = true;
        } else if (opt == "-v") {
            o.verbose = true;
        } else if (opt == "--json") {
            o.json = true;
        } else if (opt == "--child") {
            o.child = true;
        }
        // Options with a value have used it up in needValue; for a switch it would be dropped
        // silently, so "--json=1" is refused here. The switch has been set by then, but the
        // exception discards the options. A new switch has to be added to this list.
        if (!value.empty() && (opt == "--xyz" || opt == "--overwrite-log" || opt == "-f" || opt == "-q" ||
                               opt == "-v" || opt == "--json" || opt == "--child")) {
            throw UsageError{"option " + arg + " takes no value"};
        }
    }
    // Checks between options wait until the loop is over, so the order on the command line does
    // not matter: "--overwrite-log" may stand before "--log".
    if (o.quiet && o.verbose) throw UsageError{"-q and -v exclude each other"};
    if (sawOverwrite && !sawLog) throw UsageError{"--overwrite-log needs --log FILE"};
    if (o.inputs.empty()) throw UsageError{"no input file given"};
    // The order matters as well as the number: runVerify takes the first name as the original
    // cloud and the second as the archive.
    if (command == "verify" && o.inputs.size() != 2) throw UsageError{"verify takes INPUT and FILE.q3d"};
    if (command == "synth" && o.inputs.size() != 1) throw UsageError{"synth takes one OUTPUT.las"};
    return o;
}

// ---------------------------------------------------------------------------
// Files

bool isFile(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file passes as a file. A path that
    // cannot be examined, for instance for lack of permission on its folder, counts as no file.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    // lstat looks at the link itself, unlike the two tests above. A dangling link therefore
    // exists: as an output it is refused without -f, and as an input it is reported as "not a
    // regular file" rather than "no such file".
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Why a path cannot be read as an input file.
std::string missingReason(const std::string& path) {
    return exists(path) ? "not a regular file" : "no such file";
}

std::int64_t fileSize(const std::string& path) {
    struct stat st {};
    // A negative size means unknown; jsonCount writes it as null, and printReport computes no
    // ratio from it.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string absolute(const std::string& path) {
    // Gives paths one spelling so that runPipeline can compare them: "out/../a.q3d" and "a.q3d"
    // become equal. The work is done on the text, so the file need not exist, and symbolic links
    // are not resolved. If the current folder cannot be found, the path comes back as it was.
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// The point count that a LAS or XYZ binary file announces; -1 when unknown.
std::int64_t announcedPoints(const std::string& path, bool xyz) {
    std::ifstream in(path, std::ios::binary);
    // 111 bytes reach just past the 32-bit point count of a LAS header, which starts at byte 107.
    unsigned char b[111] = {0};
    if (xyz) {
        if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
        // Puts the little-endian count together byte by byte, whatever the byte order of the
        // machine: 80 84 1E 00 (hex) gives 0x001E8480, which is 2,000,000. The top byte is made
        // unsigned before the shift, because as an int it could be shifted into the sign bit.
        std::int32_t n = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                                   (static_cast<unsigned>(b[3]) << 24));
        return n;
    }
    // A file shorter than the header part needed, or one without the LASF signature, gives
    // "unknown" instead of a made-up count. This figure is only reported; the library reads the
    // file for itself.
    if (!in.read(reinterpret_cast<char*>(b), 111) || std::memcmp(b, "LASF", 4) != 0) return -1;
    // The count is combined as an unsigned number and widened afterwards, so that one above
    // 2,147,483,647 stays positive and is not mistaken for the -1 of an unknown count.
    return static_cast<std::int64_t>(b[107] | (b[108] << 8) | (b[109] << 16) |
                                     (static_cast<std::uint32_t>(b[110]) << 24));
}

std::string outputExtension(const Options& o) {
    if (o.command == "compress") return ".q3d";
    if (o.outputType == "xyz") return ".xyz";
    if (o.outputType == "ascii") return ".xyz.txt";
    return ".las";
}

// The codes that QZ_Decompress takes. Everything but las and xyz ends as 3, which is right only
// because parseArguments has let through no fourth type.
int libraryOutputType(const std::string& type) { return type == "las" ? 1 : type == "xyz" ? 2 : 3; }

// Output names: one input with -o FILE (or an existing folder), several inputs
// with -o DIR; without -o beside the input with its extension replaced.
std::vector<std::string> planOutputs(const Options& o, bool& makeFolder) {
    // The result has one output per input in the same order; runPipeline pairs the two lists by
    // index. Nothing is created here: the caller learns through makeFolder that the folder is
    // still to be made.
    makeFolder = false;
    std::vector<std::string> outputs;
    const std::string ext = outputExtension(o);
    // With several inputs -o names a folder whether or not it exists. With one input it does so
    // only if the folder is there already: "-o out" writes into an existing folder out, but
    // creates a file called out otherwise.
    bool intoFolder = o.output && (o.inputs.size() > 1 || isDir(*o.output));
    if (intoFolder && exists(*o.output) && !isDir(*o.output)) {
        throw UsageError{"-o " + *o.output + " must be a folder for several inputs"};
    }
    // Dereferencing the output is sound because intoFolder can be true only when -o was given; the
    // && keeps that order.
    makeFolder = intoFolder && !exists(*o.output);
    for (const std::string& input : o.inputs) {
        fs::path name = fs::path(input).filename();
        // Only the last extension is replaced: "tile.v2.las" becomes "tile.v2.q3d". Inputs of the
        // same name from different folders get the same output name in a common folder, which
        // runPipeline detects and refuses.
        name.replace_extension(ext);
        if (intoFolder) {
            outputs.push_back((fs::path(*o.output) / name).string());
        } else if (o.output) {
            outputs.push_back(*o.output);
        } else {
            // A bare file name has an empty parent path, and joining that with the name leaves the
            // name alone, so the output lands in the current folder.
            outputs.push_back((fs::path(input).parent_path() / name).string());
        }
    }
    return outputs;
}

// ---------------------------------------------------------------------------
// Library callbacks: messages (shown with -v) and the progress bar.

struct RunView {
    bool verbose = false;
    bool bar = false;
    std::string name;
    std::chrono::steady_clock::time_point start;
    // Kept whether or not messages are shown, because decompressOne searches them for the point
    // count after the run. endRun leaves them in place; the next beginRun clears them.
    std::vector<std::string> messages;
    int lastPercent = -1;
};
// The callbacks get no context argument, so their state has to be global. That holds for one
// library call at a time in a process, which is why parallel work goes to child processes and not
// to threads.
RunView g_view;

// The steady clock keeps the durations right when the system time is set during a run.
double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void onMessage(const char* text) {
    if (text == nullptr) return;
    std::string line(text);
    // A carriage return in a message would send the cursor back to the start of the line and let
    // later text overwrite it.
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    g_view.messages.push_back(line);
    if (g_view.verbose) {
        // Returns to the first column and erases to the end of the line, so that the message takes
        // the place of the bar instead of being appended to it. The next progress call draws the
        // bar again.
        if (g_view.bar) std::fputs("\r\033[K", stderr);
        std::fputs(line.c_str(), stderr);
        // Adds a line end only where the message lacks one. The test for empty comes first because
        // back() must not be called on an empty string.
        if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

int onProgress(int percent, int /*flag*/) {
    if (!g_view.bar) return 0;
    // The bar length depends on this range: a negative percentage would turn into a huge size in
    // the cast below, and one above 100 would give more marks than the bar is wide.
    percent = std::clamp(percent, 0, 100);
    g_view.lastPercent = percent;
    constexpr int kWidth = 24;
    // Integer division rounds down, so 50 percent fills 12 of the 24 places and 99 percent fills
    // 23; the bar is full at 100 only.
    int filled = percent * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    // A name above 32 bytes keeps its end, which tells files in the same folder apart: three dots
    // and the last 29 bytes fill the 32 columns of the format exactly.
    std::string name =
        g_view.name.size() > 32 ? "..." + g_view.name.substr(g_view.name.size() - 29) : g_view.name;
    std::fprintf(stderr, "\r\033[K%-32s %3d%% [%s] %6.1f s", name.c_str(), percent, bar.c_str(),
                 secondsSince(g_view.start));
    std::fflush(stderr);
    return 0;
}

void clearBar() {
    if (g_view.bar) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

// While alive, what the library prints on standard output goes to standard
// error, so that standard output carries only the tool's summaries.
class LibraryConsole {
public:
    LibraryConsole() {
        // Text that the tool has already buffered must leave before the descriptor is switched, or
        // it would come out on standard error.
        std::fflush(stdout);
        // The switch is made at descriptor level and so affects the whole process, whichever way
        // the library prints. If the duplicate cannot be made, nothing is redirected, since there
        // would be no way back.
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~LibraryConsole() {
        // What the library left in the buffer must go out while the descriptor still points to
        // standard error; flushed after the restore, it would mix with the summaries. For the same
        // reason callers keep this object in a small block that ends before they print.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor a second time, perhaps after its
    // number had been given to another file.
    LibraryConsole(const LibraryConsole&) = delete;
    LibraryConsole& operator=(const LibraryConsole&) = delete;

private:
    int saved_ = -1;
};

// Resets the shared state before the callbacks are installed, so that no message or progress of a
// new run meets the name, start time or messages of the last one. Pair each call with endRun.
void beginRun(const Options& o, const std::string& name) {
    g_view.verbose = o.verbose;
    // The bar redraws itself with terminal control codes, so it is left out when standard error is
    // a file or pipe. A child process also goes without, as the parent collects its output and
    // prints it in one piece.
    g_view.bar = !o.quiet && !o.child && ::isatty(STDERR_FILENO) == 1;
    g_view.name = name;
    g_view.start = std::chrono::steady_clock::now();
    g_view.messages.clear();
    g_view.lastPercent = -1;
    QZ_SetMessageFunc(onMessage);
    QZ_SetProgressFunc(onProgress);
}

// Takes the bar off the screen and detaches the callbacks. Start time and messages survive, so
// results of the run can still be read from g_view until the next beginRun.
void endRun() {
    clearBar();
    QZ_SetMessageFunc(nullptr);
    QZ_SetProgressFunc(nullptr);
}

std::string libraryText(int status) { return wideToUtf8(QZ_GetMessage(status)); }

// ---------------------------------------------------------------------------
// Reporting one file

struct FileReport {
    std::string input, output;
    // Failure is the starting state: compressOne and decompressOne set this as their last step, so
    // an early return counts as a failure without further work.
    bool ok = false;
    std::optional<int> status;  // the library's, when it gave one
    std::string error;
    // -1 stands for unknown and is printed as null in JSON; the summary line shows "?" for an
    // unknown point count.
    std::int64_t inputBytes = -1, outputBytes = -1, pointsIn = -1, pointsOut = -1;
    double resolution = 0, seconds = 0;
};

std::string jsonNumber(double v) {
    // JSON has no notation for NaN or infinity, and writing them as they are would make the whole
    // object unreadable.
    if (!std::isfinite(v)) return "null";
    return fmt::format("{:.10g}", v);
}

std::string jsonCount(std::int64_t v) { return v < 0 ? "null" : std::to_string(v); }

// A failure is written to standard error even with -q, and with --json there is an object on
// standard output too, so that a script finds one result per file. Without --json a failed file
// leaves standard output empty.
void printReport(const Options& o, const FileReport& r) {
    const bool compress = o.command == "compress";
    if (!r.ok) {
        std::string line = "quillet: " + o.command + ": " + r.input + ": " + r.error;
        if (r.status) line += fmt::format(" (library status {})", *r.status);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (o.quiet) return;
    // Stays NaN unless both sizes are known and above zero, which also avoids dividing by zero;
    // jsonNumber turns it into null.
    double ratio = NAN;
    if (r.inputBytes > 0 && r.outputBytes > 0) {
        // Uncompressed size over compressed size in both directions, which is why the operands
        // swap. A cloud of 28,000,000 bytes and a Q3D file of 2,000,000 give 14 for compress and
        // for decompress alike.
        ratio = compress ? static_cast<double>(r.inputBytes) / static_cast<double>(r.outputBytes)
                         : static_cast<double>(r.outputBytes) / static_cast<double>(r.inputBytes);
    }
    if (o.json) {
        std::string j = "{\"command\":\"" + o.command + "\",\"input\":\"" + jsonEscape(r.input) +
                        "\",\"output\":\"" + jsonEscape(r.output) + "\",\"ok\":" + (r.ok ? "true" : "false");
        if (r.ok) {
            j += ",\"input_bytes\":" + jsonCount(r.inputBytes) +
                 ",\"output_bytes\":" + jsonCount(r.outputBytes) + ",\"ratio\":" + jsonNumber(ratio) +
                 ",\"points_in\":" + jsonCount(r.pointsIn) + ",\"points_out\":" + jsonCount(r.pointsOut) +
                 ",\"resolution\":" + jsonNumber(r.resolution) +
                 ",\"error_bound\":" + jsonNumber(r.resolution / 2.0) +
                 ",\"seconds\":" + fmt::format("{:.3f}", r.seconds);
        } else {
            j += ",\"status\":" + (r.status ? std::to_string(*r.status) : std::string("null")) +
                 ",\"error\":\"" + jsonEscape(r.error) + "\"";
        }
        j += "}";
        std::printf("%s\n", j.c_str());
    } else if (r.ok) {
        auto count = [](std::int64_t v) { return v < 0 ? std::string("?") : groupThousands(v); };
        std::printf("%s -> %s: %s -> %s bytes, ratio %.2f, points %s -> %s, error <= %g, %.2f s\n",
                    r.input.c_str(), r.output.c_str(), groupThousands(r.inputBytes).c_str(),
                    groupThousands(r.outputBytes).c_str(), ratio, count(r.pointsIn).c_str(),
                    count(r.pointsOut).c_str(), r.resolution / 2.0, r.seconds);
    }
    std::fflush(stdout);
}

// The number in the library's "%d points extracted from compressed data" line.
std::int64_t extractedPoints(const std::vector<std::string>& messages) {
    // The text after the number is checked by way of a second conversion: sscanf returns 2 only if
    // the fixed words matched and something followed them. "1234 points extracted from compressed
    // data" gives 1234 and the tail "d". With one conversion any message starting with a number
    // would match. If the library words its message differently, the result is -1, an unknown
    // count.
    for (const std::string& m : messages) {
        long long n = 0;
        char tail[64] = {0};
        if (std::sscanf(m.c_str(), "%lld points extracted from compresse%63s", &n, tail) == 2) return n;
    }
    return -1;
}

// Calls the library, then reads the new archive back before it reports success. Each failure
// returns a report with its reason, so the caller can go on with the next file.
FileReport compressOne(const Options& o, const std::string& input, const std::string& output,
                       bool overwriteLog) {
    FileReport r;
    r.input = input;
    r.output = output;
    if (!isFile(input)) {
        r.error = missingReason(input);
        return r;
    }
    r.inputBytes = fileSize(input);
    // Taken from the file's header, so the count is what the input claims and not what the library
    // has read.
    r.pointsIn = announcedPoints(input, o.xyz);
    beginRun(o, input);
    int status;
    {
        LibraryConsole console;
        // The last argument is the input format, 1 for LAS and 2 for XYZ binary, the same codes as
        // for QZ_LoadLas in runVerify.
        status = QZ_Compress(absolute(input), absolute(output), o.resolution, std::string(), o.logPath,
                             overwriteLog ? 1 : 0, o.xyz ? 2 : 1);
    }
    // Read before the output is checked, so that the time covers the library's work and not the
    // reading back.
    r.seconds = secondsSince(g_view.start);
    endRun();
    if (status != QZ_OK) {
        r.status = status;
        r.error = libraryText(status);
        return r;
    }
    // A status of success is not enough: without this test a missing file would show up as an
    // unreadable archive, which hides the real reason.
    if (!isFile(output)) {
        r.error = "the library reported success but wrote no output file";
        return r;
    }
    r.outputBytes = fileSize(output);
    Q3dSummary summary;
    std::string why;
    if (!readQ3dSummary(output, summary, why)) {
        r.error = "the output cannot be read back: " + why;
        return r;
    }
    // The number of points that decompression will give. It can be below pointsIn, since points
    // that share a sub-cell come back as one.
    r.pointsOut = summary.points;
    // Derived from the cell edge stored in the archive, not from the -r option, so the reported
    // error bound describes the file as written.
    r.resolution = summary.resolution();
    r.ok = true;
    return r;
}

FileReport decompressOne(const Options& o, const std::string& input, const std::string& output,
                         bool overwriteLog) {
    FileReport r;
    r.input = input;
    r.output = output;
    if (!isFile(input)) {
        r.error = missingReason(input);
        return r;
    }
    r.inputBytes = fileSize(input);
    Q3dSummary summary;
    std::string why;
    // A failure is only noted at this point. The library still gets its turn, so that its own
    // status can be reported along with this reason.
    bool known = readQ3dSummary(input, summary, why);
    if (known) {
        r.pointsIn = summary.points;
        r.resolution = summary.resolution();
    }
    beginRun(o, input);
    int status;
    {
        LibraryConsole console;
        status = QZ_Decompress(absolute(input), absolute(output), o.logPath, overwriteLog ? 1 : 0,
                               libraryOutputType(o.outputType));
    }
    r.seconds = secondsSince(g_view.start);
    endRun();
    if (status != QZ_OK) {
        r.status = status;
        r.error = libraryText(status);
        // Both views of a damaged archive are given: the library's text first, then what the
        // summary reader found.
        if (!known) r.error += " (" + why + ")";
        return r;
    }
    if (!isFile(output)) {
        r.error = "the library reported success but wrote no output file";
        return r;
    }
    // The output file has been written by now and stays, but the file counts as failed, because
    // its resolution and expected point count could not be established.
    if (!known) {
        r.error = "the library decompressed it, but the archive is not a sound Q3D file: " + why;
        return r;
    }
    r.outputBytes = fileSize(output);
    // The count comes from the library's own message, independent of the summary's count in
    // pointsIn; different numbers in the report mean that the two disagree.
    r.pointsOut = extractedPoints(g_view.messages);
    r.ok = true;
    return r;
}

// ---------------------------------------------------------------------------
// compress, decompress

int runPipeline(const Options& o) {
    // Plans and checks the outputs of all files first, then works through them here or in child
    // processes. A single refusal stops the whole run with status 1 before any file is touched.
    bool makeFolder = false;
    std::vector<std::string> outputs = planOutputs(o, makeFolder);

    // Refusals, all before any work.
    std::vector<std::string> refusals;
    // Detects two inputs that lead to the same output, where the later one would overwrite the
    // earlier: a/tile.las and b/tile.las with "-o out" both give out/tile.q3d.
    std::map<std::string, std::string> claimed;  // absolute output -> input
    for (std::size_t n = 0; n < o.inputs.size(); ++n) {
        std::string absOut = absolute(outputs[n]);
        // Stands before the test for -f and ignores that option: writing to the file being read
        // could destroy the input. It applies, for instance, to compressing a file already named
        // .q3d without -o.
        if (absOut == absolute(o.inputs[n])) {
            refusals.push_back(outputs[n] + ": refused: the output would replace its own input");
        } else if (auto it = claimed.find(absOut); it != claimed.end()) {
            refusals.push_back(outputs[n] + ": refused: the output of both " + it->second + " and " +
                               o.inputs[n]);
        } else if (isDir(outputs[n])) {
            // Even -f does not get past this, as a folder is not replaced by a file.
            refusals.push_back(outputs[n] + ": refused: a folder is in the way");
        } else if (exists(outputs[n]) && !o.force) {
            refusals.push_back(outputs[n] + ": refused: exists already (use -f to replace it)");
        }
        // emplace leaves an existing entry alone, so a third input with the same output is
        // reported against the first one.
        claimed.emplace(absOut, o.inputs[n]);
    }
    // The refusals are collected and shown together, so that the user can settle all of them
    // before the next try.
    if (!refusals.empty()) {
        for (const std::string& why : refusals)
            std::fprintf(stderr, "quillet: %s: %s\n", o.command.c_str(), why.c_str());
        return kExitFailed;
    }
    if (makeFolder) {
        std::error_code ec;
        // Creates missing parent folders too. It comes after the refusals, so a refused run leaves
        // no empty folder behind, and before the child processes, which expect the folder to
        // exist.
        fs::create_directories(*o.output, ec);
        if (ec) {
            std::fprintf(stderr, "quillet: %s: %s: cannot create the folder: %s\n", o.command.c_str(),
                         o.output->c_str(), ec.message().c_str());
            return kExitFailed;
        }
    }

    bool anyFailed = false;
    const bool compress = o.command == "compress";
    // One file needs no child process, whatever -j says. A child is started with one input and
    // without -j, so it takes this branch and never starts children of its own.
    if (o.jobs <= 1 || o.inputs.size() == 1) {
        for (std::size_t n = 0; n < o.inputs.size(); ++n) {
            // If each file started the log afresh, only the row of the last would be left.
            bool overwriteLog = o.overwriteLog && n == 0;  // the rest append to the fresh log
            FileReport r = compress ? compressOne(o, o.inputs[n], outputs[n], overwriteLog)
                                    : decompressOne(o, o.inputs[n], outputs[n], overwriteLog);
            printReport(o, r);
            anyFailed = anyFailed || !r.ok;
        }
        return anyFailed ? kExitFailed : kExitOk;
    }

    // Several at once: one child process per file, reported in input order.
    std::string self = ownProgramPath();
    if (self.empty()) {
        std::fprintf(stderr, "quillet: cannot find its own program to run files in parallel\n");
        return kExitFailed;
    }
    std::vector<std::vector<std::string>> argvs;
    for (std::size_t n = 0; n < o.inputs.size(); ++n) {
        // These arguments go through parseArguments in the child, so each must be one that takes()
        // allows for the command. The output is passed explicitly, so the child need not work out
        // the name again.
        std::vector<std::string> a = {o.command, "--child", "-o", outputs[n]};
        if (compress) {
            // Seventeen significant digits bring a double back unchanged from its text: 0.1 is
            // passed as 0.10000000000000001, which reads as the same number. Fewer digits could
            // give a child a slightly different resolution.
            a.insert(a.end(), {"-r", fmt::format("{:.17g}", o.resolution)});
            if (o.xyz) a.push_back("--xyz");
        } else {
            a.insert(a.end(), {"-t", o.outputType});
        }
        if (!o.logPath.empty()) a.insert(a.end(), {"--log", o.logPath});
        if (o.overwriteLog && n == 0) a.push_back("--overwrite-log");
        // The child repeats the checks for existing outputs, so without this it would refuse what
        // the parent has already allowed.
        if (o.force) a.push_back("-f");
        if (o.quiet) a.push_back("-q");
        if (o.verbose) a.push_back("-v");
        if (o.json) a.push_back("--json");
        // The "--" keeps an input such as "-a.las" from being read as an option by the child.
        a.insert(a.end(), {"--", o.inputs[n]});
        argvs.push_back(std::move(a));
    }
    const bool counter = !o.quiet && ::isatty(STDERR_FILENO) == 1;
    std::size_t finished = 0;
    // The lambda changes anyFailed and finished, locals held by reference and without a lock, so
    // runChildren has to call it for one child at a time and not after it has returned.
    runChildren(self, argvs, o.jobs, o.overwriteLog, [&](std::size_t n, const ChildResult& c) {
        // Erases the counter, which was printed without a line end, so that the child's output
        // starts on a clean line.
        if (counter) std::fputs("\r\033[K", stderr);
        // The child's messages and errors came before its summary.
        std::fwrite(c.err.data(), 1, c.err.size(), stderr);
        std::fflush(stderr);
        std::fwrite(c.out.data(), 1, c.out.size(), stdout);
        std::fflush(stdout);
        // Only cases in which the child could not speak for itself get a message here. A child
        // that ran and failed with an ordinary exit code has explained itself in the output just
        // printed.
        if (!c.spawnError.empty()) {
            std::fprintf(stderr, "quillet: %s: %s: cannot start a child process: %s\n", o.command.c_str(),
                         o.inputs[n].c_str(), c.spawnError.c_str());
        } else if (c.exitCode < 0) {
            std::fprintf(stderr, "quillet: %s: %s: the child process ended abnormally\n", o.command.c_str(),
                         o.inputs[n].c_str());
        }
        anyFailed = anyFailed || c.exitCode != 0;
        if (counter) std::fprintf(stderr, "%zu of %zu files done", ++finished, o.inputs.size());
        std::fflush(stderr);
    });
    if (counter) std::fputs("\r\033[K", stderr);
    return anyFailed ? kExitFailed : kExitOk;
}

// ---------------------------------------------------------------------------
// info

int runInfo(const Options& o) {
    // A file that cannot be read is reported and passed over; the others are still shown, and the
    // exit status tells at the end that something failed.
    bool anyFailed = false;
    for (const std::string& path : o.inputs) {
        Q3dSummary s;
        std::string why;
        if (!readQ3dSummary(path, s, why)) {
            std::fprintf(stderr, "quillet: info: %s: %s\n", path.c_str(), why.c_str());
            // The error goes to standard output too, so that with --json each input gives one
            // object, in input order.
            if (o.json) {
                std::printf("{\"command\":\"info\",\"input\":\"%s\",\"ok\":false,\"error\":\"%s\"}\n",
                            jsonEscape(path).c_str(), jsonEscape(why).c_str());
            }
            anyFailed = true;
            continue;
        }
        const GridDescriptor& g = s.grid;
        // Eight bits per archive byte over the number of points: 2,000,000 bytes for 4,000,000
        // points give 4 bits per point. The whole archive is counted, not only its block files. An
        // archive without points gives NaN, which is null in JSON.
        double bitsPerPoint =
            s.points > 0 ? 8.0 * static_cast<double>(s.archiveBytes) / static_cast<double>(s.points) : NAN;
        if (o.json) {
            // The format and the arguments must be changed together, as they are matched by
            // position alone. The casts to long long are needed because std::int64_t is a plain
            // long on some platforms, while %lld demands long long.
            std::printf(
                "{\"command\":\"info\",\"input\":\"%s\",\"ok\":true,\"file_base\":\"%s\",\"version\":\"%s\","
                "\"bounds\":{\"min_x\":%s,\"max_x\":%s,\"min_y\":%s,\"max_y\":%s,\"min_z\":%s,\"max_z\":%s},"
                "\"resolution\":%s,\"voxel_size\":%s,\"tiles_used\":%d,\"tiles\":%d,\"tiles_x\":%d,\"tiles_"
                "y\":%d,"
                "\"blocks\":%d,\"missing_blocks\":%d,\"short_blocks\":%d,\"occupied_cells\":%lld,\"points\":%"
                "lld,"
                "\"archive_bytes\":%lld,\"bits_per_point\":%s}\n",
                jsonEscape(path).c_str(), jsonEscape(s.fileBase).c_str(), jsonEscape(g.version).c_str(),
                jsonNumber(g.xMin).c_str(), jsonNumber(g.xMax).c_str(), jsonNumber(g.yMin).c_str(),
                jsonNumber(g.yMax).c_str(), jsonNumber(g.zMin).c_str(), jsonNumber(g.zMax).c_str(),
                jsonNumber(s.resolution()).c_str(), jsonNumber(g.voxelSize).c_str(), s.tilesUsed, s.tilesAll,
                g.tilesX, g.tilesY, s.blocks, s.missingBlocks, s.shortBlocks,
                static_cast<long long>(s.occupiedCells), static_cast<long long>(s.points),
                static_cast<long long>(s.archiveBytes), jsonNumber(bitsPerPoint).c_str());
        } else {
            std::printf("%s\n", path.c_str());
            std::printf("  file base       %s\n", s.fileBase.c_str());
            std::printf("  version         %s\n", g.version.c_str());
            std::printf("  bounds x        %.3f .. %.3f\n", g.xMin, g.xMax);
            std::printf("  bounds y        %.3f .. %.3f\n", g.yMin, g.yMax);
            std::printf("  bounds z        %.3f .. %.3f\n", g.zMin, g.zMax);
            std::printf("  resolution      %g (cell edge %g)\n", s.resolution(), g.voxelSize);
            std::printf("  tiles           %d used / %d (%d x %d)\n", s.tilesUsed, s.tilesAll, g.tilesX,
                        g.tilesY);
            std::printf("  blocks          %d\n", s.blocks);
            std::printf("  occupied cells  %s\n", groupThousands(s.occupiedCells).c_str());
            std::printf("  points          %s\n", groupThousands(s.points).c_str());
            std::printf("  archive size    %s bytes\n", groupThousands(s.archiveBytes).c_str());
            std::printf("  bits per point  %.2f\n", bitsPerPoint);
            // These two lines appear only when there is something to tell; the JSON object carries
            // both counts at all times, so that its fields do not vary.
            if (s.missingBlocks > 0)
                std::printf("  missing blocks  %d (they give no points)\n", s.missingBlocks);
            if (s.shortBlocks > 0)
                std::printf("  short blocks    %d (their files end early)\n", s.shortBlocks);
        }
        std::fflush(stdout);
    }
    return anyFailed ? kExitFailed : kExitOk;
}

// ---------------------------------------------------------------------------
// verify

void appendPoints(const DoubleArray1Doffset& x, const DoubleArray1Doffset& y, const DoubleArray1Doffset& z,
                  long count, PointSet& into, std::array<double, 3>& largest) {
    // Limited to the shortest of the three arrays, so that a count reported by the library cannot
    // lead to reads beyond the end of one of them.
    count = std::min({count, x.getSize(), y.getSize(), z.getSize()});
    into.x.reserve(static_cast<std::size_t>(count));
    into.y.reserve(static_cast<std::size_t>(count));
    into.z.reserve(static_cast<std::size_t>(count));
    // Raises the largest absolute coordinate on each axis and never lowers it. runVerify passes
    // the same array for both clouds, so it ends with the maximum over the two, from which the
    // tolerances are taken.
    const DoubleArray1Doffset* axes[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        const float* d = axes[a]->data();
        for (long i = 0; i < count; ++i)
            largest[a] = std::max(largest[a], static_cast<double>(std::fabs(d[i])));
    }
    for (long i = 0; i < count; ++i) into.add(x.getVal(i), y.getVal(i), z.getVal(i));
}

// Loads the original and the decoded cloud one after the other, copies both into point sets and
// compares them. It judges by the resolution stored in the archive, so the user need not repeat
// the value used for compression.
int runVerify(const Options& o) {
    const std::string& input = o.inputs[0];
    const std::string& archive = o.inputs[1];
    // Prints the failure in the chosen form and returns the exit status, so that each error path
    // is a single return statement.
    auto fail = [&](const std::string& file, const std::string& why,
                    std::optional<int> status = std::nullopt) {
        std::string line = "quillet: verify: " + file + ": " + why;
        if (status) line += fmt::format(" (library status {})", *status);
        std::fprintf(stderr, "%s\n", line.c_str());
        if (o.json) {
            std::printf(
                "{\"command\":\"verify\",\"input\":\"%s\",\"archive\":\"%s\",\"ok\":false,\"status\":%s,"
                "\"error\":\"%s\"}\n",
                jsonEscape(input).c_str(), jsonEscape(archive).c_str(),
                status ? std::to_string(*status).c_str() : "null", jsonEscape(file + ": " + why).c_str());
        }
        return kExitFailed;
    };
    if (!isFile(input)) return fail(input, missingReason(input));
    Q3dSummary summary;
    std::string why;
    if (!readQ3dSummary(archive, summary, why)) return fail(archive, why);
    const double r = summary.resolution();

    // Turns off the progress bar only. beginRun takes verbose as it is, so -v still shows the
    // library's messages.
    Options quietRun = o;
    quietRun.quiet = true;
    PointSet original, decoded;
    std::array<double, 3> largest{};
    beginRun(quietRun, input);
    int status;
    {
        // The inner block frees the library's arrays as soon as their points are copied. Without
        // it the arrays of the original would stay in memory, next to their copy, while the
        // archive is decoded.
        DoubleArray1Doffset x, y, z;
        // The call wants somewhere to put the bounds; the check itself does not use them.
        double minX = 0, minY = 0, minZ = 0, maxX = 0, maxY = 0, maxZ = 0;
        {
            LibraryConsole console;
            status =
                QZ_LoadLas(absolute(input), o.xyz ? 2 : 1, x, y, z, &minX, &minY, &minZ, &maxX, &maxY, &maxZ);
        }
        if (status == QZ_OK) appendPoints(x, y, z, x.getSize(), original, largest);
    }
    // The run is ended before the failure is reported, so the callbacks are detached on this path
    // too.
    if (status != QZ_OK) {
        endRun();
        return fail(input, libraryText(status), status);
    }
    int count = 0;
    {
        DoubleArray1Doffset x, y, z;
        {
            LibraryConsole console;
            status = QZ_DecompressToMemory(absolute(archive), &count, &x, &y, &z);
        }
        // Passes the count that the library reported rather than the array size, in case the
        // arrays are longer than the points in them.
        if (status == QZ_OK) appendPoints(x, y, z, count, decoded, largest);
    }
    endRun();
    if (status != QZ_OK) return fail(archive, libraryText(status), status);

    // Coordinates arrive as 32-bit floats, whose spacing grows with their size: near 500,000
    // neighbouring values lie 0.03125 apart. The tolerance is therefore taken per axis from the
    // largest coordinate; large northings do not loosen the check on heights.
    std::array<double, 3> tolerance{floatTolerance(largest[0]), floatTolerance(largest[1]),
                                    floatTolerance(largest[2])};
    CheckResult c;
    // False means that the comparison could not be carried out, with the reason in why. A
    // comparison that ran and found deviating points returns true and is judged by passed().
    if (!checkQuantisation(original, decoded, r, tolerance, c, why)) return fail(archive, why);
    // For information only: a differing count is noted in the text output but does not change the
    // verdict, which rests on c.passed().
    const bool countAgrees = c.pointsOut == summary.points;
    const bool passed = c.passed();
    if (o.json) {
        std::printf(
            "{\"command\":\"verify\",\"input\":\"%s\",\"archive\":\"%s\",\"ok\":%s,\"resolution\":%s,"
            "\"bound\":%s,"
            "\"points_in\":%lld,\"points_out\":%lld,\"archive_points\":%lld,\"missing\":%lld,\"stray\":%lld,"
            "\"max_dx\":%s,\"max_dy\":%s,\"max_dz\":%s,\"rms\":%s}\n",
            jsonEscape(input).c_str(), jsonEscape(archive).c_str(), passed ? "true" : "false",
            jsonNumber(r).c_str(), jsonNumber(c.bound).c_str(), static_cast<long long>(c.pointsIn),
            static_cast<long long>(c.pointsOut), static_cast<long long>(summary.points),
            static_cast<long long>(c.missing), static_cast<long long>(c.stray),
            jsonNumber(c.maxDisplacement[0]).c_str(), jsonNumber(c.maxDisplacement[1]).c_str(),
            jsonNumber(c.maxDisplacement[2]).c_str(), jsonNumber(c.rmsDisplacement).c_str());
    } else {
        std::printf("%s against %s (resolution %g, bound r / 2 = %g)\n", archive.c_str(), input.c_str(), r,
                    c.bound);
        std::printf("  points in                          %s\n", groupThousands(c.pointsIn).c_str());
        // The formatted note is a temporary string that lives until the end of this statement, so
        // its c_str() is valid while printf runs. Storing that pointer in a variable first would
        // leave it dangling.
        std::printf("  points out                         %s%s\n", groupThousands(c.pointsOut).c_str(),
                    countAgrees
                        ? ""
                        : fmt::format(" (the archive names {})", groupThousands(summary.points)).c_str());
        std::printf("  input points without their centre  %s\n", groupThousands(c.missing).c_str());
        std::printf("  output points without a source     %s\n", groupThousands(c.stray).c_str());
        std::printf("  largest displacement               x %.4f  y %.4f  z %.4f\n", c.maxDisplacement[0],
                    c.maxDisplacement[1], c.maxDisplacement[2]);
        std::printf("  RMS displacement                   %.4f\n", c.rmsDisplacement);
        std::printf("  result                             %s\n", passed ? "PASS" : "FAIL");
    }
    std::fflush(stdout);
    // A failed check ends with the same status 1 as a file that could not be read; the output
    // tells the two apart.
    return passed ? kExitOk : kExitFailed;
}

// ---------------------------------------------------------------------------
// synth

int runSynth(const Options& o) {
    const std::string& path = o.inputs[0];
    // As in runPipeline, -f does not help against a folder, so this is tested first and on its
    // own.
    if (isDir(path)) {
        std::fprintf(stderr, "quillet: synth: %s: refused: a folder is in the way\n", path.c_str());
        return kExitFailed;
    }
    if (exists(path) && !o.force) {
        std::fprintf(stderr, "quillet: synth: %s: refused: exists already (use -f to replace it)\n",
                     path.c_str());
        return kExitFailed;
    }
    auto start = std::chrono::steady_clock::now();
    std::string why;
    SynthOptions so;
    so.points = o.points;
    so.seed = o.seed;
    if (!writeSyntheticLas(path, so, why)) {
        std::fprintf(stderr, "quillet: synth: %s: %s\n", path.c_str(), why.c_str());
        return kExitFailed;
    }
    double seconds = secondsSince(start);
    // -q wins over --json here, as it does in printReport: a successful run then prints nothing.
    if (!o.quiet) {
        if (o.json) {
            std::printf(
                "{\"command\":\"synth\",\"output\":\"%s\",\"ok\":true,\"points\":%lld,\"seed\":%llu,"
                "\"output_bytes\":%lld,\"seconds\":%.3f}\n",
                jsonEscape(path).c_str(), static_cast<long long>(o.points),
                static_cast<unsigned long long>(o.seed), static_cast<long long>(fileSize(path)), seconds);
        } else {
            std::printf("%s: %s points (seed %llu), %s bytes, %.2f s\n", path.c_str(),
                        groupThousands(o.points).c_str(), static_cast<unsigned long long>(o.seed),
                        groupThousands(fileSize(path)).c_str(), seconds);
        }
    }
    return kExitOk;
}

// Returns the status so that main can report and leave in one statement. An empty command means
// that none was recognised, so the hint points to the general help.
int usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "quillet: %s\n", message.c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Try 'quillet --help'.\n");
    } else {
        std::fprintf(stderr, "Try 'quillet %s --help'.\n", command.c_str());
    }
    return kExitUsage;
}

}  // namespace

// Settles general requests and unknown commands first, then parses the options and hands over to
// the command. Exceptions of the standard kind become a message and status 1, usage errors status
// 2.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Without arguments the help is an error message and goes to standard error with status 2;
        // when asked for, it is the result and goes to standard output with status 0.
        std::fputs(kToolHelp, stderr);
        return kExitUsage;
    }
    const std::string command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kToolHelp, stdout);
        return kExitOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("quillet %s\n", QUILLET_VERSION);
        return kExitOk;
    }
    auto help = kCommandHelp.find(command);
    if (help == kCommandHelp.end()) return usage("", "unknown command '" + command + "'");
    Options o;
    // runPipeline runs inside this block because planOutputs can still throw UsageError once the
    // options are parsed. The other commands throw none themselves, so the second block catches
    // only standard exceptions.
    try {
        bool wantHelp = false;
        o = parseArguments(command, std::vector<std::string>(args.begin() + 1, args.end()), wantHelp);
        // Must come before any use of the options, which are incomplete when help was requested.
        if (wantHelp) {
            std::fputs(help->second, stdout);
            return kExitOk;
        }
        if (command == "compress" || command == "decompress") return runPipeline(o);
    } catch (const UsageError& e) {
        return usage(command, e.message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillet: %s: %s\n", command.c_str(), e.what());
        return kExitFailed;
    }
    try {
        if (command == "info") return runInfo(o);
        if (command == "verify") return runVerify(o);
        // Reached for synth alone: the lookup in kCommandHelp has let through five commands, and
        // the other four have returned by now.
        return runSynth(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillet: %s: %s\n", command.c_str(), e.what());
        return kExitFailed;
    }
}
