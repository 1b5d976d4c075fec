// The logic of corvane's main dialog, apart from any widget toolkit: the
// defaults, the checks, the proposal of output names, the order of library
// calls with their arguments, and every text shown. It talks to the window
// through DialogView and to libquillet2 through Library, so that tests can put
// fakes behind both. Everything runs on the one GUI thread; nothing throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/exports.h"

namespace quillet::corvane {

// Control ids of the main dialog (the template's numbering).
namespace ids {
inline constexpr int kCompressInput = 1000;   // LAS or XYZ file to compress
inline constexpr int kCompressOutput = 1001;  // Q3D file to write
inline constexpr int kBrowseCompressInput = 1002;
inline constexpr int kBrowseCompressOutput = 1003;
inline constexpr int kProgress = 1004;
inline constexpr int kDecompressOutput = 1005;  // decompressed file to write
inline constexpr int kMessages = 1006;
inline constexpr int kBrowseDecompressOutput = 1007;
inline constexpr int kResolution = 1008;
inline constexpr int kCompressOverwriteLog = 1009;
inline constexpr int kDecompress = 1010;
inline constexpr int kBrowseDecompressInput = 1011;
inline constexpr int kDecompressInput = 1012;  // Q3D file to decompress
inline constexpr int kDecompressOverwriteLog = 1013;
inline constexpr int kOutputLas = 1015;
inline constexpr int kOutputXyzBinary = 1016;
inline constexpr int kOutputXyzAscii = 1017;
inline constexpr int kInputLas = 1018;
inline constexpr int kView = 1019;
inline constexpr int kBrowseView = 1020;
inline constexpr int kViewFile = 1021;
inline constexpr int kSamplingPoints = 1022;
inline constexpr int kInputXyzBinary = 1023;
inline constexpr int kCompress = 1;  // the default button
inline constexpr int kExit = 2;
inline constexpr int kAbout = 57670;      // hidden button
inline constexpr int kAboutCommand = 16;  // system-menu item
}  // namespace ids

// The buttons and icon of a message box.
enum class BoxStyle {
    Ok,             // OK alone, no icon
    OkError,        // OK with an error icon
    YesNoQuestion,  // Yes and No with an information icon
};
enum class BoxAnswer { Ok, Yes, No };

// What a file dialog is asked for. filter is in the template's form:
// description|pattern|...|| (see toQtFilter).
struct FileDialogRequest {
    bool save = false;
    std::string defaultExtension;
    std::string initialName;
    std::string filter;
    std::string title;
    bool mustExist = false;
    bool confirmOverwrite = false;
};

// What the logic needs of the window. Texts are UTF-8; ids are those above.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual std::string text(int id) const = 0;
    virtual void setText(int id, const std::string& text) = 0;
    virtual bool isChecked(int id) const = 0;
    virtual void setChecked(int id, bool checked) = 0;
    virtual BoxAnswer showMessageBox(const std::string& text, BoxStyle style) = 0;
    // Inserts the text at the end of the Messages box and scrolls it into view.
    virtual void appendMessage(const std::string& text) = 0;
    virtual void setProgressRange(int low, int high, int step) = 0;
    virtual void setProgress(int percent) = 0;
    // The chosen full path, or nothing on Cancel.
    virtual std::optional<std::string> chooseFile(const FileDialogRequest& request) = 0;
    // Starts a program with an argument vector (no shell); false when it
    // cannot be started. The caller neither waits for it nor keeps it.
    virtual bool startProcess(const std::string& program, const std::vector<std::string>& args) = 0;
    virtual void showAbout() = 0;
};

// The exports of libquillet2 that the program uses. Texts are UTF-8.
class Library {
public:
    virtual ~Library() = default;
    virtual std::string message(int id) = 0;  // QZ_GetMessage, as UTF-8
    virtual int setMessageFunc(QZ_MessageFunc callback) = 0;
    virtual int setProgressFunc(QZ_ProgressFunc callback) = 0;
    virtual int fileExists(const std::string& path) = 0;
    virtual int fileSize(const std::string& path) = 0;
    virtual char formatByteSize(int size, const std::string& separator, std::string* output) = 0;
    virtual int installDir(std::string* output) = 0;
    virtual int compress(const std::string& input, const std::string& output, double resolution,
                         const std::string& fileBase, const std::string& logPath, int overwriteLog,
                         int inputType) = 0;
    virtual int decompress(const std::string& input, const std::string& output, const std::string& logPath,
                           int overwriteLog, int outputType) = 0;
};

