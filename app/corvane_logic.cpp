/*
 * Carries out what corvane's dialog does, from the command line to the end of a run.
 * startApplication registers the two callbacks with the library, and initialise then points them
 * at the dialog's view through two globals; until that happens, whatever they receive is dropped.
 * The compress and decompress handlers share one path: read the fields, check them, ask the user
 * about doubtful values, settle the log path, run the library in the background, then report. The
 * free functions above the class hold the text and path rules these handlers build on. The
 * handlers that use files return at once while running_ is set, so no second run can begin during
 * the first.
 */
#include "corvane_logic.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

namespace quillet::corvane {

namespace {

// The views that the two callbacks report into: the dialog's Messages box and
// its progress bar. Set while a dialog is initialised, cleared when it goes.
DialogView* g_messagesBox = nullptr;
DialogView* g_progressBar = nullptr;

constexpr char kSeparator = '/';

// The cast matters: a char may be signed, and passing a negative value, such as a byte of a UTF-8
// sequence, to std::isspace is undefined.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Plain comparisons keep the locale out, so the scanners below accept the same digits that
// std::from_chars reads.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string toLowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first name of a series "<base><first>(0)<ext>", then "<base><next>(i)<ext>"
// for i = 1, 2, ... that does not exist; after 1001 tries the last one, untested.
std::string firstFreeName(const std::string& base, const char* first, const char* next, const char* ext,
                          const std::function<bool(const std::string&)>& exists) {
    // For the base "/d/a" with "comp" and ".q3d" the first candidate is "/d/a-comp(0).q3d".
    std::string name = formatText("%s-%s(%d)%s", base.c_str(), first, 0, ext);
    int i = 0;
    while (exists(name)) {
        ++i;
        name = formatText("%s-%s(%d)%s", base.c_str(), next, i, ext);
        if (i > 1000) break;
    }
    return name;
}

}  // namespace

// Formats in two passes: the first vsnprintf writes nothing and returns the length, the second
// fills a string of that size. A format that fails or yields nothing gives an empty string.
std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first pass uses up args, so the second needs its own copy, taken before that pass.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // vsnprintf writes a closing null as well; the extra byte makes room for it and the last
        // resize drops it again.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

bool pathExists(const std::string& path) {
    if (path.empty()) return false;
    // With an error_code, exists reports failure instead of throwing, so a path that cannot be
    // examined, for example behind a folder without search permission, counts as not existing.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(path), error);
}

// Cuts at the last "/" and then at the last "." of the name: "/d/a.b.las" gives "/d/a.b". Dots in
// folder names are left alone because only the title is searched.
std::string PathBase(const std::string& p) {
    const std::size_t slash = p.rfind(kSeparator);
    if (slash == std::string::npos) return {};
    // A file right under the root keeps the root as its directory.
    const std::string directory = slash == 0 ? std::string() : p.substr(0, slash);
    std::string title = p.substr(slash + 1);
    const std::size_t dot = title.rfind('.');
    if (dot != std::string::npos) title.erase(dot);
    // A name such as ".las" has nothing before its dot, so the folder itself becomes the base:
    // "/d/.las" gives "/d", without a closing separator.
    if (title.empty()) return slash == 0 ? std::string(1, kSeparator) : directory;
    return directory + kSeparator + title;
}

void ProposeOutputNames(const std::string& source, std::string& q3d, std::string& las,
                        const std::function<bool(const std::string&)>& exists) {
    if (!source.empty()) q3d = firstFreeName(PathBase(source), "comp", "com", ".q3d", exists);
    // The LAS name grows out of the Q3D name, so q3d has to be settled first. With no files in the
    // way, "/d/a.las" gives "/d/a-comp(0).q3d" and then "/d/a-comp(0)-uncomp(0).las".
    las = firstFreeName(PathBase(q3d), "uncomp", "uncom", ".las", exists);
}

// Finds the extent of the number by hand, then lets from_chars convert just that part, so trailing
// text is ignored: " 2.5m" gives 2.5.
double parseLeadingDouble(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // from_chars rejects a leading "+", so conversion starts after the sign and the sign is
    // applied at the end.
    const std::size_t mantissa = i;
    // Digits on both sides of the point are counted together: ".5" and "5." are numbers, while a
    // lone "." or "-" is not and gives 0.
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0.0;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is scanned with a second index and taken only if it has a digit. "2e+"
        // therefore reads as 2, with the rest treated as trailing text.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) ++j;
            i = j;
        } else {
            negativeExponent = false;
        }
    }
    // start is a valid index here, since at least one digit was found at or after it.
    const bool negative = text[start] == '-';
    double value = 0.0;
    // from_chars does not depend on the process locale (the decimal point stays ".").
    const auto result = std::from_chars(text.data() + mantissa, text.data() + i, value);
    // from_chars leaves value unchanged when the result is out of range, so the sign of the
    // exponent chooses the substitute: "1e-999" becomes 0 and "1e999" infinity.
    if (result.ec == std::errc::result_out_of_range)
        value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (result.ec != std::errc())
        value = 0.0;
    return negative ? -value : value;
}

