// The logic of corvane's main dialog, apart from any widget toolkit: the
// defaults, the checks, the proposal of output names, the order of library
// calls with their arguments, and every text shown. It talks to the window
// through DialogView, to libquillet2 through Library and to the file system
// through FileSystem, so that tests can put fakes behind all three. The logic
// runs on the GUI thread; only the compress and decompress calls run on
// another one (DialogView::runInBackground). Nothing throws.
#pragma once

#include <cstdint>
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
inline constexpr int kCancel = 1024;      // stops the run that is going on
inline constexpr int kRecent = 1025;      // menu of the recent files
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
    std::string directory;  // the folder the dialog opens in; empty: the toolkit's choice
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

    // Runs job away from the GUI thread while the window keeps handling input.
    // Returns its status, or nothing when stopWaiting() was called before it
    // ended; it then ends by itself and its status is dropped.
    virtual std::optional<int> runInBackground(const std::function<int()>& job) = 0;
    // Makes a runInBackground that is waiting return at once.
    virtual void stopWaiting() = 0;
    // While running: every control but Cancel and the Messages box disabled,
    // Cancel enabled. Off: the other way round.
    virtual void setRunning(bool running) = 0;
    // A box with OK and a "Don't show again" check box; true when it was checked.
    virtual bool showAdvice(const std::string& text) = 0;
    // Settings kept for the user between runs; empty when never set.
    virtual std::string setting(const std::string& key) const = 0;
    virtual void setSetting(const std::string& key, const std::string& value) = 0;
    // The files the Recent menu offers, most recent first.
    virtual void showRecentFiles(const std::vector<std::string>& files) = 0;
    // The user's data folder for the run logs, made if missing; empty when
    // there is none or it cannot be made.
    virtual std::string dataFolder() = 0;
};

// What the logic asks of the file system before a run.
class FileSystem {
public:
    enum class Kind { None, File, Directory, Other };
    virtual ~FileSystem() = default;
    virtual Kind kind(const std::string& path) const = 0;
    // True when both name one existing file (links and relative names followed).
    virtual bool sameFile(const std::string& a, const std::string& b) const = 0;
    // True when this process may write the existing path (or create in the folder).
    virtual bool writable(const std::string& path) const = 0;
};

// The real file system.
const FileSystem& realFileSystem();

// The exports of libquillet2 that the program uses. Texts are UTF-8.
class Library {
public:
    virtual ~Library() = default;
    virtual std::string message(int id) = 0;  // QZ_GetMessage, as UTF-8
    virtual int setMessageFunc(QZ_MessageFunc callback) = 0;
    virtual int setProgressFunc(QZ_ProgressFunc callback) = 0;
    // The readers' warning and error lines (QZ_SetDiagnosticFunc).
    virtual int setDiagnosticFunc(QZ_MessageFunc callback) {
        (void)callback;
        return 0;
    }
    virtual int fileExists(const std::string& path) = 0;
    virtual int fileSize(const std::string& path) = 0;
    virtual char formatByteSize(int size, const std::string& separator, std::string* output) = 0;
    virtual int installDir(std::string* output) = 0;
    virtual int compress(const std::string& input, const std::string& output, double resolution,
                         const std::string& fileBase, const std::string& logPath, int overwriteLog,
                         int inputType) = 0;
    virtual int decompress(const std::string& input, const std::string& output, const std::string& logPath,
                           int overwriteLog, int outputType) = 0;
    // Asks the compress or decompress call now running on another thread to
    // stop. True when the library stops it (the call then returns early with a
    // status of its own); false when it cannot, so the caller stops waiting.
    virtual bool cancelRun() = 0;
    // A warning for the person when the input's coordinates look like
    // degrees at this resolution; empty when nothing looks wrong.
    virtual std::string degreesWarning(const std::string& input, double resolution) {
        (void)input;
        (void)resolution;
        return {};
    }
    // The point records a LAS file announces and holds, as a compression
    // reads them (held -1 for LAZ); nullopt when it is no LAS file.
    struct LasRecords {
        std::int64_t announced = 0;
        std::int64_t held = -1;
    };
    virtual std::optional<LasRecords> lasRecords(const std::string& input) {
        (void)input;
        return std::nullopt;
    }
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

// A warning for the person when a LAS file holds fewer point records than its
// header announces (a file cut short); empty when it holds them all or is
// compressed (LAZ, held -1).
std::string truncatedLasWarning(const Library::LasRecords& records);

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
    DialogLogic(DialogView& view, Library& library, const FileSystem& files = realFileSystem());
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
    void onHelp();

