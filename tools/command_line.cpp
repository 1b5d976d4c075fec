#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

#include "cli_text.h"
#include "format/point_attributes.h"

namespace quillet::tool {

namespace {

// An option with one value, handed as text to check, at once for every time
// it is given (the last one counts), so that a bad value is refused in the
// order of the command line.
void addValueOption(CLI::App& app, const std::string& names, std::function<void(const std::string&)> take) {
    app.add_option_function<std::string>(names, std::move(take))
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The option a word names: "--name=value" and "--name" both name "--name".
std::string optionOf(const std::string& word) {
    if (word.rfind("--", 0) == 0) return word.substr(0, word.find('='));
    return word;
}

// The option in a word that misses its value: in a bundle of short options
// ("-fr") the last one, since one that takes a value takes the rest of the word.
std::string optionMissingValue(const std::string& word) {
    if (word.size() > 2 && word[0] == '-' && word[1] != '-') return std::string{'-', word.back()};
    return optionOf(word);
}

// Thrown where -h or --help stands.
struct HelpAsked {};

// CLI11 takes any word after an option as its value, so an option misses its
// value only at the end of the command line; a flag refuses a value only in
// its "--flag=value" form. The remaining words are those CLI11 has not read.
std::string describeMismatch(const CLI::App& app, const std::vector<std::string>& words,
                             const std::vector<std::string>& remaining) {
    std::size_t read = words.size() - std::min(words.size(), remaining.size());
    if (read == 0) return "the command line cannot be read";
    const std::string& word = words[read - 1];
    const CLI::Option* option = app.get_option_no_throw(optionOf(word));
    if (option != nullptr && option->get_items_expected_max() == 0)
        return "option " + optionOf(word) + " takes no value";
    return "option " + optionMissingValue(word) + " needs a value";
}

}  // namespace

void addFlag(CLI::App& app, const std::string& names, bool& into) {
    app.add_flag(names, into)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void addKeepOption(CLI::App& app, Options& o) {
    addValueOption(app, "--keep", [&o](const std::string& v) {
        std::string unknown;
        if (!format::parseKeepList(v, &unknown))
            throw UsageError(
                "unknown point attribute '" + unknown +
                "' (class, intensity, returns, time, rgb, nir, angle, source, user, extra, all)");
        o.keep = v;
    });
}

void addBatchOptions(CLI::App& app, Options& o) {
    addValueOption(app, "-o,--output", [&o](const std::string& v) {
        if (v.empty()) throw UsageError("the output path is empty");
        o.output = v;
    });
    addValueOption(app, "--log", [&o](const std::string& v) {
        if (v.empty()) throw UsageError("the log path is empty");
        o.logPath = v;
    });
    addFlag(app, "--overwrite-log", o.overwriteLog);
    addValueOption(app, "-j,--jobs", [&o](const std::string& v) {
        auto j = parseInteger(v, 0, 1024);
        if (!j) throw UsageError("the number of jobs must be a whole number from 0 to 1024, not '" + v + "'");
        o.jobs = *j == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                         : static_cast<int>(*j);
    });
    addFlag(app, "-f,--force", o.force);
    addFlag(app, "-q,--quiet", o.quiet);
    addFlag(app, "-v,--verbose", o.verbose);
    addFlag(app, "--json", o.json);
    addFlag(app, "--child", o.child);
}

void addResolutionOption(CLI::App& app, Options& o) {
    addValueOption(app, "-r,--resolution", [&o](const std::string& v) {
        auto r = parseDouble(v);
        if (!r || !(*r > 0.0))
            throw UsageError("the resolution must be a finite number above 0, not '" + v + "'");
        o.resolution = *r;
        o.resolutionGiven = true;
    });
}

void addTypeOption(CLI::App& app, Options& o) {
    addValueOption(app, "-t,--type", [&o](const std::string& v) {
        if (v != "las" && v != "laz" && v != "xyz" && v != "ascii")
            throw UsageError("the output type must be las, laz, xyz or ascii, not '" + v + "'");
        o.outputType = v;
        o.outputTypeGiven = true;
    });
}

void addPointsOption(CLI::App& app, Options& o) {
    addValueOption(app, "-n,--points", [&o](const std::string& v) {
        auto p = parseInteger(v, 1, INT32_MAX);
        if (!p) throw UsageError("the number of points must lie between 1 and 2147483647, not '" + v + "'");
        o.points = *p;
    });
}

void addSeedOption(CLI::App& app, Options& o) {
    addValueOption(app, "--seed", [&o](const std::string& v) {
        auto s = parseInteger(v, 0, INT64_MAX);
        if (!s) throw UsageError("the seed must be a whole number of at least 0, not '" + v + "'");
        o.seed = static_cast<std::uint64_t>(*s);
    });
}

void addEdgeOption(CLI::App& app, Options& o) {
    addValueOption(app, "--edge", [&o](const std::string& v) {
        auto e = parseInteger(v, 10, 100000);
        if (!e) throw UsageError("the edge must be a whole number of metres from 10 to 100000, not '" + v + "'");
        o.edge = *e;
    });
}

std::optional<Options> parseCommandLine(const Command& command, const std::vector<std::string>& words) {
    Options o;
    o.command = command.name;
    CLI::App app(command.help, std::string("quillet ") + command.name);
    // Help is honoured where it stands: a wrong word before it is refused
    // instead, a word after it is not looked at.
    app.set_help_flag();
    app.add_flag_callback("-h,--help",
                          [&app] {
                              if (app.remaining_size() == 0) throw HelpAsked{};
                          })
        ->trigger_on_parse();
    app.allow_extras();  // unknown options are refused below, by name
    app.add_option("FILE", o.inputs);
    command.addOptions(app, o);

    std::vector<std::string> remaining(words.rbegin(), words.rend());  // CLI11 reads from the back
    try {
        app.parse(remaining);
    } catch (const HelpAsked&) {
        return std::nullopt;
    } catch (const CLI::ArgumentMismatch&) {
        throw UsageError(describeMismatch(app, words, remaining));
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    // What CLI11 leaves over are unknown options and the "--" that ended them.
    for (const std::string& word : app.remaining()) {
        if (word != "--") throw UsageError("unknown option '" + optionOf(word) + "' for " + command.name);
    }

    if (o.quiet && o.verbose) throw UsageError("-q and -v exclude each other");
    if (o.overwriteLog && o.logPath.empty()) throw UsageError("--overwrite-log needs --log FILE");
    if (o.inputs.empty()) throw UsageError("no input file given");
    if (command.checkOptions != nullptr) command.checkOptions(o);
    return o;
}

}  // namespace quillet::tool
