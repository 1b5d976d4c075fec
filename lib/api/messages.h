// The frame shared by every export: the message table, the file utilities
// behind QZ_FileExists, QZ_GetFileSize, QZ_FormatByteSize and QZ_GetInstallDir,
// and the trace of failed system calls.
#pragma once

#include <string>

namespace quillet::api {

struct MessageEntry {
    int id;
    const wchar_t* text;
};

// The table, in id order, and its length.
const MessageEntry* messageTable(int* length);

// The text of an id; for an unknown id a trace line and the empty text.
const wchar_t* messageText(int id);

int fileExists(const char* path);
int fileSize32(const char* path);
char formatByteSize(int size, const char* separator, std::string& output);
int installDirectory(std::string& output);

// "%s():%s" with the function name and the system's text for the last error,
// to the debug output; nothing when the system has no text.
void TraceLastError(const wchar_t* functionName);

}  // namespace quillet::api
