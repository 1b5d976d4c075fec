// Shared test helpers: temporary folders, captured library outlets and
// callbacks, sample files, and small file utilities.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/report.h"

namespace quillet::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with all its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // path() / name as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// While alive: standard-output, standard-error and debug lines of the library
// are captured, and the message and progress callbacks are registered and
// recorded. The stamp list and callback slots are reset on both ends.
class Outlets {
public:
    Outlets();
    ~Outlets();
    Outlets(const Outlets&) = delete;
    Outlets& operator=(const Outlets&) = delete;

    const std::string& out() const { return capture_.out; }
    const std::string& err() const { return capture_.err; }
    const std::wstring& debug() const { return capture_.debug; }
    const std::vector<std::string>& messages() const;
    const std::vector<int>& progress() const;
    // All messages joined.
    std::string allMessages() const;
    void clear();

private:
    core::Capture capture_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Runs a shell command; returns its exit status and fills output with what it
// printed on standard output.
int runCommand(const std::string& command, std::string* output = nullptr);

// One word for the shell, whatever it holds: single-quoted, with every single
// quote inside written as '\''.
std::string shellQuote(const std::string& word);

// The point records of the LAZ file at path as laz-perf (the independent
// reader from npm under .tools/npm) decodes them, through a scratch file
// beside path; false when node or laz-perf is not at hand (records then
// empty). A failed decoding gives a test failure and no records.
bool lazPerfRecords(const std::string& path, std::vector<std::uint8_t>& records);
// The point records of the LAS or LAZ file at path as our reader gives them,
// and its point format (without bit 7); a failed reading gives a test
// failure and the records read before it.
std::vector<std::uint8_t> readerRecords(const std::string& path, int& format);

// Checks that the LAZ file `laz` has the head of the LAS file `las`: the
// same header and VLRs but for the point format's bit 7, the offset to the
// points and the VLR count (one more: the LAZ description record, which
// follows the VLRs) and, in LAS 1.4, the start of the EVLRs; the last
// evlrBytes of both files (the EVLRs, after the chunk table in LAZ) alike.
void expectLazHeadOf(const std::vector<std::uint8_t>& las, const std::vector<std::uint8_t>& laz,
                     std::size_t evlrBytes = 0);

// The folder of real LAS samples, or the empty text when it is absent.
std::string sampleDir();
// Full path of one sample file.
std::string samplePath(const std::string& name);

std::vector<std::uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

// Entries of the system's temporary directory whose name starts with "QRX-".
std::vector<std::string> workingDirectories();

}  // namespace quillet::test

// Skips the current test when the sample folder is absent.
#define QZ_REQUIRE_SAMPLES()                                                    \
    do {                                                                        \
        if (::quillet::test::sampleDir().empty()) GTEST_SKIP() << "no samples"; \
    } while (0)
