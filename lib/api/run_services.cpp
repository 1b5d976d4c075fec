/*
 * Prepares the names and paths a run works under and appends its result row to a log. Random
 * digits feed both the working directory's name and the file base, and the directory's prefix is
 * what the descriptor search later takes as its folder. The log functions hold no state between
 * calls, so one run must pass the same overwrite flag to the announcement and to the append for
 * the message to match what happens to the file.
 */
#include "api/run_services.h"

#include <fstream>
#include <iomanip>

#include "api/block_coding.h"
#include "core/report.h"
#include "format/names.h"
#include "platform/platform.h"

namespace quillet::api {

int randomDigits(int n, std::string& text) {
    text.clear();
    for (int draw = 0; draw < 101; ++draw) {
        const auto value = platform::secureRandom32();
        // A failed draw uses up one of the 101 tries but keeps the digits gathered so far.
        if (!value) continue;
        text += std::to_string(*value);
        // Longer than n, not at least n: a text of exactly n digits draws again.
        if (static_cast<int>(text.size()) > n) {
            // For n = 24, three ten-digit values give 30 digits, cut to the first 24. A negative n
            // ends with an empty text.
            text.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
            return 0;
        }
    }
    return 1;
}

WorkingDirectory makeWorkingDirectory() {
    WorkingDirectory dir;
    const auto temp = platform::temporaryDirectory();
    std::string digits;
    if (!temp || randomDigits(24, digits) != 0) {
        dir.status = 1;
        return dir;
    }
    // Status 0 means only that a path could be formed; an empty prefix is how callers learn that
    // no directory was made.
    dir.status = 0;
    const std::string path = *temp + "QRX-" + digits;
    dir.widePath = platform::toWide(path);
    // Owner-only: the directory sits in a shared /tmp.
    if (!platform::pathExists(path) && platform::createDirectory(path, 0700)) {
        dir.widePath += L'/';
        dir.prefix = platform::toNarrow(dir.widePath);
    }
    return dir;
}

void makeFileBase(std::string& base) {
    std::string digits;
    (void)randomDigits(4, digits);  // a failed draw leaves fewer digits; the base is still unique enough
    base = std::string(format::versionText(compressionCoding())) + digits;
}

int GetFileBase(const std::string& prefix, std::string& base) {
    const std::string pattern = prefix + "*.gd";
    std::string folder = prefix;
    // Only the pattern's length is used, as a limit on the path; the match itself is the suffix
    // test below.
    if (pattern.size() <= platform::maxPathLength()) {
        if (const auto names = platform::listDirectory(folder)) {
            for (const std::string& name : *names) {
                if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gd") == 0 &&
                    platform::isRegularFile(folder + name)) {
                    // "a.b.gd" gives "a.b". When nothing matches, base keeps what it held.
                    base = name.substr(0, name.size() - 3);
                    return 0;
                }
            }
        }
    }
    core::out("Invalid file handle. Error is %u.\n", static_cast<unsigned>(platform::lastErrorCode()));
    return 10;
}

void makeAbsolutePath(std::string& path) {
    if (platform::isAbsolutePath(path)) return;
    if (const auto absolute = platform::absolutePath(path)) path = *absolute;
}

void announceRunLog(const std::string& logPath, int overwrite) {
    if (logPath.empty()) return;
    if (overwrite != 0) {
        core::messagef("Create new log file: %s\r\n", logPath.c_str());
    } else {
        core::messagef("Write to existing log file: %s\r\n", logPath.c_str());
    }
}

namespace {

bool openLog(const std::string& logPath, int overwrite, std::ofstream& log) {
    if (logPath.empty()) return false;
    // Both modes create a missing file; they differ in whether earlier rows survive.
    log.open(logPath, overwrite != 0 ? std::ios::out | std::ios::trunc : std::ios::out | std::ios::app);
    return log.is_open();
}

}  // namespace

void appendCompressionLog(const std::string& logPath, int overwrite, double resolution, int compressedKB,
                          int ratio, double seconds) {
    std::ofstream log;
    if (!openLog(logPath, overwrite, log)) return;
    // Appended rows rely on the column line of an earlier run, so a log first created by appending
    // has none.
    if (overwrite != 0) {
        log << "Resolution\t" << std::setw(20) << "Compressed Size(KB)\t" << std::setw(3)
            << "Compression Ratio\t" << std::setw(9) << "Time(s)" << '\n';
    }
    // Three significant digits, not three decimals: 12.345 seconds is written as 12.3.
    log << std::setprecision(3);
    log << std::setw(10) << resolution << '\t' << std::setw(19) << compressedKB << '\t' << std::setw(9)
        << ratio << '\t' << std::setw(13) << seconds << '\n';
}

void appendDecompressionLog(const std::string& logPath, int overwrite, double resolution, int points,
                            double seconds) {
    std::ofstream log;
    if (!openLog(logPath, overwrite, log)) return;
    if (overwrite != 0) {
        log << "Resolution\t" << std::setw(20) << "Number of Points\t" << std::setw(9) << "Time(s)" << '\n';
    }
    log << std::setprecision(3);
    // The width applies to the next item only, so it is set again for each column; a longer value
    // is never cut.
    log << std::setw(10) << resolution << '\t' << std::setw(19) << points << '\t' << std::setw(9) << seconds
        << '\n';
}

}  // namespace quillet::api
