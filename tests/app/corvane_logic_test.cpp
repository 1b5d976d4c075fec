// The dialog logic of corvane against a fake window and a recording library
// seam: defaults, command-line files, name proposals, parsing of the fields,
// the library calls with their arguments, and every text shown.
#include "corvane_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "quillet/quillet.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::corvane {
namespace {

using test::TempDir;

// A message box as the tests compare it: text plus button style. Tests compare whole vectors of
// these, so a missing box, an extra one or a wrong order fails the same way as a wrong text.
struct Box {
    std::string text;
    BoxStyle style;
    bool operator==(const Box& o) const { return text == o.text && style == o.style; }
};

// The text goes through PrintToString, which quotes it and escapes control characters. A
// difference in "\r\n" therefore shows up in a failure message instead of just breaking the line.
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "Box(" << testing::PrintToString(b.text) << ", " << static_cast<int>(b.style) << ")";
}

// A window without widgets. Its state is public: a test arranges what the user would answer, lets
// DialogLogic act, then reads what was recorded. It adds no behaviour of its own such as radio
// grouping, so whatever the tests see of that kind comes from the logic.
class FakeView : public DialogView {
public:
    // An unknown id reads as empty and is not inserted into the map. Tests rely on this when they
    // use texts.empty() or texts.size() to count the fields the logic has written.
    std::string text(int id) const override {
        auto it = texts.find(id);
        return it == texts.end() ? std::string() : it->second;
    }
    void setText(int id, const std::string& text) override { texts[id] = text; }
    bool isChecked(int id) const override { return checked.count(id) != 0; }
    void setChecked(int id, bool on) override {
        if (on)
            checked.insert(id);
        else
            checked.erase(id);
    }
    // The box is recorded first, then the next queued answer is given to it, whatever its style.
    // With an empty queue a question is answered No and any other box Ok, so a test that forgets
    // to arrange a Yes sees the cautious path. An answer queued for a question that never comes is
    // used up by the next box, for example the result of a run.
    BoxAnswer showMessageBox(const std::string& text, BoxStyle style) override {
        boxes.push_back({text, style});
        if (answers.empty()) return style == BoxStyle::YesNoQuestion ? BoxAnswer::No : BoxAnswer::Ok;
        BoxAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    void appendMessage(const std::string& text) override { appended.push_back(text); }
    // Just the latest range is kept, whereas setProgress below keeps the whole history. The
    // history lets tests check both the last value and that nothing moved the bar in between.
    void setProgressRange(int low, int high, int step) override { range = {low, high, step}; }
    void setProgress(int percent) override { progress.push_back(percent); }
    // The chosen path stays set after the call, so later dialogs return it again until a test
    // changes or resets it. An empty optional plays the part of a cancelled dialog.
    std::optional<std::string> chooseFile(const FileDialogRequest& request) override {
        dialogs.push_back(request);
        return chosen;
    }
    // The attempt is recorded even when startSucceeds is false, so a test can tell a viewer that
    // failed to start from one that was never asked to. The arguments kept are those of the latest
    // attempt.
    bool startProcess(const std::string& program, const std::vector<std::string>& args) override {
        started.push_back(program);
        startedArgs = args;
        return startSucceeds;
    }
    void showAbout() override { ++aboutShown; }
    // The job runs on the calling thread and has finished when this returns, so tests need no
    // waiting. The flag is cleared first because a stop from an earlier run must not count for
    // this one. If stopWaiting is called while the job runs, its status is dropped and an empty
    // optional comes back, as for a run the dialog no longer waits for.
    std::optional<int> runInBackground(const std::function<int()>& job) override {
        stopped = false;
        const int status = job();
        if (stopped) return std::nullopt;
        return status;
    }
    void stopWaiting() override { stopped = true; }
    // Both the current state and its history are kept: the first is read from inside a run, the
    // second shows afterwards that the lock was set and released once each.
    void setRunning(bool on) override {
        running = on;
        runningStates.push_back(on);
    }
    // The result says whether the user asked not to see the advice again. The fake just reports
    // the flag; remembering the wish is left to the logic, through setSetting.
    bool showAdvice(const std::string& text) override {
        advice.push_back(text);
        return adviceTurnedOff;
    }
    // A key that was never stored reads as an empty string, so a fresh FakeView behaves like a
    // first start with no saved settings.
    std::string setting(const std::string& key) const override {
        auto it = settings.find(key);
        return it == settings.end() ? std::string() : it->second;
    }
    void setSetting(const std::string& key, const std::string& value) override { settings[key] = value; }
    void showRecentFiles(const std::vector<std::string>& files) override { recent = files; }
    std::string dataFolder() override { return folder; }

    std::map<int, std::string> texts;
    std::set<int> checked;
    // Answers for the coming boxes, front first. Tests assign the whole queue for each case, which
    // also drops what an earlier case left over.
    std::deque<BoxAnswer> answers;
    std::vector<Box> boxes;
    std::vector<std::string> appended;
    std::vector<int> range;
    std::vector<int> progress;
    std::vector<FileDialogRequest> dialogs;
    // Path the next file dialogs return; empty means the user cancels.
    std::optional<std::string> chosen;
    std::vector<std::string> started;
    std::vector<std::string> startedArgs;
    bool startSucceeds = true;
    int aboutShown = 0;
    bool stopped = false;
    bool running = false;
    std::vector<bool> runningStates;
    std::vector<std::string> advice;
    bool adviceTurnedOff = false;
    std::map<std::string, std::string> settings;
    std::vector<std::string> recent;
    // Matches a folder that FakeFiles lists by default, so the check of the run log passes unless
    // a test changes one of the two.
    std::string folder = "/data";
};

// Files and folders by name: what is not listed does not exist.
class FakeFiles : public FileSystem {
public:
    // The sets are searched in a fixed order, so a path listed both as a file and as something
    // else counts as a file. A test that turns a file into a pipe has to remove it from files as
    // well.
    Kind kind(const std::string& path) const override {
        if (files.count(path) != 0) return Kind::File;
        if (folders.count(path) != 0) return Kind::Directory;
        if (others.count(path) != 0) return Kind::Other;
        return Kind::None;
    }
    // A path that does not exist is never the same file as another, not even when both names are
    // equal. Aliases are looked up in one direction, from a to b, so the path passed first has to
    // be the key of the map.
    bool sameFile(const std::string& a, const std::string& b) const override {
        return kind(a) != Kind::None && (a == b || (aliases.count(a) != 0 && aliases.at(a) == b));
    }
    // Writable unless listed as read-only, which includes paths that do not exist. Whether a
    // folder exists has to be asked through kind; a yes from here proves nothing about it.
    bool writable(const std::string& path) const override { return readOnly.count(path) == 0; }

    std::set<std::string> files;
    // Folders present in each new FakeFiles. They hold the inputs, outputs and logs that the tests
    // use, so an ordinary run gets through the output checks without any arrangement.
    std::set<std::string> folders = {"/", "/in", "/out", "/data"};
    std::set<std::string> others;  // pipes, devices, sockets
    std::set<std::string> readOnly;
    std::map<std::string, std::string> aliases;  // a link and the file it names
};

// Each wide character is cut down to one char, which is exact just for texts whose characters fit
// in one. A null pointer gives an empty string instead of being read.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) out += static_cast<char>(*text);
    return out;
}

// Records every call with its arguments; texts and byte sizes come from the
// library's own frame, the rest from the test.
class RecordingLibrary : public Library {
public:
    // The text is the real library's, so expected texts in the tests are the ones users get. The
    // call is recorded too: a test that compares the whole call list also proves that no message
    // was looked up.
    std::string message(int id) override {
        calls.push_back("GetMessage(" + std::to_string(id) + ")");
        return narrow(QZ_GetMessage(id));
    }
    int setDiagnosticFunc(QZ_MessageFunc callback) override {
        calls.push_back("SetDiagnosticFunc");
        diagnosticFunc = callback;
        return 0;
    }
    int setMessageFunc(QZ_MessageFunc callback) override {
        calls.push_back("SetMessageFunc");
        messageFunc = callback;
        return 0;
    }
    int setProgressFunc(QZ_ProgressFunc callback) override {
        calls.push_back("SetProgressFunc");
        progressFunc = callback;
        return 0;
    }
    // Follows the status convention of the library calls: 0 means the file exists, 1 that it does
    // not. The set is separate from FakeFiles, so an input that passes both checks has to be
    // listed in the way each of them expects.
    int fileExists(const std::string& path) override {
        calls.push_back("FileExists(" + path + ")");
        return existing.count(path) != 0 ? 0 : 1;
    }
    // The map's operator[] gives 0 for a path without an arranged size and adds it to the map.
    // Runs in tests that do not care about sizes therefore report 0 bytes.
    int fileSize(const std::string& path) override {
        calls.push_back("GetFileSize(" + path + ")");
        return sizes[path];
    }
    // The size is formatted by the real library. In the recorded call the separator stands between
    // the comma and the closing bracket, so a separator of "," reads as "FormatByteSize(20000,,)".
    char formatByteSize(int size, const std::string& separator, std::string* output) override {
        calls.push_back("FormatByteSize(" + std::to_string(size) + "," + separator + ")");
        return QZ_FormatByteSize(size, separator.c_str(), output);
    }
    // On a failure status the output string is left untouched, so the caller has to look at the
    // status before it uses the folder.
    int installDir(std::string* output) override {
        calls.push_back("GetInstallDir");
        if (installStatus == 0) *output = install;
        return installStatus;
    }
    int compress(const std::string& input, const std::string& output, double resolution,
                 const std::string& fileBase, const std::string& logPath, int overwriteLog,
                 int inputType) override {
        // The resolution is printed with %.7g, so 1.0 is recorded as "1" and 2.5 as "2.5". The
        // brackets around the file base make an empty one visible as "[]".
        calls.push_back(formatText("Compress(%s,%s,%.7g,[%s],%s,%d,%d)", input.c_str(), output.c_str(),
                                   resolution, fileBase.c_str(), logPath.c_str(), overwriteLog, inputType));
        lastResolution = resolution;
        // The hook runs before the status is read. A cancelRun made from inside it can therefore
        // still change what this very call returns, as a cancelled run would.
        if (duringRun) duringRun();
        return status;
    }
    int decompress(const std::string& input, const std::string& output, const std::string& logPath,
                   int overwriteLog, int outputType) override {
        calls.push_back(formatText("Decompress(%s,%s,%s,%d,%d)", input.c_str(), output.c_str(),
                                   logPath.c_str(), overwriteLog, outputType));
        if (duringRun) duringRun();
        return status;
    }
    // A request that is honoured replaces the status the running call is about to return; one that
    // is not leaves it as it was. The new status stays for later calls too, so a test with several
    // runs has to set it again before each one.
    bool cancelRun() override {
        calls.push_back("CancelRun");
        if (cancelHonoured) status = cancelledStatus;
        return cancelHonoured;
    }

