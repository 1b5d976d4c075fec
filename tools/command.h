// What every command of the quillet tool shares: the options of a run, the
// exit statuses, and the description of a command that the command line
// dispatches to (its name, help text, the options it takes and its work).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quillet::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // any file failed
inline constexpr int kExitUsage = 2;   // the command line is wrong; nothing was done

struct Options {
    std::string command;
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    double resolution = 1.0;
    bool resolutionGiven = false;  // -r was on the command line
    bool xyz = false;
    std::string outputType = "las";
    bool outputTypeGiven = false;  // -t was given
    std::string logPath;
    bool overwriteLog = false;
    int jobs = 1;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    bool child = false;            // run by a parent quillet: no progress bar
    bool noKeep = false;           // compress: remove an archive that cannot be put at its output
    bool acceptTruncated = false;  // compress: a LAS file holding fewer points than announced is no failure
    bool acceptMissing = false;    // decompress: an archive without some of its block files is no failure
    std::string keep;              // compress: the point attributes to keep (--keep)
    std::int64_t points = 2000000;
    std::uint64_t seed = 1;
    std::int64_t edge = 1000;  // synth: metres a side
    bool denseCoding = false;  // compress: --coding dense
};

// A wrong command line; the message is shown after "quillet: ".
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    const char* name;
    const char* help;  // shown for --help, as it stands
    // Declares the options the command takes, bound to the fields of Options.
    void (*addOptions)(CLI::App& app, Options& options);
    // Checks of the parsed options beyond each single value; throws UsageError.
    void (*checkOptions)(const Options& options);
    // Does the work; returns the exit status. May throw UsageError before any work.
    int (*run)(const Options& options);
};

const Command& compressCommand();
const Command& decompressCommand();
const Command& infoCommand();
const Command& verifyCommand();
const Command& synthCommand();

}  // namespace quillet::tool
