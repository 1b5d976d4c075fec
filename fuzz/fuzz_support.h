// What every fuzz target shares: a scratch folder of its own per process
// (also the temporary directory the library makes its working folders in),
// the input written there as a file, the library's console lines and
// callbacks kept quiet, and a check that a run left nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::fuzz {

// The process's scratch folder, made on first use and removed at exit; ends
// in "/". TMPDIR points at it from then on.
const std::string& scratchDir();

// Writes the bytes to scratchDir() + name and returns the path.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);

// Every entry of the scratch folder, recursively, as paths relative to it.
std::vector<std::string> scratchEntries();

// Removes everything inside the scratch folder.
void clearScratch();

// Keeps console lines, debug lines and callbacks from reaching any outlet
// while alive (console lines are collected and dropped).
class Quiet {
public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

// Loads the LAS (or LAZ) file with the library's loader; on success checks
// that the three arrays agree and reads every value. Returns the status and
// the points loaded.
int loadLasChecked(const std::string& path, long& points);

// Aborts with a line on standard error when the condition fails, so that the
// fuzzer keeps the input.
void require(bool condition, const char* what);

}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
