// The command line of one command, read with CLI11: the option declarations
// that several commands share, each with the check of its value, and the parse
// that turns every failure into the tool's own usage message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace quillet::tool {

// A flag: no value (CLI11's --flag=true aside); "--flag=VALUE" is a usage error.
void addFlag(CLI::App& app, const std::string& names, bool& into);

// -o, --output, --log, --overwrite-log, -j, -f, -q, -v, --json and the hidden
// --child: what compress and decompress both take.
void addBatchOptions(CLI::App& app, Options& options);

void addResolutionOption(CLI::App& app, Options& options);  // -r, --resolution
void addTypeOption(CLI::App& app, Options& options);        // -t, --type
void addPointsOption(CLI::App& app, Options& options);      // -n, --points
void addSeedOption(CLI::App& app, Options& options);        // --seed
void addEdgeOption(CLI::App& app, Options& options);        // --edge
void addKeepOption(CLI::App& app, Options& options);        // --keep

// Reads the words after the command's name. Nothing when help is asked for
// (-h or --help); throws UsageError for any other word or value it refuses.
// The words that do not start an option are the inputs; "--" ends the options.
std::optional<Options> parseCommandLine(const Command& command, const std::vector<std::string>& words);

}  // namespace quillet::tool