long long parseLeadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr long long kMax = std::numeric_limits<long long>::max();
    long long value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, because signed overflow is undefined. With value at
        // 922337203685477580, a digit 7 still fits and lands exactly on kMax, whereas an 8
        // saturates.
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    // value never exceeds kMax, so the negation cannot overflow; the lowest result is -kMax, one
    // above the type's minimum.
    return negative ? -value : value;
}

std::string extensionOf(const std::string& path) {
    const std::size_t slash = path.rfind(kSeparator);
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot before the last component belongs to a folder: "/a.b/c" has no extension.
    if (dot == std::string::npos || dot < nameStart) return {};
    return path.substr(dot);
}

std::string commandLineFile(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Options begin with "-"; "/" begins an absolute path on this platform.
        if (!args[i].empty() && args[i][0] == '-') continue;
        return args[i];
    }
    return {};
}

// Splits at the bars, then walks the parts in pairs of description and pattern. "LAS Files
// (*.las)|*.las|All Files (*.*)|*.*||" becomes "LAS Files (*.las);;All Files (*.*)".
std::string toQtFilter(const std::string& filter) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The "<=" lets a filter that ends in a bar yield one last empty part; a closing "||" thus
    // leaves two, a pair whose empty description ends the loop below.
    while (start <= filter.size()) {
        const std::size_t bar = filter.find('|', start);
        if (bar == std::string::npos) {
            parts.push_back(filter.substr(start));
            break;
        }
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::string result;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        const std::string& description = parts[i];
        if (description.empty()) break;  // the closing "||"
        std::string pattern = parts[i + 1];
        // Qt separates patterns with blanks, so "*.las;*.laz" becomes "*.las *.laz". This must
        // come before the suffix test, as the descriptions already use the form with blanks.
        for (char& c : pattern)
            if (c == ';') c = ' ';
        std::string entry = description;
        const std::string suffix = "(" + pattern + ")";
        // The length test guards the subtraction that follows it: the sizes are unsigned, and a
        // wrapped position would make compare throw.
        if (entry.size() < suffix.size() ||
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
            entry += " " + suffix;
        if (!result.empty()) result += ";;";
        result += entry;
    }
    return result;
}

