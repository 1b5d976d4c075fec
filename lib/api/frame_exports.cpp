// The frame exports: message lookup, callbacks and file utilities, each
// inside the guard.
#include "api/exports.h"
#include "api/guard.h"
#include "api/messages.h"
#include "core/report.h"

using namespace quillet;

const wchar_t* QZ_GetMessage(int id) {
    return api::guardedValue([&] { return api::messageText(id); }, L"");
}

int QZ_SetMessageFunc(QZ_MessageFunc callback) {
    return api::guarded([&] {
        core::setMessageCallback(callback);
        return 0;
    });
}

int QZ_SetProgressFunc(QZ_ProgressFunc callback) {
    return api::guarded([&] {
        core::setProgressCallback(callback);
        return 0;
    });
}

int QZ_FileExists(const char* path) {
    return api::guardedValue([&] { return api::fileExists(path); }, 1);
}

int QZ_GetFileSize(const char* path) {
    return api::guardedValue([&] { return api::fileSize32(path); }, 0);
}

char QZ_FormatByteSize(int size, const char* separator, std::string* output) {
    if (output == nullptr) return '\0';
    return api::guardedValue([&] { return api::formatByteSize(size, separator, *output); }, '\0');
}

int QZ_GetInstallDir(std::string* output) {
    if (output == nullptr) return QZ_ERR_INSTALL_DIR;
    return api::guardedValue([&] { return api::installDirectory(*output); },
                             static_cast<int>(QZ_ERR_INSTALL_DIR));
}