    // Keeps the question as "path at resolution" so that a test can see both what was asked about
    // and with which value. An empty answer means there is nothing to warn about.
    std::string degreesWarning(const std::string& input, double resolution) override {
        degreesAsked = input + " at " + formatText("%.7g", resolution);
        return degrees;
    }
    // The library's own count, as the dialog's real seam gives it.
    std::optional<LasRecords> lasRecords(const std::string& input) override {
        // These counts come from the file on disk, not from the arranged sets, so a test of cut
        // files has to write real ones. Any status but QUILLET_OK becomes an empty optional, which
        // means that no count is known.
        LasRecords records;
        if (quillet_las_records(input.c_str(), &records.announced, &records.held) != QUILLET_OK)
            return std::nullopt;
        return records;
    }

    // True if a recorded call starts with the prefix. The match is anchored at the start and minds
    // case, so "Compress(" does not match a recorded "Decompress(...)".
    bool called(const std::string& prefix) const {
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::vector<std::string> calls;
    std::set<std::string> existing;
    std::map<std::string, int> sizes;
    // Ends in a slash, and the logic puts another one before the program name. That is why the
    // expected viewer path reads "/opt/quillet//orvisel" with two slashes.
    std::string install = "/opt/quillet/";
    int installStatus = 0;
    int status = 0;
    // Negative while no compression has run. Tests use this as the mark for "the library was not
    // called", since no accepted resolution is below zero.
    double lastResolution = -1;
    QZ_MessageFunc messageFunc = nullptr;
    QZ_MessageFunc diagnosticFunc = nullptr;
    QZ_ProgressFunc progressFunc = nullptr;
    std::function<void()> duringRun;  // what the user does while the call runs
    bool cancelHonoured = false;
    int cancelledStatus = 1;
    std::string degrees;       // the warning degreesWarning gives
    std::string degreesAsked;  // its last question
};

const char* const kNoInput = "The input file does not exist. Please verify the input file path";
const char* const kSeparator = "-------------------------------------------------------------\r\n";

// Common fixture: a dialog logic wired to the three fakes, plus a temporary folder for tests that
// need files on disk. The logic is built but not initialised, so a test can store settings, or
// send callbacks, before the dialog starts.
class CorvaneDialog : public testing::Test {
protected:
    // Stands for opening the dialog, with the file from the command line if there is one. Tests
    // call it before they set fields, because it writes defaults such as the resolution into the
    // view.
    void start(const std::string& commandLine = std::string()) { logic.initialise(commandLine); }

    FakeView view;
    RecordingLibrary library;
    FakeFiles files;
    // Declared after the fakes because it is given references to them: members are built in order
    // of declaration and destroyed in reverse, so the fakes outlive the logic. Tests may assign
    // new values to the fakes, since the references stay valid.
    DialogLogic logic{view, library, files};
    TempDir dir;
};

// --- start and initial state ----------------------------------------------------

TEST_F(CorvaneDialog, InitialStateShowsTheDefaults) {
    start();
    EXPECT_EQ(view.text(ids::kResolution), "1.0");
    EXPECT_EQ(view.text(ids::kSamplingPoints), "9000000");
    // One radio of each group is on and nothing else, so both log overwrite boxes start unchecked.
    EXPECT_EQ(view.checked, (std::set<int>{ids::kInputLas, ids::kOutputLas}));
    EXPECT_EQ(view.range, (std::vector<int>{0, 100, 1}));
    EXPECT_EQ(view.progress, std::vector<int>{0});
    for (int id : {ids::kCompressInput, ids::kCompressOutput, ids::kDecompressInput, ids::kDecompressOutput,
                   ids::kViewFile})
        EXPECT_EQ(view.text(id), "") << id;
    // Opening the dialog without a file must not touch the library; its callbacks are registered
    // separately by startApplication.
    EXPECT_TRUE(library.calls.empty());
}

// AppendMessage and ShowProgress are plain functions, as the library needs them, so they have to
// find the dialog on their own. The logic object already exists at the first call here, yet
// nothing arrives: initialise is what connects it.
TEST_F(CorvaneDialog, CallbacksReachTheViewOnlyWhileTheDialogLives) {
    AppendMessage("before\r\n");
    EXPECT_TRUE(view.appended.empty());
    start();
    AppendMessage("line\r\n");
    ShowProgress(42, 1);
    EXPECT_EQ(view.appended, std::vector<std::string>{"line\r\n"});
    EXPECT_EQ(view.progress.back(), 42);
    {
        // Another dialog is built and destroyed without being initialised, and the first view must
        // receive nothing from that.
        FakeView other;
        DialogLogic second(other, library);
    }
    // A null text must leave the list as it was, without an empty entry.
    AppendMessage(nullptr);
    std::vector<std::string> expected{"line\r\n"};
    EXPECT_EQ(view.appended, expected);
}

// The whole call list is compared, so the order of the three registrations is fixed: message,
// progress, diagnostic. Messages and diagnostics share one function and end up in the same list.
// The option is skipped and the second file is ignored.
TEST(CorvaneStart, RegistersMessageThenProgressCallbackAndFindsTheFile) {
    RecordingLibrary library;
    EXPECT_EQ(startApplication({"corvane", "-style", "/d/tile.las", "/d/other.las"}, library), "/d/tile.las");
    EXPECT_EQ(library.calls,
              (std::vector<std::string>{"SetMessageFunc", "SetProgressFunc", "SetDiagnosticFunc"}));
    EXPECT_EQ(library.messageFunc, &AppendMessage);
    EXPECT_EQ(library.diagnosticFunc, &AppendMessage);
    EXPECT_EQ(library.progressFunc, &ShowProgress);
}

// The first entry is the program's own name and is not taken for a file, as the case with
// "corvane" alone shows. A leading dash marks an option; the extension plays no part here, it is
// judged later when the fields are filled.
TEST(CorvaneStart, CommandLineFileIsTheFirstArgumentThatIsNoOption) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    const Case cases[] = {
        {{"corvane"}, ""},
        {{"corvane", "-x"}, ""},
        {{"corvane", "/abs/path.las"}, "/abs/path.las"},
        {{"corvane", "-a", "--b", "rel.q3d", "more"}, "rel.q3d"},
        {{"corvane", "with blank.las"}, "with blank.las"},
    };
    for (const auto& c : cases) EXPECT_EQ(commandLineFile(c.args), c.file) << testing::PrintToString(c.args);
}

// One command-line file and the fields it should lead to. A LAS or LAZ file fills the chain from
// compression to viewing, a Q3D file just the part from decompression on, and other names fill
// nothing.
struct CommandLineCase {
    const char* name;        // file given on the command line (in the temp folder unless bare)
    bool bare;               // given without a directory
    const char* compressIn;  // expected 1000 ("" = empty; "%" = the given file)
    const char* q3dOut;      // expected 1001
    const char* q3dIn;       // expected 1012
    const char* lasOut;      // expected 1005 and 1021
};

// Found by GoogleTest through its name and used when a case is printed; without it the parameter
// would show up as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << (c.bare ? "bare " : "") << c.name; }

class CorvaneCommandLine : public CorvaneDialog, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CorvaneCommandLine, FillTheFields) {
    const CommandLineCase& c = GetParam();
    const std::string d = dir.path().string();
    const std::string given = c.bare ? std::string(c.name) : d + "/" + c.name;
    // Turns a pattern of the table into a full path: "%" is the given file and an empty pattern
    // stays empty. Others get the temporary folder in front, except in the bare case, where the
    // expected names have no folder either.
    auto expand = [&](const char* pattern) {
        std::string s = pattern;
        if (s == "%") return given;
        if (!s.empty() && !c.bare) s = d + "/" + s;
        return s;
    };
    // The given file is never created, so the fields must follow from its name alone. The
    // temporary folder holds none of the proposed names, which is why both series in the table
    // stay at number 0.
    start(given);
    EXPECT_EQ(view.text(ids::kCompressInput), expand(c.compressIn));
    EXPECT_EQ(view.text(ids::kCompressOutput), expand(c.q3dOut));
    EXPECT_EQ(view.text(ids::kDecompressInput), c.q3dIn == std::string("%") ? given : expand(c.q3dIn));
    EXPECT_EQ(view.text(ids::kDecompressOutput), expand(c.lasOut));
    EXPECT_EQ(view.text(ids::kViewFile), expand(c.lasOut));
    EXPECT_EQ(view.text(ids::kResolution), "1.0");
}

