// Runs the tool's own program once per file in child processes (posix_spawn,
// never a shell), a given number at a time, and hands back each child's exit
// status, standard output and standard error in the order of the files, as
// soon as a child and all before it have finished.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillet::tool {

struct ChildResult {
    int exitCode = -1;  // -1 when the child could not be started or did not exit normally
    std::string out, err;
    std::string spawnError;  // why it could not be started
};

// Each entry of argvs is one child's argument list without the program name.
// firstAlone: the first child finishes before any other starts.
void runChildren(const std::string& program, const std::vector<std::vector<std::string>>& argvs, int jobs,
                 bool firstAlone, const std::function<void(std::size_t, const ChildResult&)>& onReady);

// The path of the running program, or the empty text.
std::string ownProgramPath();

}  // namespace quillet::tool
