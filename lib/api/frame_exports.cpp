// The frame exports: message lookup, callbacks and file utilities.
#include "api/exports.h"
#include "api/library_state.h"
#include "api/messages.h"

using namespace quillet;

const wchar_t* QZ_GetMessage(int id) { return api::messageText(id); }

int QZ_SetMessageFunc(QZ_MessageFunc callback) {
    state::setMessageCallback(callback);
    return 0;
}

int QZ_SetProgressFunc(QZ_ProgressFunc callback) {
    state::setProgressCallback(callback);
    return 0;
}

int QZ_FileExists(const char* path) { return api::fileExists(path); }

int QZ_GetFileSize(const char* path) { return api::fileSize32(path); }

char QZ_FormatByteSize(int size, const char* separator, std::string* output) {
    if (output == nullptr) return '\0';
    try {
        return api::formatByteSize(size, separator, *output);
    } catch (...) {
        return '\0';
    }
}

int QZ_GetInstallDir(std::string* output) {
    if (output == nullptr) return QZ_ERR_INSTALL_DIR;
    try {
        return api::installDirectory(*output);
    } catch (...) {
        return QZ_ERR_INSTALL_DIR;
    }
}
