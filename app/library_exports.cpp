// The library seam over the real exports of libquillet2.
#include "api/message_text.h"
#include "corvane_logic.h"
#include "quillet/quillet.h"

namespace quillet::corvane {

namespace {

// Wide texts are UTF-32 here; the program's narrow texts are UTF-8.
std::string toUtf8(const wchar_t* text) { return quillet::wideToUtf8(text); }

class ExportsLibrary final : public Library {
public:
    std::string message(int id) override { return toUtf8(QZ_GetMessage(id)); }
    int setMessageFunc(QZ_MessageFunc callback) override { return QZ_SetMessageFunc(callback); }
    int setProgressFunc(QZ_ProgressFunc callback) override { return QZ_SetProgressFunc(callback); }
    int setDiagnosticFunc(QZ_MessageFunc callback) override { return QZ_SetDiagnosticFunc(callback); }
    int fileExists(const std::string& path) override { return QZ_FileExists(path.c_str()); }
    int fileSize(const std::string& path) override { return QZ_GetFileSize(path.c_str()); }
    char formatByteSize(int size, const std::string& separator, std::string* output) override {
        return QZ_FormatByteSize(size, separator.c_str(), output);
    }
    int installDir(std::string* output) override { return QZ_GetInstallDir(output); }
    int compress(const std::string& input, const std::string& output, double resolution,
                 const std::string& fileBase, const std::string& logPath, int overwriteLog,
                 int inputType) override {
        QZ_RequestCancel(0);  // a request of an earlier run does not stop this one
        return QZ_Compress(input, output, resolution, fileBase, logPath, overwriteLog, inputType);
    }
    int decompress(const std::string& input, const std::string& output, const std::string& logPath,
                   int overwriteLog, int outputType) override {
        QZ_RequestCancel(0);
        return QZ_Decompress(input, output, logPath, overwriteLog, outputType);
    }
    // The library stops the running call at its next step, removes its
    // working files and partial output, and returns.
    bool cancelRun() override {
        QZ_RequestCancel(1);
        return true;
    }
    std::string degreesWarning(const std::string& input, double resolution) override {
        char text[1024];
        const std::size_t n = quillet_degrees_warning(input.c_str(), resolution, text, sizeof text);
        return n == 0 ? std::string() : std::string(text);
    }
    std::optional<LasRecords> lasRecords(const std::string& input) override {
        LasRecords records;
        if (quillet_las_records(input.c_str(), &records.announced, &records.held) != QUILLET_OK)
            return std::nullopt;
        return records;
    }
};

}  // namespace

Library& realLibrary() {
    static ExportsLibrary library;
    return library;
}

}  // namespace quillet::corvane
