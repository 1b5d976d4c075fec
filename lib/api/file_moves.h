// Putting a finished file at its final path without losing the file that was
// there before when something fails, and removing what a run made.
#pragma once

#include <string>

namespace quillet::api {

// Moves from to to, replacing to. Within one file system this is a rename;
// across file systems the content is copied to a temporary file beside to,
// which then replaces to. On failure to is left as it was and from stays; the
// thread's last error code tells why.
bool moveReplacing(const std::string& from, const std::string& to, bool durable = false);

// The same without replacing: fails (EEXIST) when to exists, the check and
// the move being one step.
bool moveNoReplace(const std::string& from, const std::string& to, bool durable = false);

// Moves a finished output into place as the output policy asks: replacing an
// existing file, or failing when one exists. A path that is a link is
// replaced like a file (the link goes, its target is untouched). A device or
// a pipe is written into (whatever the policy) and stays what it is.
// durable: the file's data is on its device before it takes the place, and
// the folder's entry after (an archive may be its data's only copy once its
// input is deleted); false when the system cannot confirm either.
bool placeOutput(const std::string& from, const std::string& to, bool durable = false);

// Whether a and b name one entry of one folder (through links to folders
// too), so that putting a file at b would replace a: a link or another hard
// link of a's file is a name of its own, which a move replaces without a.
bool sameFolderEntry(const std::string& a, const std::string& b);

// A fresh temporary name in the folder of path, for writing a file that then
// replaces path.
std::string siblingTemporaryPath(const std::string& path);

// The system's text for the thread's last error, for messages.
std::string lastErrorText();

// Removes everything below folder (ending in "/"), depth first, then folder;
// true when folder is gone.
bool removeFolderTree(const std::string& folder);

}  // namespace quillet::api
