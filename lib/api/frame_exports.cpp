// The frame exports: message lookup, callbacks and file utilities, each
// inside the guard.
#include "api/exports.h"
#include "api/guard.h"
#include "api/library_state.h"
#include "api/messages.h"
#include "core/cancel.h"
#include "core/report.h"

using namespace quillet;

const wchar_t* QZ_GetMessage(int id) {
    // A throw gives the empty text, the same answer as an unknown id.
    return api::guardedValue([&] { return api::messageText(id); }, L"");
}

int QZ_SetMessageFunc(QZ_MessageFunc callback) {
    // The 0 is QZ_OK, so the result is nonzero only when the guard caught something.
    return api::guarded([&] {
        core::setMessageCallback(callback);
        return 0;
    });
}

int QZ_SetDiagnosticFunc(QZ_MessageFunc callback) {
    return api::guarded([&] {
        core::setDiagnosticsCallback(callback);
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
    // Tested before the guard because the work dereferences output; a null output and a throw give
    // the same '\0'.
    if (output == nullptr) return '\0';
    return api::guardedValue([&] { return api::formatByteSize(size, separator, *output); }, '\0');
}

int QZ_GetInstallDir(std::string* output) {
    if (output == nullptr) return QZ_ERR_INSTALL_DIR;
    return api::guardedValue([&] { return api::installDirectory(*output); },
                             static_cast<int>(QZ_ERR_INSTALL_DIR));
}

int QZ_RequestCancel(int on) {
    // Kept outside the guard, whose failure path calls the message callback, something a signal
    // handler must not risk. Any nonzero value sets the request, -1 as well as 1.
    core::requestCancel(on != 0);
    return QZ_OK;
}

int QZ_SetOutputPolicy(int flags) {
    // After a throw the result is 3, the default flags, whatever policy was in force.
    return api::guardedValue([&] { return api::setOutputPolicy(flags); },
                             static_cast<int>(QZ_OUTPUT_DEFAULT));
}
