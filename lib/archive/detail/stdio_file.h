// A move-only owner of a C stream, for the archive's own file reads and writes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace quillet::archive::detail {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using StdioFile = std::unique_ptr<std::FILE, FileCloser>;

inline StdioFile openFile(const std::string& path, const char* mode) {
    return StdioFile(path.empty() ? nullptr : std::fopen(path.c_str(), mode));
}

// Closes the stream and tells whether everything written reached the file.
inline bool closeFile(StdioFile& file) {
    std::FILE* raw = file.release();
    return raw != nullptr && std::fclose(raw) == 0;
}

// |folder| followed by |name|, with one "/" between them.
inline std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + '/' + name;
}

}  // namespace quillet::archive::detail