    // The Cancel button, Escape and the close box during a run.
    void onCancel();
    bool running() const { return running_; }
    // A typed path left its field (1000 or 1012): proposes output names as
    // browsing does, once per new text.
    void onFieldEdited(int id);
    // A file dropped on the dialog or picked from the Recent menu: a LAS or
    // LAZ file fills the compression fields, a Q3D file the decompression
    // field, each with proposed output names. False when it is not one of them.
    bool onOpenFile(const std::string& path);

private:
    void showLibraryText(int id, BoxStyle style);
    void fillFromSource(const std::string& source);
    void fillFromArchive(const std::string& q3d);
    // False, after an error box, for an input that is a pipe or a device:
    // reading it would wait for ever, past any Cancel.
    bool isReadableInput(const std::string& input);
    // Empty when the output may be written (after the user agreed to replace
    // an existing one); otherwise the text to show, or "-" when the user said No.
    std::string outputProblem(const std::string& input, const std::string& output, const char* what);
    // The log path in the data folder, or nothing after an error box.
    std::optional<std::string> logPath(const char* name);
    std::optional<int> runLibrary(const std::function<int()>& job);
    // Reports a run that was cancelled (true), or leaves it to the caller.
    bool reportCancelled(const std::optional<int>& status);
    void rememberFolder(const char* key, const std::string& path);
    void addRecentFile(const std::string& path);

    DialogView& view_;
    Library& library_;
    const FileSystem& files_;
    bool running_ = false;
    bool cancelRequested_ = false;
    std::string proposedFrom_[2];  // last texts of 1000 and 1012 that names were proposed from
    std::string confirmedOutput_;  // an existing file the save dialog already asked to replace
};

// --- the command line, tooltips and settings ---------------------------------------

enum class CommandLineRequest { Run, Help, Version };
// --help / -h and --version / -v; anything else runs the dialog.
CommandLineRequest commandLineRequest(const std::vector<std::string>& args);
std::string usageText();
std::string versionText();

// The tooltip of a control, empty for an id without one.
std::string toolTipFor(int id);

// True for a file the dialog takes by drop: .las, .laz or .q3d in any case.
bool isOpenableFile(const std::string& path);

// The recent-files list kept in one setting: one path a line, most recent
// first, at most kMaxRecentFiles.
inline constexpr std::size_t kMaxRecentFiles = 8;
std::vector<std::string> splitLines(const std::string& text);
std::vector<std::string> withRecentFile(std::vector<std::string> files, const std::string& path);

namespace settings {
inline constexpr const char* kRecentFiles = "recentFiles";
inline constexpr const char* kOpenFolder = "folders/open";
inline constexpr const char* kSaveFolder = "folders/save";
inline constexpr const char* kHideDecompressAdvice = "advice/hideAfterDecompress";
}  // namespace settings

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
inline constexpr const char* kVersion = "2.0.0.1";
inline constexpr const char* kNoOutput =
    "Please enter the name of the %s to write, or click its browse button.";
inline constexpr const char* kOutputIsFolder = "%s is a folder.\r\nPlease enter the name of a file.";
inline constexpr const char* kInputNotAFile =
    "%s is not a regular file (a pipe or a device).\r\nPlease enter the name of a file.";
inline constexpr const char* kOutputIsInput =
    "The output is the input file itself.\r\nPlease choose another name for the output.";
inline constexpr const char* kOutputNotWritable =
    "The folder %s cannot be written.\r\nPlease choose another place for the output.";
inline constexpr const char* kOutputReplace = "%s already exists.\r\nDo you want to replace it?";
inline constexpr const char* kLogNotWritable =
    "The run log %s cannot be written.\r\nThe run was not started.";
inline constexpr const char* kNoDataFolder =
    "There is no data folder for the run log (is HOME set?).\r\nThe run was not started.";
inline constexpr const char* kDegreesQuestion = "Warning: %s.\r\n\r\nDo you want to compress it anyway?";
inline constexpr const char* kDegreesWarning = "Warning: %s.\r\n";
inline constexpr const char* kCancelled = "Cancelled: the run stopped and wrote no output.\r\n";
inline constexpr const char* kAbandoned =
    "Cancelled: corvane no longer waits for this run. It ends by itself in the background, and its "
    "output may still appear.\r\n";
}  // namespace texts

// The file dialog of a browse button, and the field it writes (0 for an
// unknown button).
FileDialogRequest browseRequest(int buttonId, int* targetField);

}  // namespace quillet::corvane
