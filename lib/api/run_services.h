// Services every run shares: the working directory ("QRX-" and 24 random digits in the temporary directory,
// mode 0700), the file base ("2001" and 4 random digits), absolute paths and
// the run log. Nothing here throws; failures are results, as documented.
#pragma once

#include <string>

namespace quillet::api {

// status 0 and exactly n digits in text, or status 1 after 101 draws.
int randomDigits(int n, std::string& text);

struct WorkingDirectory {
    int status = 1;
    std::wstring widePath;  // ends in "/" once the directory exists
    std::string prefix;     // narrow form of widePath, or empty when none was made
};
WorkingDirectory makeWorkingDirectory();

// "2001" and four random digits; replaces whatever base held.
void makeFileBase(std::string& base);

// The name (without folder and last extension) of the first "*.gd" file in
// the directory of prefix: 0, or 10 after the console line when none is found.
int GetFileBase(const std::string& prefix, std::string& base);

// Replaces a relative path by its absolute form; unchanged when that fails.
void makeAbsolutePath(std::string& path);

void announceRunLog(const std::string& logPath, int overwrite);
void appendCompressionLog(const std::string& logPath, int overwrite, double resolution, int compressedKB,
                          int ratio, double seconds);
void appendDecompressionLog(const std::string& logPath, int overwrite, double resolution, int points,
                            double seconds);

}  // namespace quillet::api