std::string toDisplayText(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            shown += '\n';
            // Skips the "\n" of a pair so that "\r\n" gives one line end, not two. A "\n" on its
            // own passes through unchanged.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

// Pairs each browse button with the field its choice goes into. The directory stays empty here;
// onBrowse fills it from the settings.
FileDialogRequest browseRequest(int buttonId, int* targetField) {
    FileDialogRequest request;
    int target = 0;
    auto openLas = [&](int field) {
        // The values follow the member order of FileDialogRequest, so a member added or moved
        // there changes what these lists mean.
        request = {false, "las", "*.las", texts::kFilterLidar, "Select LAS File", true, false, {}};
        target = field;
    };
    switch (buttonId) {
        case ids::kBrowseCompressInput:
            openLas(ids::kCompressInput);
            break;
        case ids::kBrowseCompressOutput:
            request = {true, "q3d", "*.q3d", texts::kFilterQ3d, "Select Q3D File", false, true, {}};
            target = ids::kCompressOutput;
            break;
        case ids::kBrowseDecompressInput:
            request = {false, "q3d", "*.q3d", texts::kFilterQ3d, "Select Q3D File", true, false, {}};
            target = ids::kDecompressInput;
            break;
        case ids::kBrowseDecompressOutput:
            request = {true, "las", "*.las", texts::kFilterLas, "Select LAS File", false, true, {}};
            target = ids::kDecompressOutput;
            break;
        case ids::kBrowseView:
            openLas(ids::kViewFile);
            break;
        default:
            break;
    }
    if (targetField != nullptr) *targetField = target;
    return request;
}

void AppendMessage(const char* text) {
    // Without a dialog the text is discarded, not queued.
    if (text != nullptr && g_messagesBox != nullptr) g_messagesBox->appendMessage(text);
}

int ShowProgress(int percent, int /*flag*/) {
    if (g_progressBar != nullptr) g_progressBar->setProgress(percent);
    return 0;
}

std::string startApplication(const std::vector<std::string>& args, Library& library) {
    std::string file = commandLineFile(args);
    library.setMessageFunc(AppendMessage);
    library.setProgressFunc(ShowProgress);
    // What the readers find wrong with a file (a damaged header, a file cut
    // short) shows among the run's messages.
    library.setDiagnosticFunc(AppendMessage);
    return file;
}

// Keeps references only: the view, the library and the file system must outlive this object.
DialogLogic::DialogLogic(DialogView& view, Library& library, const FileSystem& files)
    : view_(view), library_(library), files_(files) {}

DialogLogic::~DialogLogic() {
    // Clears a global only if it still names this view, so a dialog that was initialised later
    // keeps receiving its messages.
    if (g_messagesBox == &view_) g_messagesBox = nullptr;
    if (g_progressBar == &view_) g_progressBar = nullptr;
}

void DialogLogic::initialise(const std::string& commandLineFile) {
    if (!commandLineFile.empty()) {
        // Lower case makes "A.LAS" match too. Any other extension leaves the file fields as they
        // are.
        const std::string extension = toLowerAscii(extensionOf(commandLineFile));
        if (extension == ".las" || extension == ".laz")
            fillFromSource(commandLineFile);
        else if (extension == ".q3d")
            fillFromArchive(commandLineFile);
    }
    view_.setText(ids::kResolution, "1.0");
    // From here on the library's callbacks reach this view.
    g_messagesBox = &view_;
    g_progressBar = &view_;
    view_.setProgressRange(0, 100, 1);
    view_.setProgress(0);
    view_.setChecked(ids::kInputLas, true);
    view_.setChecked(ids::kOutputLas, true);
    // This default is also the largest count onView accepts.
    view_.setText(ids::kSamplingPoints, "9000000");
    view_.showRecentFiles(splitLines(view_.setting(settings::kRecentFiles)));
}

// Fills both halves of the dialog from one source: the proposed archive is the output of Compress
// and the input of Decompress, and the proposed LAS file is also the one to view.
void DialogLogic::fillFromSource(const std::string& source) {
    std::string q3d;
    std::string las;
    view_.setText(ids::kCompressInput, source);
    ProposeOutputNames(source, q3d, las);
    view_.setText(ids::kCompressOutput, q3d);
    view_.setText(ids::kDecompressInput, q3d);
    view_.setText(ids::kDecompressOutput, las);
    view_.setText(ids::kViewFile, las);
    // Both fields received new text, so both entries are updated to match.
    proposedFrom_[0] = source;
    proposedFrom_[1] = q3d;
}

void DialogLogic::fillFromArchive(const std::string& q3d) {
    // ProposeOutputNames takes the archive name by reference and keeps it when the source is
    // empty, hence the copy of the const parameter. The compression fields are not touched.
    std::string proposed = q3d;
    std::string las;
    ProposeOutputNames(std::string(), proposed, las);
    view_.setText(ids::kDecompressInput, q3d);
    view_.setText(ids::kDecompressOutput, las);
    view_.setText(ids::kViewFile, las);
    proposedFrom_[1] = q3d;
}

void DialogLogic::onBrowse(int buttonId) {
    if (running_) return;
    int target = 0;
    FileDialogRequest request = browseRequest(buttonId, &target);
    if (target == 0) return;
    // Open and save dialogs each remember a folder of their own.
    const char* folderKey = request.save ? settings::kSaveFolder : settings::kOpenFolder;
    request.directory = view_.setting(folderKey);
    const std::optional<std::string> chosen = view_.chooseFile(request);
    // A cancelled dialog changes neither the fields nor the settings.
    if (!chosen) return;
    rememberFolder(folderKey, *chosen);
    // A file chosen for saving may not exist yet, so it is not listed here; outputs join the list
    // after a successful run.
    if (!request.save) addRecentFile(*chosen);
    if (request.save && request.confirmOverwrite) confirmedOutput_ = *chosen;
    if (buttonId == ids::kBrowseCompressInput) {
        fillFromSource(*chosen);
        return;
    }
    // The other buttons change their own field alone; only the compression input renews the
    // proposed names.
    view_.setText(target, *chosen);
    if (target == ids::kDecompressInput) proposedFrom_[1] = *chosen;
}

// The answer is dropped, so this suits boxes with just an OK button.
void DialogLogic::showLibraryText(int id, BoxStyle style) {
    view_.showMessageBox(library_.message(id), style);
}

bool DialogLogic::isReadableInput(const std::string& input) {
    // Only Kind::Other is refused. A missing path passes, which is why the callers test for
    // existence first.
    if (files_.kind(input) != FileSystem::Kind::Other) return true;
    view_.showMessageBox(formatText(texts::kInputNotAFile, input.c_str()), BoxStyle::OkError);
    return false;
}

// Every check and question comes before the run, and each refusal returns with nothing started.
void DialogLogic::onCompress() {
    if (running_) return;
    const std::string input = view_.text(ids::kCompressInput);
    // The library's fileExists answers 0 when the file is there, the reverse of pathExists.
    if (library_.fileExists(input) != 0) {
        showLibraryText(QZ_ERR_NO_INPUT, BoxStyle::OkError);
        return;
    }
    if (!isReadableInput(input)) return;
    const std::string output = view_.text(ids::kCompressOutput);
    if (const std::string problem = outputProblem(input, output, "Q3D file"); !problem.empty()) {
        // "-" means that the user declined to replace the file, and a further box would only
        // repeat that.
        if (problem != "-") view_.showMessageBox(problem, BoxStyle::OkError);
        return;
    }
    // Text without a number reads as 0 and a huge exponent as infinity, so both fail the range
    // test and lead to the question. The range includes 100 but not 0.000001; after a Yes the run
    // uses 1.0, while the field keeps its text.
    double resolution = parseLeadingDouble(view_.text(ids::kResolution));
    if (!(resolution > 0.000001 && resolution <= 100.0)) {
        if (view_.showMessageBox(library_.message(QZ_ASK_RESOLUTION), BoxStyle::YesNoQuestion) !=
            BoxAnswer::Yes)
            return;
        resolution = 1.0;
    }
    const int overwriteLog = view_.isChecked(ids::kCompressOverwriteLog) ? 1 : 0;
    const int inputType = view_.isChecked(ids::kInputLas) ? 1 : 2;
    // A resolution meant for metres on a cloud in degrees makes a grid far
    // too coarse, or far too large: the person decides.
    // A LAS file cut short would pass for the whole cloud: the person decides.
    std::string truncated;
    if (inputType == 1) {
        if (const std::optional<Library::LasRecords> records = library_.lasRecords(input))
            truncated = truncatedLasWarning(*records);
    }
    if (!truncated.empty()) {
        // The wording takes any warning text, so the truncation and degrees questions share it
        // despite its name.
        if (view_.showMessageBox(formatText(texts::kDegreesQuestion, truncated.c_str()),
                                 BoxStyle::YesNoQuestion) != BoxAnswer::Yes)
            return;
    }
    const std::string degrees = inputType == 1 ? library_.degreesWarning(input, resolution) : std::string();
    if (!degrees.empty()) {
        if (view_.showMessageBox(formatText(texts::kDegreesQuestion, degrees.c_str()), BoxStyle::YesNoQuestion) !=
            BoxAnswer::Yes)
            return;
    }
    // Settled last before the run, because a missing log path stops it. The warnings are written
    // to the Messages box only afterwards, so a run refused up to here leaves no lines there.
    const std::optional<std::string> log = logPath(texts::kCompressLog);
    if (!log) return;

    if (!truncated.empty()) AppendMessage(formatText(texts::kDegreesWarning, truncated.c_str()).c_str());
    if (!degrees.empty()) AppendMessage(formatText(texts::kDegreesWarning, degrees.c_str()).c_str());
    // The job captures its values by copy: when waiting is stopped, this function returns while
    // the job still runs, and references to its locals would dangle.
    const std::optional<int> run =
        runLibrary([this, input, output, resolution, log, overwriteLog, inputType] {
            return library_.compress(input, output, resolution, std::string(), *log, overwriteLog, inputType);
        });
    // Has to come before the dereference below, since a run that is no longer waited for has no
    // status and reading an empty optional is undefined.
    if (reportCancelled(run)) return;
    const int status = *run;
    if (status == QZ_OK) {
        addRecentFile(output);
        const int inputSize = library_.fileSize(input);
        std::string inputText;
        library_.formatByteSize(inputSize, ",", &inputText);
        AppendMessage(formatText("Input File Size = %s\r\n", inputText.c_str()).c_str());
        const int outputSize = library_.fileSize(output);
        std::string outputText;
        library_.formatByteSize(outputSize, ",", &outputText);
        AppendMessage(formatText("Output File Size = %s\r\n", outputText.c_str()).c_str());
        // An input that reads as empty has no finite ratio.
        const std::string ratio = inputSize > 0
                                      ? formatText("%.2lf", static_cast<double>(outputSize) /
                                                                static_cast<double>(inputSize) * 100.0)
                                      : std::string("n/a");
        AppendMessage(formatText("Compression Ratio = %s percent to reduced\r\n", ratio.c_str()).c_str());
        view_.showMessageBox(formatText("Done! Compression Ratio = %s%%(%s->%s)", ratio.c_str(),
                                        inputText.c_str(), outputText.c_str()),
                             BoxStyle::Ok);
    } else if (status == QZ_ERR_UNKNOWN) {
        // This status gets a box alone; the other failures also leave a line with their code in
        // the Messages box.
        showLibraryText(QZ_ERR_UNKNOWN, BoxStyle::Ok);
    } else {
        const std::string text = library_.message(status);
        view_.showMessageBox(text, BoxStyle::Ok);
        AppendMessage(formatText("%s(Error code = %d)\r\n", text.c_str(), status).c_str());
    }
    AppendMessage(texts::kSeparatorLine);
}

// Follows the same order as onCompress, without the resolution and the questions about the input's
// content.
void DialogLogic::onDecompress() {
    if (running_) return;
    const std::string input = view_.text(ids::kDecompressInput);
    if (library_.fileExists(input) != 0) {
        showLibraryText(QZ_ERR_NO_INPUT, BoxStyle::OkError);
        return;
    }
    if (!isReadableInput(input)) return;
    const std::string output = view_.text(ids::kDecompressOutput);
    if (const std::string problem = outputProblem(input, output, "output file"); !problem.empty()) {
        if (problem != "-") view_.showMessageBox(problem, BoxStyle::OkError);
        return;
    }
    const int overwriteLog = view_.isChecked(ids::kDecompressOverwriteLog) ? 1 : 0;
    // Type 1 is LAS, 2 binary XYZ and 3 ASCII XYZ; with no button checked the run still gets type
    // 1.
    int outputType = 1;
    if (view_.isChecked(ids::kOutputLas))
        outputType = 1;
    else if (view_.isChecked(ids::kOutputXyzBinary))
        outputType = 2;
    else if (view_.isChecked(ids::kOutputXyzAscii))
        outputType = 3;

    const std::optional<std::string> log = logPath(texts::kDecompressLog);
    if (!log) return;

    // Copies for the same reason as in onCompress: the job may go on after this function has
    // returned.
    const std::optional<int> run = runLibrary([this, input, output, log, overwriteLog, outputType] {
        return library_.decompress(input, output, *log, overwriteLog, outputType);
    });
    if (reportCancelled(run)) return;
    const int status = *run;
    if (status == QZ_OK) {
        addRecentFile(output);
        AppendMessage("Done!\r\n");
        // The advice stays until the user turns it off for good.
        if (view_.setting(settings::kHideDecompressAdvice) != "1" && view_.showAdvice(texts::kDecompressDone))
            view_.setSetting(settings::kHideDecompressAdvice, "1");
    } else {
        // A failed run says why in a box too, as Compress does.
        showLibraryText(status, BoxStyle::Ok);
    }
    AppendMessage(texts::kSeparatorLine);
}

void DialogLogic::onView() {
    if (running_) return;
    const std::string lasFile = view_.text(ids::kViewFile);
    if (lasFile.empty()) {
        view_.showMessageBox(texts::kViewEmpty, BoxStyle::Ok);
        return;
    }
    if (!pathExists(lasFile)) {
        view_.showMessageBox(texts::kViewMissing, BoxStyle::Ok);
        return;
    }
    // Both limits are allowed. Because the parser saturates, a number too long for the type stays
    // above the range and is refused instead of wrapping into it.
    const long long points = parseLeadingInteger(view_.text(ids::kSamplingPoints));
    if (points < 1000 || points > 9000000) {
        showLibraryText(QZ_ERR_SAMPLING_RANGE, BoxStyle::Ok);
        return;
    }
    std::string installDir;
    const int status = library_.installDir(&installDir);
    if (status != QZ_OK) {
        showLibraryText(status, BoxStyle::Ok);
        return;
    }
    // The install directory ends in a separator already; the doubled one is harmless.
    // In an installed tree the viewer sits in the programs' folder beside the
    // library's.
    std::string viewer = installDir + kSeparator + texts::kViewer;
    bool found = library_.fileExists(viewer) == 0;
    if (!found) {
        // Tried only when the first place has no viewer, so one directly in the install directory
        // wins.
        viewer = installDir + QZ_LIB_TO_BIN + kSeparator + texts::kViewer;
        found = library_.fileExists(viewer) == 0;
    }
    if (!found) {
        showLibraryText(QZ_ERR_VIEWER_MISSING, BoxStyle::Ok);
        return;
    }
    // The viewer gets the parsed number, not the typed text: "5000 points" is passed as "5000".
    // Each argument is its own element, so blanks in the file name need no quoting.
    if (!view_.startProcess(viewer, {"-i", lasFile, "-points", std::to_string(points)}))
        showLibraryText(QZ_ERR_VIEWER_START, BoxStyle::Ok);
}

void DialogLogic::onRadio(int buttonId) {
    static const std::vector<std::vector<int>> groups = {
        {ids::kOutputLas, ids::kOutputXyzBinary, ids::kOutputXyzAscii},
        {ids::kInputLas, ids::kInputXyzBinary},
    };
    for (const auto& group : groups) {
        bool inGroup = false;
        for (int id : group) inGroup = inGroup || id == buttonId;
        if (!inGroup) continue;
        // Sets every button of the group, the clicked one included, so exactly one ends up
        // checked. An id in neither group changes nothing.
        for (int id : group) view_.setChecked(id, id == buttonId);
    }
}

bool DialogLogic::onSystemCommand(int command) {
    // False tells the caller that the command was not dealt with here.
    if (command != ids::kAboutCommand) return false;
    view_.showAbout();
    return true;
}

void DialogLogic::onAbout() { view_.showAbout(); }

}  // namespace quillet::corvane
