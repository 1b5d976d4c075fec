// Small helpers shared by the archive tests: files with chosen bytes and
// times, local times, and running the system's own zip tools.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "archive/zipper.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillet::test {

// Seconds since the epoch of a local calendar time.
inline std::time_t localSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// DOS dates and times as zip headers hold them.
inline std::uint16_t dosDate(int year, int month, int day) {
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}
inline std::uint16_t dosTime(int hour, int minute, int second) {
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}
inline std::uint32_t dosDateTime(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<std::uint32_t>(dosDate(year, month, day)) << 16 | dosTime(hour, minute, second);
}

// Bytes that deflate cannot shrink, so that entries span several chunks.
inline std::string noiseBytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Writes |data| to |path| and gives it the last-write time |when|.
inline void makeFile(const std::string& path, const std::string& data, std::time_t when) {
    writeText(path, data);
    ASSERT_TRUE(platform::setLastWriteTime(path, when)) << path;
}

// Every entry of an archive, in archive order.
inline std::vector<archive::EntryInfo> listEntries(const std::string& archivePath) {
    std::vector<archive::EntryInfo> entries;
    archive::QcUnzipper unzipper;
    if (!unzipper.OpenArchive(archivePath)) return entries;
    for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
        archive::EntryInfo info;
        if (!unzipper.ReadEntryInfo(info)) break;
        entries.push_back(info);
    }
    return entries;
}

// Single-quoted for the shell.
inline std::string shellQuoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

inline bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with its standard error joined to its output; the
// exit status, or -1 when it could not run.
inline int runCommand(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::test

#define QZ_REQUIRE_TOOL(name) \
    do {                      \
        if (!::quillet::test::haveTool(name)) GTEST_SKIP() << name << " is not installed"; \
    } while (0)