// The one library seam over the real exports.
Library& realLibrary();

// --- helpers, public for the tests -------------------------------------------

// True when a file or a directory of that name exists.
bool pathExists(const std::string& path);

// The directory part of p, "/" and the file title of p (last component
// without its extension); empty when p has no directory part.
std::string PathBase(const std::string& p);

// Proposes, next to source, a Q3D name (into q3d) and a LAS name for its
// decompression (into las), each one that does not exist yet. With an empty
// source, q3d is kept and only las is proposed.
void ProposeOutputNames(const std::string& source, std::string& q3d, std::string& las,
                        const std::function<bool(const std::string&)>& exists = pathExists);

// The leading decimal number of a text (after blanks), 0 when there is none.
double parseLeadingDouble(const std::string& text);
// The leading decimal integer of a text (blanks, sign, digits), 0 when there
// are no digits; saturates at the limits of long long.
long long parseLeadingInteger(const std::string& text);

// The extension of a path's last component from its last ".", dot included.
std::string extensionOf(const std::string& path);

// The first command-line argument that is not an option (one beginning with
// "-"); args[0] is the program and is skipped. Empty when there is none.
std::string commandLineFile(const std::vector<std::string>& args);

// A filter of the form "desc|pattern|desc|pattern||" as Qt's "desc;;desc"
// list, with " (pattern)" added to a description that does not end in it.
std::string toQtFilter(const std::string& filter);

// Line ends of the library ("\r\n", or a lone "\r") as "\n".
std::string toDisplayText(const std::string& text);

// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- the application and the dialog --------------------------------------------

// The message and progress callbacks registered with the library.
void AppendMessage(const char* text);
int ShowProgress(int percent, int flag);

// The start of the program: finds the command-line file and registers the two
// callbacks with the library once. Returns the command-line file.
std::string startApplication(const std::vector<std::string>& args, Library& library);

// The main dialog's behaviour. While it lives after initialise(), the two
// callbacks report into its view.
class DialogLogic {
public:
    DialogLogic(DialogView& view, Library& library);
    ~DialogLogic();
    DialogLogic(const DialogLogic&) = delete;
    DialogLogic& operator=(const DialogLogic&) = delete;

    // Fills the fields with their defaults and with what the command-line file
    // gives, and ties the callbacks to the view.
    void initialise(const std::string& commandLineFile);

    void onBrowse(int buttonId);
    void onCompress();
    void onDecompress();
    void onView();
    // A click on one of the format radio buttons: it alone of its group stays checked.
    void onRadio(int buttonId);
    // A system-menu command; true when handled here (the About item).
    bool onSystemCommand(int command);
    void onAbout();

private:
    void showLibraryText(int id, BoxStyle style);

    DialogView& view_;
    Library& library_;
};

// Texts of the dialog and its commands.
namespace texts {
inline constexpr const char* kTitle = "Corvane - Point Cloud Compressor";
inline constexpr const char* kAboutTitle = "About Corvane - Point Cloud Compressor";
inline constexpr const char* kAboutText = "Corvane Version 2.0.0.1\nPoint Cloud Compressor";
inline constexpr const char* kAboutMenuItem = "&About Corvane...";
inline constexpr const char* kSeparatorLine =
    "-------------------------------------------------------------\r\n";
inline constexpr const char* kCompressLog = "corvane.log";
inline constexpr const char* kDecompressLog = "cvnubrix.log";
inline constexpr const char* kViewer = "orvisel";
inline constexpr const char* kViewEmpty =
    "LAS file name is empty.\r\nPlease enter a las file name or click the browser button";
inline constexpr const char* kViewMissing =
    "LAS file name not exists.\r\nPlease enter a las file name or click the browser button";
inline constexpr const char* kDecompressDone =
    "Done!\r\nYou want to get more high quality output,\r\n Please change the value of the resolution of "
    "compression section\r\n(High Quality:0.1~ Low Quality:4.0)";
inline constexpr const char* kFilterLidar = "LIDAR Files (*.las *.laz)|*.las;*.laz|All Files (*.*)|*.*||";
inline constexpr const char* kFilterQ3d = "Quillet 3D Files (*.q3d)|*.q3d|All Files (*.*)|*.*||";
inline constexpr const char* kFilterLas = "LAS Files (*.las)|*.las|All Files (*.*)|*.*||";
}  // namespace texts

// The file dialog of a browse button, and the field it writes (0 for an
// unknown button).
FileDialogRequest browseRequest(int buttonId, int* targetField);

}  // namespace quillet::corvane
