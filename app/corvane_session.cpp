// The parts of the dialog's logic that reach past one click: the checks of a
// run's output and log before it starts, the run itself away from the GUI
// thread and its cancelling, the names proposed for typed and dropped files,
// the settings kept between runs (folders, recent files, the advice box), the
// tooltips and the command line's --help and --version.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "corvane_logic.h"

namespace quillet::corvane {

namespace {

// Gives the extension in lower case, so "SCAN.LAS" and "scan.las" are told apart from ".q3d" in
// the same way.
std::string lowerExtension(const std::string& path) {
    std::string extension = extensionOf(path);
    // The cast to unsigned char matters: bytes of a UTF-8 name above 127 may be negative as char,
    // and std::tolower is undefined for such values.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// The folder a file of that name lies in ("." for a bare name).
std::string folderOf(const std::string& path) {
    // "/data/a.las" gives "/data". The root needs its own case, since cutting "/a.las" before its
    // slash would leave an empty text.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Holds no state and asks the disk anew at each call, so an answer can be outdated as soon as
// another program changes the file.
class RealFileSystem final : public FileSystem {
public:
    // Symbolic links are followed, so a link to a folder counts as a folder and a dangling link as
    // None. A path that cannot be examined is None as well, which callers read as "nothing there";
    // devices and pipes are Other.
    Kind kind(const std::string& path) const override {
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (error || !std::filesystem::exists(status)) return Kind::None;
        if (std::filesystem::is_directory(status)) return Kind::Directory;
        if (std::filesystem::is_regular_file(status)) return Kind::File;
        return Kind::Other;
    }
    // Compares the files themselves, not their names, so a link or another spelling of the path
    // counts as the same file. A failed comparison gives false.
    bool sameFile(const std::string& a, const std::string& b) const override {
        std::error_code error;
        return std::filesystem::equivalent(a, b, error) && !error;
    }
    // For a folder, write permission is what creating a file in it needs, so outputProblem and
    // logPath use this for both kinds.
    bool writable(const std::string& path) const override { return ::access(path.c_str(), W_OK) == 0; }
};

}  // namespace

// Built at the first call and shared until the program ends; callers get a reference and never own
// it.
const FileSystem& realFileSystem() {
    static const RealFileSystem files;
    return files;
}

// --- checks before a run ---------------------------------------------------------

std::string DialogLogic::outputProblem(const std::string& input, const std::string& output,
                                       const char* what) {
    // Three kinds of result leave this method: an empty text when the run may start, a message for
    // a problem, and "-" when the user declined to replace the file, where there is nothing left
    // to report.
    if (output.empty()) return formatText(texts::kNoOutput, what);
    const FileSystem::Kind kind = files_.kind(output);
    if (kind == FileSystem::Kind::Directory) return formatText(texts::kOutputIsFolder, output.c_str());
    if (output == input || (kind != FileSystem::Kind::None && files_.sameFile(input, output)))
        return texts::kOutputIsInput;
    // The folder is tested even when the output exists. A bare name such as "a.q3d" is checked
    // against ".", the current folder.
    const std::string folder = folderOf(output);
    if (files_.kind(folder) != FileSystem::Kind::Directory || !files_.writable(folder))
        return formatText(texts::kOutputNotWritable, folder.c_str());
    // The save dialog asked already when the user chose this very name.
    if (kind != FileSystem::Kind::None && output != confirmedOutput_) {
        // Asked last, so the user is not bothered about a file the run could not write or must not
        // touch. Any answer but Yes, closing the box included, stops the run.
        if (view_.showMessageBox(formatText(texts::kOutputReplace, output.c_str()),
                                 BoxStyle::YesNoQuestion) != BoxAnswer::Yes)
            return "-";
    }
    return {};
}

// Returns nullopt after showing an error box itself, so the caller has nothing more to tell the
// user.
std::optional<std::string> DialogLogic::logPath(const char* name) {
    const std::string folder = view_.dataFolder();
    if (folder.empty()) {
        view_.showMessageBox(texts::kNoDataFolder, BoxStyle::OkError);
        return std::nullopt;
    }
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += name;
    // A log that does not exist yet needs a writable folder; an existing one must be a regular
    // file that is writable itself. A folder or device of that name is refused.
    const FileSystem::Kind kind = files_.kind(path);
    const bool ok = kind == FileSystem::Kind::None
                        ? files_.kind(folder) == FileSystem::Kind::Directory && files_.writable(folder)
                        : kind == FileSystem::Kind::File && files_.writable(path);
    if (!ok) {
        view_.showMessageBox(formatText(texts::kLogNotWritable, path.c_str()), BoxStyle::OkError);
        return std::nullopt;
    }
    return path;
}

// Empty when nothing is missing: held at or above announced, or held negative. Past that test both
// counts are at least 0, so the casts to unsigned keep their values.
std::string truncatedLasWarning(const Library::LasRecords& records) {
    if (records.held < 0 || records.held >= records.announced) return {};
    const auto held = static_cast<std::uint64_t>(records.held);
    const auto announced = static_cast<std::uint64_t>(records.announced);
    auto grouped = [](std::uint64_t n) {
        const std::string digits = std::to_string(n);
        std::string text;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            // A comma goes before a digit when the digits left, itself included, are a multiple of
            // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567;
            // the test i > 0 keeps 123 from becoming ",123".
            if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
            text += digits[i];
        }
        return text;
    };
    return formatText("the file holds %s of the %s points its header announces (it may be cut short)",
                      grouped(held).c_str(), grouped(announced).c_str());
}

// --- the run and its cancelling ------------------------------------------------------

std::optional<int> DialogLogic::runLibrary(const std::function<int()>& job) {
    // Set before the view disables its fields: a field that loses focus then may report an edit,
    // and onFieldEdited ignores it because running_ is already true.
    running_ = true;
    // Cleared for each run, or reportCancelled would take a later failure for a cancel.
    cancelRequested_ = false;
    view_.setRunning(true);
    // Returns when the job ends or the wait is given up, but window events are handled meanwhile,
    // so onCancel can be called before this line is done. No status means that the wait was given
    // up and the job may still be going.
    const std::optional<int> status = view_.runInBackground(job);
    view_.setRunning(false);
    running_ = false;
    // A bar left at 90 % would read as a run nearly done.
    if (!status || *status != QZ_OK) view_.setProgress(0);
    return status;
}

bool DialogLogic::reportCancelled(const std::optional<int>& status) {
    // A run that ended with QZ_OK counts as done even if Cancel came late, and a failure without a
    // cancel is left to the caller. A missing status counts as abandoned.
    if (status && (*status == QZ_OK || !cancelRequested_)) return false;
    AppendMessage(status ? texts::kCancelled : texts::kAbandoned);
    AppendMessage(texts::kSeparatorLine);
    return true;
}

void DialogLogic::onCancel() {
    // A second click during the same run does nothing.
    if (!running_ || cancelRequested_) return;
    cancelRequested_ = true;
    // If the library cannot stop the run, the dialog stops waiting for it, and runLibrary then
    // returns without a status.
    if (!library_.cancelRun()) view_.stopWaiting();
}

// --- names for typed, dropped and recent files ------------------------------------------

void DialogLogic::onFieldEdited(int id) {
    if (running_) return;
    // The slot picks the entry of proposedFrom_: 0 for compression, 1 for decompression. Edits of
    // other fields end at the next line.
    const int slot = id == ids::kCompressInput ? 0 : id == ids::kDecompressInput ? 1 : -1;
    if (slot < 0) return;
    const std::string text = view_.text(id);
    // The edit signal also comes when a field is left unchanged, so text equal to the slot's entry
    // is skipped and does not fill the fields again.
    if (text.empty() || text == proposedFrom_[slot]) return;
    if (slot == 0)
        fillFromSource(text);
    else
        fillFromArchive(text);
}

// Judges by name alone; whether the file exists or what it holds is not looked at here.
bool isOpenableFile(const std::string& path) {
    const std::string extension = lowerExtension(path);
    return extension == ".las" || extension == ".laz" || extension == ".q3d";
}

// Serves dropped files and the Recent menu. False means that no field, folder or recent entry was
// touched.
bool DialogLogic::onOpenFile(const std::string& path) {
    if (running_ || !isOpenableFile(path)) return false;
    if (lowerExtension(path) == ".q3d")
        fillFromArchive(path);
    else
        fillFromSource(path);
    rememberFolder(settings::kOpenFolder, path);
    addRecentFile(path);
    return true;
}

// --- settings -----------------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are dropped: "a\n\nb\n" gives "a" and "b". Without a final line break, end
        // is the text's size, so start passes it and the loop ends.
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> withRecentFile(std::vector<std::string> files, const std::string& path) {
    // Removing the path first moves a reopened file to the front instead of listing it twice: a,
    // b, c with b becomes b, a, c. The cut then drops the oldest entries.
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    files.insert(files.begin(), path);
    if (files.size() > kMaxRecentFiles) files.resize(kMaxRecentFiles);
    return files;
}

void DialogLogic::rememberFolder(const char* key, const std::string& path) {
    // A bare name is skipped, as folderOf would give ".", which means another place once the
    // program starts elsewhere.
    if (path.find('/') != std::string::npos) view_.setSetting(key, folderOf(path));
}

void DialogLogic::addRecentFile(const std::string& path) {
    // A name with a line break cannot be kept in the list; it is left out.
    if (path.empty() || path.find('\n') != std::string::npos) return;
    // The stored setting is the list itself: it is read, changed and written back each time. Every
    // name is written with a line break after it, the form splitLines reads.
    std::vector<std::string> files = withRecentFile(splitLines(view_.setting(settings::kRecentFiles)), path);
    std::string joined;
    for (const std::string& file : files) joined += file + '\n';
    view_.setSetting(settings::kRecentFiles, joined);
    view_.showRecentFiles(files);
}

// --- help, tooltips, the command line ----------------------------------------------------

CommandLineRequest commandLineRequest(const std::vector<std::string>& args) {
    // Starts at 1 because the first argument is the program's name. The first option found wins,
    // so "--version --help" gives the version; other arguments are passed over here.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return CommandLineRequest::Help;
        if (args[i] == "--version" || args[i] == "-v") return CommandLineRequest::Version;
    }
    return CommandLineRequest::Run;
}

// One text for two places: --help prints it and onHelp shows it in a box, so its lines must suit
// both.
std::string usageText() {
    return "Usage: corvane [FILE]\n"
           "Compresses LAS and XYZ binary point clouds into Q3D files, decompresses Q3D files\n"
           "and opens LAS files in the viewer orvisel, in one dialog window.\n"
           "\n"
           "  FILE          a .las or .laz file fills the compression fields and proposes output\n"
           "                names; a .q3d file fills the decompression field\n"
           "  -h, --help    show this text and exit\n"
           "  -v, --version show the version and exit\n"
           "\n"
           "Files can also be dropped on the window. Run logs (corvane.log, cvnubrix.log) are kept\n"
           "in the user's data folder; the last folders and recent files are remembered.\n";
}

std::string versionText() { return std::string("corvane ") + texts::kVersion + "\n"; }

void DialogLogic::onHelp() { view_.showMessageBox(usageText(), BoxStyle::Ok); }

// The dialog asks for each control it has registered. Limits and log names in these texts are
// written out by hand, so a change to them elsewhere has to be repeated here.
std::string toolTipFor(int id) {
    switch (id) {
        case ids::kCompressInput:
            return "The LAS or XYZ binary file to compress. Type a path, browse, or drop a file on the "
                   "window.";
        case ids::kBrowseCompressInput:
            return "Choose the file to compress; output names are proposed next to it.";
        case ids::kCompressOutput:
            return "The Q3D file to write. An existing file is replaced only after you agree.";
        case ids::kBrowseCompressOutput:
            return "Choose where to write the Q3D file.";
        case ids::kInputLas:
            return "The input is a LAS file (versions 1.0 to 1.2, point formats 0 to 3).";
        case ids::kInputXyzBinary:
            return "The input is an XYZ binary file.";
        case ids::kResolution:
            // With r = 1.0, for example, a coordinate may come back up to 0.5 away from its place.
            return "The grid resolution r, above 0.000001 and at most 100. Every point comes back within "
                   "r / 2 of its place along each axis; smaller values keep more detail.";
        case ids::kCompressOverwriteLog:
            return "Start the compression run log (corvane.log) afresh instead of adding to it.";
        case ids::kCompress:
            return "Compress the file (Enter).";
        case ids::kDecompressInput:
            return "The Q3D file to decompress.";
        case ids::kBrowseDecompressInput:
            return "Choose the Q3D file to decompress.";
        case ids::kDecompressOutput:
            return "The file to write. An existing file is replaced only after you agree.";
        case ids::kBrowseDecompressOutput:
            return "Choose where to write the decompressed file.";
        case ids::kOutputLas:
            return "Write LAS 1.2, point format 0.";
        case ids::kOutputXyzBinary:
            return "Write XYZ binary.";
        case ids::kOutputXyzAscii:
            return "Write XYZ as text, one point a line.";
        case ids::kDecompressOverwriteLog:
            return "Start the decompression run log (cvnubrix.log) afresh instead of adding to it.";
        case ids::kDecompress:
            return "Decompress the Q3D file.";
        case ids::kViewFile:
            return "The LAS file to show in the viewer orvisel.";
        case ids::kBrowseView:
            return "Choose the LAS file to show.";
        case ids::kSamplingPoints:
            return "How many points the viewer shows at most, from 1000 to 9000000.";
        case ids::kView:
            return "Open the LAS file in the viewer orvisel.";
        case ids::kMessages:
            return "What the runs report.";
        case ids::kProgress:
            return "The progress of the run that is going on.";
        case ids::kCancel:
            return "Stop the run that is going on (Escape).";
        case ids::kRecent:
            return "Open one of the files used lately.";
        case ids::kAbout:
            return "About corvane.";
        case ids::kExit:
            return "Close corvane (Escape).";
        default:
            // An empty text means no tooltip, which is what a new control gets until it has a case
            // here.
            return {};
    }
}

}  // namespace quillet::corvane