INSTANTIATE_TEST_SUITE_P(Table, CorvaneCommandLine,
                         testing::Values(CommandLineCase{"tile.las", false, "%", "tile-comp(0).q3d",
                                                         "tile-comp(0).q3d", "tile-comp(0)-uncomp(0).las"},
                                         CommandLineCase{"TILE.LAS", false, "%", "TILE-comp(0).q3d",
                                                         "TILE-comp(0).q3d", "TILE-comp(0)-uncomp(0).las"},
                                         CommandLineCase{"tile.laz", false, "%", "tile-comp(0).q3d",
                                                         "tile-comp(0).q3d", "tile-comp(0)-uncomp(0).las"},
                                         CommandLineCase{"x.Q3D", false, "", "", "%", "x-uncomp(0).las"},
                                         CommandLineCase{"notes.txt", false, "", "", "", ""},
                                         CommandLineCase{"noextension", false, "", "", "", ""},
                                         // A bare name has no directory part, so both bases are empty.
                                         CommandLineCase{"tile.las", true, "%", "-comp(0).q3d",
                                                         "-comp(0).q3d", "-uncomp(0).las"}),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and wants each one unique. "tile.las" is in the table twice, so the
                             // prefix keeps the two apart: "tile_las" and "bare_tile_las".
                             std::string name = std::string(info.param.bare ? "bare_" : "") + info.param.name;
                             // The cast keeps a negative char away from isalnum, whose behaviour
                             // is undefined for it.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// --- names -----------------------------------------------------------------------

TEST(CorvanePathBase, IsDirectorySeparatorAndTitle) {
    // Just the last extension goes, so "archive.tar.gz" keeps ".tar", and a dot in a folder name
    // is no extension. With an empty title, as in "/d/.hidden" or "/d/", the separator goes too. A
    // path without a folder gives an empty base, title included.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/tile.las", "/d/tile"},
        {"/d/archive.tar.gz", "/d/archive.tar"},
        {"/d.x/file", "/d.x/file"},
        {"/d/.hidden", "/d"},
        {"/d/", "/d"},
        {"tile.las", ""},
        {"", ""},
        {"sub/tile.las", "sub/tile"},
        {"/tile.las", "/tile"},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(PathBase(path), base) << path;
}

// Number 0 is spelled "-comp(0)" and later ones "-com(1)", "-com(2)" and so on. With 0 and 1 taken
// the Q3D name gets 2, and the LAS name is built on that result with a series of its own, which
// starts at 0 again.
TEST_F(CorvaneDialog, ProposalsSkipNamesThatExist) {
    const std::string d = dir.path().string();
    test::writeText(d + "/tile-comp(0).q3d", "");
    test::writeText(d + "/tile-com(1).q3d", "");
    std::string q3d;
    std::string las;
    ProposeOutputNames(d + "/tile.las", q3d, las);
    EXPECT_EQ(q3d, d + "/tile-com(2).q3d");
    EXPECT_EQ(las, d + "/tile-com(2)-uncomp(0).las");

    // A directory counts as existing too; the LAS series goes on with "uncom".
    std::filesystem::create_directory(d + "/tile-com(2)-uncomp(0).las");
    ProposeOutputNames(d + "/tile.las", q3d, las);
    EXPECT_EQ(las, d + "/tile-com(2)-uncom(1).las");

    // Without a source the Q3D name stays as given.
    q3d = d + "/given.q3d";
    // An empty source means that the Q3D name is an input here, and just the LAS name is derived
    // from it. This is the path for a user who starts with a compressed file.
    ProposeOutputNames("", q3d, las);
    EXPECT_EQ(q3d, d + "/given.q3d");
    EXPECT_EQ(las, d + "/given-uncomp(0).las");
}

// A predicate that calls each name taken drives both series to their end. Numbers 0 to 1000 are
// tested, which makes 1001 questions per series and 2002 in all. Number 1001 is then used without
// a question, so the search ends but its result may name an existing file.
TEST(CorvaneProposals, GivesUpAfter1001NumbersWithoutTestingTheLast) {
    std::vector<std::string> asked;
    auto everythingExists = [&](const std::string& name) {
        asked.push_back(name);
        return true;
    };
    std::string q3d;
    std::string las;
    ProposeOutputNames("/d/t.las", q3d, las, everythingExists);
    EXPECT_EQ(q3d, "/d/t-com(1001).q3d");
    EXPECT_EQ(las, "/d/t-com(1001)-uncom(1001).las");
    ASSERT_EQ(asked.size(), 2002u);
    // Index 1000 is the last question of the first series. The name that was finally chosen, with
    // number 1001, is not among the questions.
    EXPECT_EQ(asked[1000], "/d/t-com(1000).q3d");
}

// --- parsing of fields and filters -----------------------------------------------------

TEST(CorvaneFields, LeadingDecimalNumberCounts) {
    // The longest decimal number at the start counts, after blanks, and the rest is ignored; no
    // number gives 0. An exponent without digits is not part of it, so "1e" is 1. Words like "nan"
    // and "inf" and hexadecimal forms give 0, although strtod would take them, and a comma ends
    // the number: "1,5" is 1.
    const std::pair<const char*, double> cases[] = {
        {"2.5m", 2.5}, {"  1.0", 1.0}, {"abc", 0.0}, {"", 0.0},    {"1e2x", 100.0},
        {"1e", 1.0},   {"-3", -3.0},   {".5", 0.5},  {"+2.", 2.0}, {"nan", 0.0},
        {"inf", 0.0},  {"0x10", 0.0},  {"1,5", 1.0}, {"-", 0.0},   {"1e-999", 0.0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseLeadingDouble(text), value) << text;
    // Overflow gives infinity, not 0 or an error. The range check for the resolution has to reject
    // it, and the case "1e999" there depends on this.
    EXPECT_TRUE(std::isinf(parseLeadingDouble("1e999")));
}

TEST(CorvaneFields, LeadingIntegerCounts) {
    // Reading stops at the first character that is no digit, so "12.9" is 12. A number too large
    // for long long is held at its maximum instead of wrapping, so it still fails an upper limit.
    const std::pair<const char*, long long> cases[] = {
        {"5000 points", 5000},
        {" +42", 42},
        {"-7", -7},
        {"abc", 0},
        {"", 0},
        {"12.9", 12},
        {"99999999999999999999999", 9223372036854775807LL},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseLeadingInteger(text), value) << text;
}

// The source form lists label and patterns in turn, separated by "|" and closed by "||", with ";"
// between patterns. Qt wants "label (patterns)" with blanks between patterns and ";;" between
// entries. The closing bars must not produce an empty last entry.
TEST(CorvaneFilters, BecomeQtFilterLists) {
    EXPECT_EQ(toQtFilter(texts::kFilterLidar), "LIDAR Files (*.las *.laz);;All Files (*.*)");
    EXPECT_EQ(toQtFilter(texts::kFilterQ3d), "Quillet 3D Files (*.q3d);;All Files (*.*)");
    EXPECT_EQ(toQtFilter(texts::kFilterLas), "LAS Files (*.las);;All Files (*.*)");
    EXPECT_EQ(toQtFilter("Clouds|*.las;*.xyz||"), "Clouds (*.las *.xyz)");
}

TEST(CorvaneMessages, LibraryLineEndsBecomeLineBreaks) {
    // A "\r\n" pair is one break, not two, while a lone "\r" or "\n" is one break as well. The
    // text holds all three forms and an empty line, which must survive.
    EXPECT_EQ(toDisplayText("a\r\nb\rc\nd\r\n\r\n"), "a\nb\nc\nd\n\n");
}

// --- buttons and radios --------------------------------------------------------

TEST_F(CorvaneDialog, BrowseButtonsAskForTheirFilesAndWriteTheirFields) {
    struct Case {
        int button;
        int field;
        bool save;
        const char* extension;
        const char* filter;
        const char* title;
    };
    const Case cases[] = {
        {ids::kBrowseCompressInput, ids::kCompressInput, false, "las", texts::kFilterLidar,
         "Select LAS File"},
        {ids::kBrowseCompressOutput, ids::kCompressOutput, true, "q3d", texts::kFilterQ3d, "Select Q3D File"},
        {ids::kBrowseDecompressInput, ids::kDecompressInput, false, "q3d", texts::kFilterQ3d,
         "Select Q3D File"},
        {ids::kBrowseDecompressOutput, ids::kDecompressOutput, true, "las", texts::kFilterLas,
         "Select LAS File"},
        {ids::kBrowseView, ids::kViewFile, false, "las", texts::kFilterLidar, "Select LAS File"},
    };
    start();
    // Each button is pressed twice: first with a cancelled dialog, which must write nothing, then
    // with a chosen file. Fields are cleared for each button so that the number of fields written
    // can be checked as well as the contents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        view.dialogs.clear();
        view.texts.clear();
        view.chosen.reset();
        logic.onBrowse(c.button);  // cancelled
        EXPECT_TRUE(view.texts.empty());
        ASSERT_EQ(view.dialogs.size(), 1u);
        const FileDialogRequest& request = view.dialogs[0];
        EXPECT_EQ(request.save, c.save);
        EXPECT_EQ(request.defaultExtension, c.extension);
        EXPECT_EQ(request.initialName, std::string("*.") + c.extension);
        EXPECT_EQ(request.filter, c.filter);
        EXPECT_EQ(request.title, c.title);
        // A file to open must exist, while a file to save may exist and then needs the dialog's
        // own overwrite question. The two flags are therefore opposite to each other for each
        // button.
        EXPECT_EQ(request.mustExist, !c.save);
        EXPECT_EQ(request.confirmOverwrite, c.save);

        view.chosen = "/chosen/file.any";
        logic.onBrowse(c.button);
        EXPECT_EQ(view.text(c.field), "/chosen/file.any");
        // Choosing the compression input also writes the four fields derived from it, so five
        // fields are set, even though ".any" is not a LAS extension. Each of the other buttons
        // writes its own field and no more.
        EXPECT_EQ(view.texts.size(), c.button == ids::kBrowseCompressInput ? 5u : 1u);
    }
    EXPECT_EQ(view.text(ids::kCompressOutput), "");
}

// Number 0 is taken on disk, so the Q3D name gets 1 and the LAS name is built on that. The output
// of compression is offered as the input of decompression, and the output of that as the file to
// view. The blank in the name has to come through unchanged.
TEST_F(CorvaneDialog, ChoosingTheInputProposesAllFourNames) {
    start();
    const std::string d = dir.path().string();
    test::writeText(d + "/a b.las", "");
    test::writeText(d + "/a b-comp(0).q3d", "");
    view.chosen = d + "/a b.las";
    logic.onBrowse(ids::kBrowseCompressInput);
    EXPECT_EQ(view.text(ids::kCompressInput), d + "/a b.las");
    EXPECT_EQ(view.text(ids::kCompressOutput), d + "/a b-com(1).q3d");
    EXPECT_EQ(view.text(ids::kDecompressInput), d + "/a b-com(1).q3d");
    EXPECT_EQ(view.text(ids::kDecompressOutput), d + "/a b-com(1)-uncomp(0).las");
    EXPECT_EQ(view.text(ids::kViewFile), d + "/a b-com(1)-uncomp(0).las");
}

// The fake view does not switch radios off, so the logic has to clear the rest of the group
// itself. Input and output form two groups, and a click in one must leave the other as it is.
TEST_F(CorvaneDialog, RadioGroupsStayExclusiveAndApart) {
    start();
    logic.onRadio(ids::kOutputXyzBinary);
    EXPECT_EQ(view.checked, (std::set<int>{ids::kInputLas, ids::kOutputXyzBinary}));
    logic.onRadio(ids::kInputXyzBinary);
    EXPECT_EQ(view.checked, (std::set<int>{ids::kInputXyzBinary, ids::kOutputXyzBinary}));
    logic.onRadio(ids::kOutputXyzAscii);
    logic.onRadio(ids::kOutputXyzAscii);  // a second click keeps it checked
    EXPECT_EQ(view.checked, (std::set<int>{ids::kInputXyzBinary, ids::kOutputXyzAscii}));
    logic.onRadio(ids::kCompressOverwriteLog);  // not a radio: nothing changes
    EXPECT_EQ(view.checked, (std::set<int>{ids::kInputXyzBinary, ids::kOutputXyzAscii}));
}

// The system command returns true when it was handled, and false leaves an unknown one to its
// usual handling. Two calls out of three open the window, hence the count of 2. Help uses a plain
// message box and must not add to that count.
TEST_F(CorvaneDialog, AboutOpensFromItsButtonAndTheMenuItemOnly) {
    start();
    logic.onAbout();
    EXPECT_TRUE(logic.onSystemCommand(ids::kAboutCommand));
    EXPECT_FALSE(logic.onSystemCommand(0xF060));
    EXPECT_EQ(view.aboutShown, 2);
    logic.onHelp();
    EXPECT_EQ(view.boxes, (std::vector<Box>{{usageText(), BoxStyle::Ok}}));
}

// --- Compress --------------------------------------------------------------------------

class CorvaneCompress : public CorvaneDialog {
protected:
    // start comes first because it writes defaults, among them the resolution that the tests here
    // often leave alone. The input is known to the library seam but not to FakeFiles, and the
    // output's folder exists there, so a press on Compress runs without a question.
    void SetUp() override {
        start();
        view.texts[ids::kCompressInput] = "/in/tile.las";
        view.texts[ids::kCompressOutput] = "/out/tile.q3d";
        library.existing = {"/in/tile.las"};
        library.sizes = {{"/in/tile.las", 20000}, {"/out/tile.q3d", 1000}};
    }
};

// Sizes are asked for after the run, as the output has no size before it. With 20000 and 1000
// bytes the ratio is 1000 / 20000 = 5.00 percent. "2.5m" is passed as 2.5, and the last two
// arguments are the overwrite flag and the input type, 1 for LAS.
TEST_F(CorvaneCompress, SuccessCallsTheLibraryInOrderAndReportsSizesAndRatio) {
    view.texts[ids::kResolution] = "2.5m";
    view.checked.insert(ids::kCompressOverwriteLog);
    logic.onCompress();
    const std::vector<std::string> calls = {
        "FileExists(/in/tile.las)",   "Compress(/in/tile.las,/out/tile.q3d,2.5,[],/data/corvane.log,1,1)",
        "GetFileSize(/in/tile.las)",  "FormatByteSize(20000,,)",
        "GetFileSize(/out/tile.q3d)", "FormatByteSize(1000,,)",
    };
    EXPECT_EQ(library.calls, calls);
    const std::vector<std::string> lines = {
        "Input File Size = 20,000 bytes\r\n",
        "Output File Size = 1,000 bytes\r\n",
        "Compression Ratio = 5.00 percent to reduced\r\n",
        kSeparator,
    };
    EXPECT_EQ(view.appended, lines);
    EXPECT_EQ(
        view.boxes,
        (std::vector<Box>{{"Done! Compression Ratio = 5.00%(20,000 bytes->1,000 bytes)", BoxStyle::Ok}}));
}

// The XYZ radio changes the input type to 2, and the unchecked box gives the overwrite flag 0. The
// default resolution of 1.0 appears as "1" in the recorded call.
TEST_F(CorvaneCompress, InputTypeAndOverwriteFlagFollowTheControls) {
    logic.onRadio(ids::kInputXyzBinary);
    logic.onCompress();
    EXPECT_TRUE(library.called("Compress(/in/tile.las,/out/tile.q3d,1,[],/data/corvane.log,0,2)"))
        << testing::PrintToString(library.calls);
}

TEST_F(CorvaneCompress, CoordinatesInDegreesAreAskedAboutBeforeTheRun) {
    // The library seam gives the bare warning; the logic puts "Warning: " before it, adds the full
    // stop and asks the question in the same box.
    const std::string question =
        "Warning: the coordinates look like degrees (x 1 .. 2).\r\n\r\nDo you want to compress it anyway?";
    struct Case {
        const char* name;
        bool xyzInput;
        std::string warning;
        BoxAnswer answer;
        bool asks, compresses;
    };
    for (const Case& c : {Case{"metres", false, "", BoxAnswer::Ok, false, true},
                          Case{"degrees, go on", false, "the coordinates look like degrees (x 1 .. 2)",
                               BoxAnswer::Yes, true, true},
                          Case{"degrees, stop", false, "the coordinates look like degrees (x 1 .. 2)",
                               BoxAnswer::No, true, false},
                          Case{"XYZ binary input has no header to ask", true, "anything", BoxAnswer::Ok, false,
                               true}}) {
        SCOPED_TRACE(c.name);
        view.boxes.clear();
        view.appended.clear();
        library.calls.clear();
        library.degreesAsked.clear();
        library.degrees = c.warning;
        view.texts[ids::kResolution] = "0.5";
        if (c.xyzInput) logic.onRadio(ids::kInputXyzBinary);
        // Where nothing is asked, this answer goes to the box with the result, for which it makes
        // no difference.
        view.answers = {c.answer};
        logic.onCompress();
        // The question goes out with the resolution that the run would use, not just the path. XYZ
        // input must not be asked about at all, even though the arranged library would have an
        // answer.
        EXPECT_EQ(library.degreesAsked, c.xyzInput ? "" : "/in/tile.las at 0.5");
        ASSERT_FALSE(view.boxes.empty());
        EXPECT_EQ(view.boxes[0] == (Box{question, BoxStyle::YesNoQuestion}), c.asks);
        EXPECT_EQ(library.called("Compress("), c.compresses);
        if (c.asks && c.compresses) {
            ASSERT_FALSE(view.appended.empty());
            // After a Yes the warning is also the first line of the message list, so it stays on
            // record with the run. After a No nothing is written there.
            EXPECT_EQ(view.appended[0], "Warning: the coordinates look like degrees (x 1 .. 2).\r\n");
        }
        if (!c.compresses) {
            EXPECT_TRUE(view.appended.empty());
        }
        // The radio is put back because the view is shared by the cases and keeps its state from
        // one to the next.
        if (c.xyzInput) logic.onRadio(ids::kInputLas);
    }
}

// A LAS file that holds fewer records than its header announces would pass
// for the whole cloud: the person is asked first, as the command line refuses it.
TEST_F(CorvaneCompress, ALasFileCutShortIsAskedAboutBeforeTheRun) {
    TempDir dir;
    // A real path is needed, because the record count comes from the library reading the file
    // itself. The existence check still uses the arranged set, so the path is listed there too.
    const std::string input = (dir.path() / "tile.las").string();
    view.texts[ids::kCompressInput] = input;
    library.existing = {input};
    struct Case {
        const char* name;
        test::LasBuilder las;
        bool xyzInput;
        BoxAnswer answer;
        std::string warning;  // empty: nothing is asked
        bool compresses;
    };
    auto points = [](int n) {
        test::LasBuilder las;
        for (int i = 0; i < n; ++i) las.add(i, 2 * i, 3);
        return las;
    };
    const std::string cut = "the file holds 3 of the 5 points its header announces (it may be cut short)";
    // Records of the builder's default format take 20 bytes after a header of 227. A cut at 227 +
    // 3 * 20 + 7 leaves three whole records and 7 bytes of the fourth, and that rest does not
    // count. Likewise five records of 20 bytes are 100 bytes, where just three of 28 fit. A LAS
    // 1.4 file keeps its count in the 64-bit field, with the old one at 0.
    const Case cases[] = {
        {"whole", points(5), false, BoxAnswer::Ok, "", true},
        {"cut in a record, stop", points(5).truncate(227 + 3 * 20 + 7), false, BoxAnswer::No, cut, false},
        {"cut in a record, go on", points(5).truncate(227 + 3 * 20 + 7), false, BoxAnswer::Yes, cut, true},
        {"more announced than written", points(1065).pointCount(1000000000), false, BoxAnswer::No,
         "the file holds 1,065 of the 1,000,000,000 points its header announces (it may be cut short)",
         false},
        {"LAS 1.4 count", points(3).version(1, 4).headerSize(375).pointCount(0).pointCount64(5), false,
         BoxAnswer::No, cut, false},
        // Records of 20 bytes where format 1 has 28: read at 28, the file holds 3.
        {"record length below its format's", points(5).format(1).recordLength(20), false, BoxAnswer::No, cut,
         false},
        {"no points", points(0), false, BoxAnswer::Ok, "", true},
        {"XYZ binary input has no header", points(5).truncate(227 + 3 * 20), true, BoxAnswer::Ok, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.las.write(input);
        view.boxes.clear();
        view.appended.clear();
        library.calls.clear();
        view.texts[ids::kResolution] = "0.5";
        if (c.xyzInput) logic.onRadio(ids::kInputXyzBinary);
        view.answers = {c.answer};
        logic.onCompress();
        // There is a box in each case, either the question or the result of the run, so looking at
        // the first one tells which of them came first.
        ASSERT_FALSE(view.boxes.empty());
        // This text is built even for cases without a warning, where it must not match the box
        // that was shown.
        const Box question{"Warning: " + c.warning + ".\r\n\r\nDo you want to compress it anyway?",
                           BoxStyle::YesNoQuestion};
        EXPECT_EQ(view.boxes[0] == question, !c.warning.empty()) << view.boxes[0];
        EXPECT_EQ(library.called("Compress("), c.compresses);
        if (!c.warning.empty() && c.compresses) {
            ASSERT_FALSE(view.appended.empty());
            EXPECT_EQ(view.appended[0], "Warning: " + c.warning + ".\r\n");
        }
        if (!c.compresses) EXPECT_TRUE(view.appended.empty());
        if (c.xyzInput) logic.onRadio(ids::kInputLas);
    }
}

TEST_F(CorvaneCompress, ResolutionRange) {
    struct Case {
        const char* field;
        bool asks;
        BoxAnswer answer;
        double passed;  // < 0: no compression
    };
    // The lower limit is excluded and the upper one included: 0.000001 asks, 0.0000011 does not,
    // 100 passes and 100.5 asks. Text that gives 0, a negative number or infinity is out of range
    // too. A Yes goes on with 1.0 and a No ends it before the library is called.
    const Case cases[] = {
        {"0.000001", true, BoxAnswer::No, -1},      {"0.0000011", false, BoxAnswer::Ok, 0.0000011},
        {"100", false, BoxAnswer::Ok, 100},         {"100.5", true, BoxAnswer::Yes, 1.0},
        {"abc", true, BoxAnswer::Yes, 1.0},         {"", true, BoxAnswer::No, -1},
        {"-2", true, BoxAnswer::Yes, 1.0},          {"1e999", true, BoxAnswer::No, -1},
        {" 0.5 metres", false, BoxAnswer::Ok, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        view.boxes.clear();
        view.appended.clear();
        library.calls.clear();
        // Reset for each case, so that a refused run is seen as -1 and not as the value of the run
        // before.
        library.lastResolution = -1;
        view.texts[ids::kResolution] = c.field;
        view.answers = {c.answer};
        logic.onCompress();
        if (c.asks) {
            // At least one box, not exactly one: after a Yes the result of the run follows the
            // question.
            ASSERT_GE(view.boxes.size(), 1u);
            EXPECT_EQ(
                view.boxes[0],
                (Box{"Resolution is out of range. Do you want to continue this process with default value of "
                     "1.0?)",
                     BoxStyle::YesNoQuestion}));
        } else {
            EXPECT_EQ(view.boxes.size(), 1u);  // only the result
        }
        EXPECT_EQ(library.lastResolution, c.passed);
        if (c.passed < 0) {
            EXPECT_TRUE(view.appended.empty());
            EXPECT_FALSE(library.called("Compress"));
        }
        EXPECT_EQ(view.text(ids::kResolution), c.field);  // the field is never rewritten
    }
}

// One way to fail: arrange breaks a single thing in an otherwise working setup, act presses a
// button, and the rest is what must be shown. Both lists are compared whole, so a case also fails
// if something extra is shown.
struct FailureCase {
    const char* name;
    std::function<void(FakeView&, RecordingLibrary&)> arrange;
    std::function<void(DialogLogic&)> act;
    std::vector<Box> boxes;
    std::vector<std::string> appended;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class CorvaneFailures : public CorvaneDialog, public testing::WithParamInterface<FailureCase> {};

TEST_P(CorvaneFailures, ShowTheirTexts) {
    const FailureCase& c = GetParam();
    start();
    // The file to view is written to disk, because neither the library's set nor FakeFiles lists
    // it.
    const std::string las = dir.file("view me.las");
    test::writeText(las, "");
    view.texts[ids::kCompressInput] = "/in/tile.las";
    view.texts[ids::kCompressOutput] = "/out/tile.q3d";
    view.texts[ids::kDecompressInput] = "/out/tile.q3d";
    view.texts[ids::kDecompressOutput] = "/out/tile-uncomp(0).las";
    view.texts[ids::kViewFile] = las;
    view.texts[ids::kSamplingPoints] = "5000";
    // All three buttons would succeed with this setup, the viewer included. The change made by
    // arrange comes after it and is thus the sole cause of the failure.
    library.existing = {"/in/tile.las", "/out/tile.q3d", "/opt/quillet//orvisel"};
    c.arrange(view, library);
    c.act(logic);
    EXPECT_EQ(view.boxes, c.boxes);
    EXPECT_EQ(view.appended, c.appended);
    EXPECT_TRUE(view.started.empty());
}

void compress(DialogLogic& l) { l.onCompress(); }
void decompress(DialogLogic& l) { l.onDecompress(); }
void viewFile(DialogLogic& l) { l.onView(); }
// Returns an arrangement that makes the library call end with this status. The value is captured
// by copy, because the table is built long before its cases run.
auto status(int s) {
    return [s](FakeView&, RecordingLibrary& lib) { lib.status = s; };
}
auto field(int id, std::string text) {
    return [id, text](FakeView& v, RecordingLibrary&) { v.texts[id] = text; };
}

// A missing input is found before the run, so it leaves the message list empty. Once a run has
// taken place the list ends with the separator, even after a failure. Status 1 of a compression
// has a fixed text and no line of its own, while 6 and the undefined 9999 add the library's text
// with the error code.
INSTANTIATE_TEST_SUITE_P(
    Table, CorvaneFailures,
    testing::Values(
        FailureCase{"CompressInputMissing",
                    field(ids::kCompressInput, "/in/none.las"),
                    compress,
                    {{kNoInput, BoxStyle::OkError}},
                    {}},
        FailureCase{"CompressInputEmpty",
                    field(ids::kCompressInput, ""),
                    compress,
                    {{kNoInput, BoxStyle::OkError}},
                    {}},
        FailureCase{
            "CompressUnknownError", status(1), compress, {{"Unknown Error!", BoxStyle::Ok}}, {kSeparator}},
        FailureCase{"CompressCannotCreate",
                    status(6),
                    compress,
                    {{"Failed to creat the Q3D File", BoxStyle::Ok}},
                    {"Failed to creat the Q3D File(Error code = 6)\r\n", kSeparator}},
        FailureCase{"CompressUndefined",
                    status(9999),
                    compress,
                    {{"Unknown Error", BoxStyle::Ok}},
                    {"Unknown Error(Error code = 9999)\r\n", kSeparator}},
        FailureCase{"DecompressInputMissing",
                    field(ids::kDecompressInput, "/out/none.q3d"),
                    decompress,
                    {{kNoInput, BoxStyle::OkError}},
                    {}},
        FailureCase{"DecompressFails",
                    status(9),
                    decompress,
                    {{"Incorrect Version of Q3D.", BoxStyle::Ok}},
                    {kSeparator}},
        FailureCase{"ViewNameEmpty",
                    field(ids::kViewFile, ""),
                    viewFile,
                    {{"LAS file name is empty.\r\nPlease enter a las file name or click the browser button",
                      BoxStyle::Ok}},
                    {}},
        FailureCase{"ViewNameMissing",
                    field(ids::kViewFile, "/nowhere/x.las"),
                    viewFile,
                    {{"LAS file name not exists.\r\nPlease enter a las file name or click the browser button",
                      BoxStyle::Ok}},
                    {}},
        FailureCase{"ViewInstallDirUnknown",
                    [](FakeView&, RecordingLibrary& l) { l.installStatus = 11; },
                    viewFile,
                    {{"Failed to get install directory", BoxStyle::Ok}},
                    {}},
        FailureCase{"ViewerMissing",
                    [](FakeView&, RecordingLibrary& l) { l.existing.clear(); },
                    viewFile,
                    {{"Failed to find QR-Orvisel.exe", BoxStyle::Ok}},
                    {}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The program is present, so the logic gets as far as starting it. The recorded attempt separates
// this case from "ViewerMissing", where nothing is started and another text is shown.
TEST_F(CorvaneDialog, ViewerThatWontStartWasAskedToStart) {
    start();
    view.texts[ids::kViewFile] = dir.file("x.las");
    test::writeText(dir.file("x.las"), "");
    view.texts[ids::kSamplingPoints] = "9000000";
    library.existing = {"/opt/quillet//orvisel"};
    view.startSucceeds = false;
    logic.onView();
    EXPECT_EQ(view.started.size(), 1u);
    EXPECT_EQ(view.boxes, (std::vector<Box>{{"Failed to run QR-Orvisel.exe", BoxStyle::Ok}}));
}

// With an input of 0 bytes the ratio would be a division by zero, so "n/a" takes its place in both
// the list and the box. The run itself counts as a success and still writes its four lines.
TEST_F(CorvaneDialog, CompressOfAnInputThatReadsEmptyHasNoRatio) {
    start();
    view.texts[ids::kCompressInput] = "/in/empty";
    view.texts[ids::kCompressOutput] = "/out/e.q3d";
    library.existing = {"/in/empty"};
    library.sizes = {{"/in/empty", 0}, {"/out/e.q3d", 22}};
    logic.onCompress();
    ASSERT_EQ(view.appended.size(), 4u);
    EXPECT_EQ(view.appended[2], "Compression Ratio = n/a percent to reduced\r\n");
    EXPECT_EQ(view.boxes,
              (std::vector<Box>{{"Done! Compression Ratio = n/a%(0 bytes->22 bytes)", BoxStyle::Ok}}));
}

// --- Decompress --------------------------------------------------------------------------

TEST_F(CorvaneDialog, DecompressPassesTheOutputTypeOfTheCheckedRadio) {
    struct Case {
        std::set<int> checked;
        bool overwrite;
        const char* call;
    };
    // The types are 1 for LAS, 2 for XYZ binary and 3 for XYZ ASCII. With no radio checked the
    // logic falls back to 1 instead of passing an undefined type.
    const Case cases[] = {
        {{ids::kOutputLas}, false, "Decompress(/q.q3d,/o.las,/data/cvnubrix.log,0,1)"},
        {{ids::kOutputXyzBinary}, true, "Decompress(/q.q3d,/o.las,/data/cvnubrix.log,1,2)"},
        {{ids::kOutputXyzAscii}, false, "Decompress(/q.q3d,/o.las,/data/cvnubrix.log,0,3)"},
        {{}, false, "Decompress(/q.q3d,/o.las,/data/cvnubrix.log,0,1)"},
    };
    start();
    view.texts[ids::kDecompressInput] = "/q.q3d";
    view.texts[ids::kDecompressOutput] = "/o.las";
    library.existing = {"/q.q3d"};
    for (const auto& c : cases) {
        // The whole set is replaced, which also removes the overwrite box that an earlier case had
        // checked.
        view.checked = c.checked;
        if (c.overwrite) view.checked.insert(ids::kDecompressOverwriteLog);
        library.calls.clear();
        logic.onDecompress();
        // The complete list is compared: unlike a compression, a decompression asks for no sizes
        // afterwards.
        EXPECT_EQ(library.calls, (std::vector<std::string>{"FileExists(/q.q3d)", c.call}));
    }
}

// A finished decompression shows no message box but the advice window, which the user can turn
// off. Four runs show it three times: the third showing returns "turned off", and the fourth run
// is silent.
TEST_F(CorvaneDialog, DecompressSuccessSaysDoneThenSeparates) {
    start();
    view.texts[ids::kDecompressInput] = "/q.q3d";
    view.texts[ids::kDecompressOutput] = "/o.las";
    library.existing = {"/q.q3d"};
    const std::string advice =
        "Done!\r\nYou want to get more high quality output,\r\n Please change the value of the resolution of "
        "compression section\r\n(High Quality:0.1~ Low Quality:4.0)";
    logic.onDecompress();
    EXPECT_EQ(view.appended, (std::vector<std::string>{"Done!\r\n", kSeparator}));
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.advice, std::vector<std::string>{advice});

    // Shown after every decompression until it is turned off, then never again.
    logic.onDecompress();
    view.adviceTurnedOff = true;
    logic.onDecompress();
    // The fake would now answer "keep showing" again. The fourth run stays silent all the same, so
    // it must be the stored setting that decides and not the last answer.
    view.adviceTurnedOff = false;
    logic.onDecompress();
    EXPECT_EQ(view.advice, std::vector<std::string>(3, advice));
    EXPECT_EQ(view.setting(settings::kHideDecompressAdvice), "1");
}

// --- View ---------------------------------------------------------------------------------

TEST_F(CorvaneDialog, ViewStartsTheViewerWithAnArgumentVector) {
    start();
    // Quotes and blanks would break a command line put together as one string. As a separate
    // argument the name has to arrive exactly as it is, without added quoting.
    const std::string las = dir.file("with \"quotes\" and blanks.las");
    test::writeText(las, "");
    library.existing = {"/opt/quillet//orvisel"};
    view.texts[ids::kViewFile] = las;
    struct Case {
        const char* field;
        const char* passed;  // nullptr: refused
    };
    // Both limits are allowed, 1000 and 9000000. The viewer gets the number that was read, so
    // "5000 points" is passed as "5000". A value beyond the range of int must be refused as well
    // and not wrap into the allowed range.
    const Case cases[] = {
        {"999", nullptr},        {"9000001", nullptr}, {"1000", "1000"},   {"9000000", "9000000"},
        {"5000 points", "5000"}, {"abc", nullptr},     {"-5000", nullptr}, {"99999999999", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        view.boxes.clear();
        view.started.clear();
        library.calls.clear();
        view.texts[ids::kSamplingPoints] = c.field;
        logic.onView();
        if (c.passed == nullptr) {
            EXPECT_EQ(view.boxes,
                      (std::vector<Box>{
                          {"Inputed Points of Sampling is out of range(1000~9000000)", BoxStyle::Ok}}));
            EXPECT_TRUE(view.started.empty());
            continue;
        }
        EXPECT_TRUE(view.boxes.empty());
        // The install folder comes first because the viewer's path is built from it. The viewer is
        // checked through the library before it is started.
        EXPECT_EQ(library.calls,
                  (std::vector<std::string>{"GetInstallDir", "FileExists(/opt/quillet//orvisel)"}));
        EXPECT_EQ(view.started, std::vector<std::string>{"/opt/quillet//orvisel"});
        EXPECT_EQ(view.startedArgs, (std::vector<std::string>{"-i", las, "-points", c.passed}));
    }
    EXPECT_TRUE(view.appended.empty());
    // The single 0 is the one written when the dialog opened; starting the viewer must not move
    // the bar.
    EXPECT_EQ(view.progress, std::vector<int>{0});
}

// --- checks before a run -------------------------------------------------------------

struct OutputCase {
    const char* name;
    // Changes one thing in a setup that would otherwise run. It is called once for each command,
    // so it has to prepare both of them.
    std::function<void(FakeView&, FakeFiles&)> arrange;
    std::deque<BoxAnswer> answers;
    // Expected boxes without the result of a run. "@" and "#" in their texts are replaced by the
    // words for the command under test.
    std::vector<Box> boxes;
    bool runs;
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) { return os << c.name; }

class CorvaneOutputChecks : public CorvaneDialog, public testing::WithParamInterface<OutputCase> {};

// Both commands refuse an output they cannot or should not write, before the
// library is called; an existing output is replaced only after a Yes.
TEST_P(CorvaneOutputChecks, ComeBeforeTheRun) {
    const OutputCase& c = GetParam();
    for (const bool compressing : {true, false}) {
        SCOPED_TRACE(compressing ? "compress" : "decompress");
        // New values are assigned to the same objects, because the logic holds references to them.
        // Changes made for compression must not reach the decompression that follows.
        view = FakeView();
        files = FakeFiles();
        library.calls.clear();
        // The fresh view has lost its defaults, so the dialog is initialised again before the
        // fields are set.
        start();
        const int inputField = compressing ? ids::kCompressInput : ids::kDecompressInput;
        const int outputField = compressing ? ids::kCompressOutput : ids::kDecompressOutput;
        view.texts[inputField] = "/in/a.file";
        view.texts[outputField] = "/out/b.file";
        // The input has to be known in two places: the library seam answers whether it exists, and
        // FakeFiles says what kind of file it is.
        library.existing = {"/in/a.file"};
        files.files = {"/in/a.file"};
        c.arrange(view, files);
        view.answers = c.answers;
        compressing ? logic.onCompress() : logic.onDecompress();
        std::vector<Box> expected = c.boxes;
        // "@" stands for the command's output noun, "#" for its log's name.
        for (Box& b : expected) {
            if (const std::size_t at = b.text.find('@'); at != std::string::npos)
                b.text.replace(at, 1, compressing ? "Q3D file" : "output file");
            if (const std::size_t at = b.text.find('#'); at != std::string::npos)
                b.text.replace(at, 1, compressing ? "corvane.log" : "cvnubrix.log");
        }
        // A compression that ran ends with a result box, which the table leaves out. A
        // decompression reports success through the message list and the advice instead, so there
        // is nothing to remove for it.
        if (c.runs && compressing) {
            ASSERT_FALSE(view.boxes.empty());
            view.boxes.pop_back();  // the result of the run
        }
        EXPECT_EQ(view.boxes, expected);
        EXPECT_EQ(library.called(compressing ? "Compress(" : "Decompress("), c.runs);
        if (!c.runs) {
            EXPECT_TRUE(view.appended.empty());
        }
    }
}

// Fills the output fields of both commands, since the same case is run for each of them.
auto output(std::string path) {
    return [path](FakeView& v, FakeFiles&) {
        v.texts[ids::kCompressOutput] = path;
        v.texts[ids::kDecompressOutput] = path;
    };
}

// An existing output leads to a question, but an existing log does not: "WritableExistingLog" runs
// without a box. A log that does not exist yet needs a writable folder, and one that does must be
// writable itself. Cases that are refused outright queue no answer, since there is nothing to
// choose.
INSTANTIATE_TEST_SUITE_P(
    Table, CorvaneOutputChecks,
    testing::Values(
        OutputCase{
            "Empty",
            output(""),
            {},
            {{"Please enter the name of the @ to write, or click its browse button.", BoxStyle::OkError}},
            false},
        OutputCase{
            "InputIsAPipe",
            [](FakeView&, FakeFiles& f) {
                // The path moves from the regular files to the others but stays in the library's
                // set. The existence check therefore passes, and the kind of file has to be the
                // reason for the refusal.
                f.files.clear();
                f.others = {"/in/a.file"};
            },
            {},
            {{"/in/a.file is not a regular file (a pipe or a device).\r\nPlease enter the name of a file.",
              BoxStyle::OkError}},
            false},
        OutputCase{"Folder",
                   output("/out"),
                   {},
                   {{"/out is a folder.\r\nPlease enter the name of a file.", BoxStyle::OkError}},
                   false},
        OutputCase{"TheInputItself",
                   output("/in/a.file"),
                   {},
                   {{"The output is the input file itself.\r\nPlease choose another name for the output.",
                     BoxStyle::OkError}},
                   false},
        OutputCase{"ALinkToTheInput",
                   [](FakeView& v, FakeFiles& f) {
                       output("/out/link")(v, f);
                       f.files.insert("/out/link");
                       // The input is the key and the output the value, because FakeFiles looks
                       // from its first path to its second. The names differ, so comparing the two
                       // strings would not find this.
                       f.aliases["/in/a.file"] = "/out/link";
                   },
                   {},
                   {{"The output is the input file itself.\r\nPlease choose another name for the output.",
                     BoxStyle::OkError}},
                   false},
        OutputCase{"NoSuchFolder",
                   output("/nowhere/b.file"),
                   {},
                   {{"The folder /nowhere cannot be written.\r\nPlease choose another place for the output.",
                     BoxStyle::OkError}},
                   false},
        OutputCase{"ReadOnlyFolder",
                   [](FakeView&, FakeFiles& f) { f.readOnly.insert("/out"); },
                   {},
                   {{"The folder /out cannot be written.\r\nPlease choose another place for the output.",
                     BoxStyle::OkError}},
                   false},
        OutputCase{"ExistingKept",
                   [](FakeView&, FakeFiles& f) { f.files.insert("/out/b.file"); },
                   {BoxAnswer::No},
                   {{"/out/b.file already exists.\r\nDo you want to replace it?", BoxStyle::YesNoQuestion}},
                   false},
        OutputCase{"ExistingReplaced",
                   [](FakeView&, FakeFiles& f) { f.files.insert("/out/b.file"); },
                   {BoxAnswer::Yes},
                   {{"/out/b.file already exists.\r\nDo you want to replace it?", BoxStyle::YesNoQuestion}},
                   true},
        OutputCase{"NoDataFolderForTheLog",
                   [](FakeView& v, FakeFiles&) { v.folder.clear(); },
                   {},
                   {{"There is no data folder for the run log (is HOME set?).\r\nThe run was not started.",
                     BoxStyle::OkError}},
                   false},
        OutputCase{
            "ReadOnlyDataFolder",
            [](FakeView&, FakeFiles& f) { f.readOnly.insert("/data"); },
            {},
            {{"The run log /data/# cannot be written.\r\nThe run was not started.", BoxStyle::OkError}},
            false},
        OutputCase{
            "ReadOnlyLog",
            [](FakeView&, FakeFiles& f) {
                // The two commands write different logs, so both are made read-only. Their folder
                // stays writable, which shows that the file itself is checked too.
                for (const char* log : {"/data/corvane.log", "/data/cvnubrix.log"}) {
                    f.files.insert(log);
                    f.readOnly.insert(log);
                }
            },
            {},
            {{"The run log /data/# cannot be written.\r\nThe run was not started.", BoxStyle::OkError}},
            false},
        OutputCase{"WritableExistingLog",
                   [](FakeView&, FakeFiles& f) { f.files.insert("/data/corvane.log"); },
                   {},
                   {},
                   true}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(CorvaneDialog, AReplacementAgreedInTheSaveDialogIsNotAskedAgain) {
    start();
    view.texts[ids::kCompressInput] = "/in/a.las";
    library.existing = {"/in/a.las"};
    files.files = {"/in/a.las", "/out/old.q3d", "/out/other.q3d"};
    view.chosen = "/out/old.q3d";
    logic.onBrowse(ids::kBrowseCompressOutput);  // its dialog confirms the overwrite itself
    logic.onCompress();
    // No question was asked: an agreement in the save dialog holds for the name chosen there. A
    // single box is left, and the call below proves that the run took place.
    EXPECT_EQ(view.boxes.size(), 1u);  // the result only
    EXPECT_TRUE(library.called("Compress(/in/a.las,/out/old.q3d,"));
    // Another existing name typed afterwards is asked about.
    view.boxes.clear();
    // The agreement belongs to the name and not to the field, so another existing file needs a new
    // one. No answer is queued, so the fake says No and the run must not start.
    view.texts[ids::kCompressOutput] = "/out/other.q3d";
    logic.onCompress();
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].style, BoxStyle::YesNoQuestion);
    EXPECT_FALSE(library.called("Compress(/in/a.las,/out/other.q3d,"));
}

// Each command has its own log, and both lie in the folder that the view names. The install folder
// is not even asked for, since it may not be writable for the user.
TEST_F(CorvaneDialog, LogsLandInTheDataFolder) {
    start();
    view.texts[ids::kCompressInput] = "/in/a.las";
    view.texts[ids::kCompressOutput] = "/out/a.q3d";
    view.texts[ids::kDecompressInput] = "/in/a.q3d";
    view.texts[ids::kDecompressOutput] = "/out/a.las";
    library.existing = {"/in/a.las", "/in/a.q3d"};
    logic.onCompress();
    logic.onDecompress();
    EXPECT_TRUE(library.called("Compress(/in/a.las,/out/a.q3d,1,[],/data/corvane.log,0,1)"));
    EXPECT_TRUE(library.called("Decompress(/in/a.q3d,/out/a.las,/data/cvnubrix.log,0,1)"));
    EXPECT_FALSE(library.called("GetInstallDir"));
}

// --- running and cancelling ---------------------------------------------------------------

// A compression ready to run, as for the Compress cases.
class CorvaneRun : public CorvaneCompress {};

TEST_F(CorvaneRun, ControlsAreLockedWhileTheLibraryWorks) {
    std::vector<bool> seen;
    // The fake runs the job on the same thread, so these clicks arrive in the middle of
    // onCompress, while the logic is still running. Without the lock the inner onCompress would
    // call the library again, and with it this same hook, without end.
    library.duringRun = [&] {
        seen.push_back(view.running);
        // Clicks that reach the dialog meanwhile start nothing.
        logic.onCompress();
        logic.onDecompress();
        logic.onBrowse(ids::kBrowseCompressInput);
        EXPECT_FALSE(logic.onOpenFile("/in/other.las"));
    };
    logic.onCompress();
    EXPECT_EQ(seen, std::vector<bool>{true});
    // Locked once and released once. A second true would mean that one of the inner clicks had
    // started a run.
    EXPECT_EQ(view.runningStates, (std::vector<bool>{true, false}));
    EXPECT_FALSE(logic.running());
    EXPECT_TRUE(view.dialogs.empty());
    // Counts runs of both kinds. The inner clicks must add none, so one is left from the outer
    // call.
    int runs = 0;
    for (const auto& call : library.calls)
        runs += call.rfind("Compress(", 0) == 0 || call.rfind("Decompress(", 0) == 0;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(view.text(ids::kCompressInput), "/in/tile.las");
}

TEST_F(CorvaneRun, CancelStopsTheRun) {
    struct Case {
        const char* name;
        bool honoured;  // the library stops the call
        int status;     // what the call returns after the request
        std::vector<std::string> appended;
        std::size_t boxes;
    };
    // An honoured request ends with status 1 and the cancelled text, and one that is not honoured
    // with the abandoned text, although the call itself returned 0. In neither case is there a
    // result box. If the call returns 0 despite an honoured request, the work was complete, and it
    // is reported as usual with four lines and one box.
    const Case cases[] = {
        {"honoured", true, 1, {texts::kCancelled, kSeparator}, 0},
        {"not honoured", false, 0, {texts::kAbandoned, kSeparator}, 0},
        // A run that ended well before the request took is reported as done.
        {"too late", true, 0, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.appended.clear();
        view.boxes.clear();
        view.progress.clear();
        library.calls.clear();
        // cancelRun overwrites the status in the fake, so it has to be set back before each case.
        library.status = 0;
        library.cancelHonoured = c.honoured;
        library.cancelledStatus = c.status;
        library.duringRun = [&] {
            // The bar is moved to 90 first, so that finding it at 0 afterwards proves a reset.
            ShowProgress(90, 1);
            logic.onCancel();
            logic.onCancel();  // a second press asks nothing more
        };
        logic.onCompress();
        EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "CancelRun"), 1);
        EXPECT_EQ(view.boxes.size(), c.boxes);
        if (c.boxes == 0) {
            EXPECT_EQ(view.appended, c.appended);
            EXPECT_EQ(view.progress.back(), 0);
            EXPECT_FALSE(library.called("GetFileSize"));
        } else {
            EXPECT_EQ(view.appended.size(), 4u);
        }
    }
    // Cancel without a run does nothing.
    library.calls.clear();
    // No run is under way here, so the request must not reach the library.
    logic.onCancel();
    EXPECT_TRUE(library.calls.empty());
}

// A bar left at 90 would look like a run that had nearly finished or was still going, so a failure
// has to put it back to 0.
TEST_F(CorvaneRun, AFailedRunLeavesTheBarAtZero) {
    library.status = 6;
    library.duringRun = [] { ShowProgress(90, 1); };
    logic.onCompress();
    EXPECT_EQ(view.progress.back(), 0);
}

// --- typed, dropped and recent files ---------------------------------------------------------

TEST_F(CorvaneDialog, TypedPathsProposeNamesOncePerNewText) {
    start();
    const std::string d = dir.path().string();
    view.texts[ids::kCompressInput] = d + "/typed.las";
    // Leaving the field stands for typing a path. It leads to the same proposals as choosing the
    // file in a dialog, across all the fields that depend on it.
    logic.onFieldEdited(ids::kCompressInput);
    EXPECT_EQ(view.text(ids::kCompressOutput), d + "/typed-comp(0).q3d");
    EXPECT_EQ(view.text(ids::kDecompressInput), d + "/typed-comp(0).q3d");
    EXPECT_EQ(view.text(ids::kViewFile), d + "/typed-comp(0)-uncomp(0).las");

    // Leaving the field again without a change keeps what the user typed since.
    view.texts[ids::kCompressOutput] = d + "/mine.q3d";
    // The logic has to remember which text it last made proposals for. Otherwise tabbing through
    // the input field would replace a name the user has entered with a new proposal.
    logic.onFieldEdited(ids::kCompressInput);
    logic.onFieldEdited(ids::kDecompressInput);
    EXPECT_EQ(view.text(ids::kCompressOutput), d + "/mine.q3d");
    EXPECT_EQ(view.text(ids::kDecompressOutput), d + "/typed-comp(0)-uncomp(0).las");

    // A new decompression input changes what comes after it, the LAS output and the file to view.
    // The compression output comes before it and keeps the user's own name.
    view.texts[ids::kDecompressInput] = d + "/other.q3d";
    logic.onFieldEdited(ids::kDecompressInput);
    EXPECT_EQ(view.text(ids::kDecompressOutput), d + "/other-uncomp(0).las");
    EXPECT_EQ(view.text(ids::kViewFile), d + "/other-uncomp(0).las");
    EXPECT_EQ(view.text(ids::kCompressOutput), d + "/mine.q3d");

    // An emptied field gives nothing to build names on, so the earlier names stay.
    view.texts[ids::kCompressInput] = "";
    logic.onFieldEdited(ids::kCompressInput);
    EXPECT_EQ(view.text(ids::kCompressOutput), d + "/mine.q3d");
}

TEST_F(CorvaneDialog, DroppedFilesFillTheirFields) {
    struct Case {
        const char* name;
        bool taken;
        int field;
    };
    const Case cases[] = {
        {"/d/tile.las", true, ids::kCompressInput},
        {"/d/TILE.LAZ", true, ids::kCompressInput},
        {"/d/x.Q3D", true, ids::kDecompressInput},
        {"/d/notes.txt", false, 0},
        {"/d/noextension", false, 0},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.texts.clear();
        // The extension alone decides which field is filled, in upper or lower case. A file of
        // another kind returns false and must leave the fields untouched; isOpenableFile has to
        // agree with that answer.
        EXPECT_EQ(logic.onOpenFile(c.name), c.taken);
        EXPECT_EQ(isOpenableFile(c.name), c.taken);
        if (!c.taken) {
            EXPECT_TRUE(view.texts.empty());
            continue;
        }
        EXPECT_EQ(view.text(c.field), c.name);
        const std::string base = std::string(c.name).substr(0, std::string(c.name).rfind('.'));
        // A LAS input first gets a Q3D name, a Q3D input is that name already. So "/d/tile.las"
        // leads to "/d/tile-comp(0)-uncomp(0).las" and "/d/x.Q3D" to "/d/x-uncomp(0).las".
        const std::string q3d = c.field == ids::kCompressInput ? base + "-comp(0)" : base;
        EXPECT_EQ(view.text(ids::kDecompressOutput), q3d + "-uncomp(0).las");
    }
    EXPECT_EQ(view.setting(settings::kOpenFolder), "/d");
    // Newest first, and the two refused files have left no trace.
    EXPECT_EQ(view.recent, (std::vector<std::string>{"/d/x.Q3D", "/d/TILE.LAZ", "/d/tile.las"}));
}

TEST_F(CorvaneDialog, RecentFilesAndFoldersAreKept) {
    // Settings are stored before start because the dialog reads them when it is initialised. The
    // recent files are one string with a path on each line.
    view.settings[settings::kRecentFiles] = "/a/old.las\n";
    view.settings[settings::kSaveFolder] = "/out";
    start();
    EXPECT_EQ(view.recent, std::vector<std::string>{"/a/old.las"});

    view.chosen = "/b/new.q3d";
    logic.onBrowse(ids::kBrowseDecompressInput);
    EXPECT_EQ(view.setting(settings::kOpenFolder), "/b");
    view.chosen = "/out/x.q3d";
    logic.onBrowse(ids::kBrowseCompressOutput);
    ASSERT_EQ(view.dialogs.size(), 2u);
    EXPECT_EQ(view.dialogs[1].directory, "/out");  // a save dialog opens where the last save went
    // Outputs of save dialogs are not recent files until a run writes them.
    EXPECT_EQ(view.recent, (std::vector<std::string>{"/b/new.q3d", "/a/old.las"}));
    // The open folder is still "/b", since the save in between has its own setting. The fake
    // returns the last chosen path again, and as it is now opened rather than saved, it joins the
    // recent files.
    logic.onBrowse(ids::kBrowseView);
    EXPECT_EQ(view.dialogs[2].directory, "/b");
    EXPECT_EQ(view.recent, (std::vector<std::string>{"/out/x.q3d", "/b/new.q3d", "/a/old.las"}));

    std::vector<std::string> list;
    // Twelve additions of ten names: "/f0" and "/f1" come twice and move to the front instead of
    // being listed again. The list holds eight entries, so the oldest ones, "/f2" and "/f3", have
    // dropped off its end.
    for (int i = 0; i < 12; ++i) list = withRecentFile(list, "/f" + std::to_string(i % 10));
    EXPECT_EQ(list, (std::vector<std::string>{"/f1", "/f0", "/f9", "/f8", "/f7", "/f6", "/f5", "/f4"}));
    // Empty lines give no entry, so the line break at the end of the stored list does not turn
    // into an empty path.
    EXPECT_EQ(splitLines("a\n\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CorvaneRun, ASuccessfulRunAddsItsOutputToTheRecentFiles) {
    logic.onCompress();
    EXPECT_EQ(view.recent, std::vector<std::string>{"/out/tile.q3d"});
    // The second run fails with another output name. The list stays as the first run left it,
    // because a failed run may have left no usable file behind.
    library.status = 6;
    view.texts[ids::kCompressOutput] = "/out/failed.q3d";
    logic.onCompress();
    EXPECT_EQ(view.recent, std::vector<std::string>{"/out/tile.q3d"});
}

// --- command line and tooltips ------------------------------------------------------------------

TEST(CorvaneCommandLineRequests, HelpAndVersionAnswerWithoutTheWindow) {
    // An option is found at any place, so "-h" counts after a file name too. A file on its own, or
    // no argument at all, means that the window is opened as usual.
    const std::pair<std::vector<std::string>, CommandLineRequest> cases[] = {
        {{"corvane"}, CommandLineRequest::Run},
        {{"corvane", "/d/t.las"}, CommandLineRequest::Run},
        {{"corvane", "--help"}, CommandLineRequest::Help},
        {{"corvane", "/d/t.las", "-h"}, CommandLineRequest::Help},
        {{"corvane", "--version"}, CommandLineRequest::Version},
        {{"corvane", "-v"}, CommandLineRequest::Version},
    };
    for (const auto& [args, request] : cases)
        EXPECT_EQ(commandLineRequest(args), request) << testing::PrintToString(args);
    EXPECT_NE(usageText().find("Usage: corvane [FILE]"), std::string::npos);
    EXPECT_EQ(versionText(), "corvane 2.0.0.1\n");
}

// Installed, the library lives in lib/ and the viewer among the programs; the
// library's own folder is looked at first.
TEST_F(CorvaneDialog, ViewFindsTheViewerInTheProgramsFolderOfAnInstalledTree) {
    start();
    const std::string las = dir.file("tile.las");
    test::writeText(las, "");
    view.texts[ids::kViewFile] = las;
    view.texts[ids::kSamplingPoints] = "5000";
    // QZ_LIB_TO_BIN is the way from the library's folder to the one with the programs. It is
    // joined to the install folder as it stands, so the expected path must be put together in the
    // same way.
    const std::string installed = std::string("/opt/quillet/") + QZ_LIB_TO_BIN + "/orvisel";
    struct Case {
        std::vector<std::string> existing;
        std::vector<std::string> started;
    };
    // If the viewer is in both places, the one next to the library wins. If it is in neither,
    // nothing is started and a box says so.
    const Case cases[] = {
        {{installed}, {installed}},
        {{"/opt/quillet//orvisel", installed}, {"/opt/quillet//orvisel"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        view.boxes.clear();
        view.started.clear();
        library.existing = {c.existing.begin(), c.existing.end()};
        logic.onView();
        EXPECT_EQ(view.started, c.started);
        // A box appears exactly when no viewer was started, so a failed search is never silent and
        // a successful one shows nothing extra.
        EXPECT_EQ(view.boxes.empty(), !c.started.empty());
    }
}

}  // namespace
}  // namespace quillet::corvane
