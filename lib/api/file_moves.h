// Putting a finished file at its final path without losing the file that was
// there before when something fails.
#pragma once

#include <string>

namespace quillet::api {

// Moves from to to, replacing to. Within one file system this is a rename;
// across file systems the content is copied to a temporary file beside to,
// which then replaces to. On failure to is left as it was and from stays.
bool moveReplacing(const std::string& from, const std::string& to);

// A fresh temporary name in the folder of path, for writing a file that then
// replaces path.
std::string siblingTemporaryPath(const std::string& path);

}  // namespace quillet::api
