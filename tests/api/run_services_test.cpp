// Run services: stamps, random digits, working directories, file bases,
// absolute paths and the run log.
#include "api/run_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "api/library_state.h"
#include "core/stamps.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

// Points TMPDIR at a folder for the life of the object.
class ScopedTmpDir : public ScopedEnv {
public:
    // Each test declares this after the TempDir it points at, so it is destroyed first and TMPDIR
    // does not outlive the folder.
    explicit ScopedTmpDir(const std::string& dir) : ScopedEnv("TMPDIR", dir) {}
};

TEST(Stamps, SecondsFromTheFirstStampToTheLatest) {
    // Stamps are kept in state shared by the whole process, so stamps left by an earlier test
    // would shift the first one here.
    api::resetAll();
    EXPECT_EQ(core::stampSeconds(), 0.0);
    core::takeStamp(1000.0);
    EXPECT_EQ(core::stampSeconds(), 0.0);
    core::takeStamp(2500.0);
    // Stamps are in milliseconds and the span in seconds: (2500 - 1000) / 1000 = 1.5. A single
    // stamp, as above, spans 0.
    EXPECT_DOUBLE_EQ(core::stampSeconds(), 1.5);
    core::resetStamps();
    EXPECT_EQ(core::stampCount(), 0);
}

TEST(Stamps, AFullListReplacesItsLastStamp) {
    api::resetAll();
    // The stamps run from 0 to 34000. With a capacity below 35, the late ones overwrite the last
    // slot, so the span is still 34 s; if they were dropped, it would stop at the time of the
    // stamp that filled the list.
    for (int n = 0; n < 35; ++n) core::takeStamp(1000.0 * n);
    EXPECT_EQ(core::stampCount(), core::kStampCapacity);
    // The first stamp must survive a full list, since the span is measured from it.
    EXPECT_EQ(core::stampAt(0), 0.0);
    EXPECT_DOUBLE_EQ(core::stampSeconds(), 34.0);
    api::resetAll();
}

TEST(Stamps, NowIsMillisecondsSinceTheEpoch) {
    // std::time drops the fraction of the second, so this is never later than the real time. That
    // loss of up to 1000 ms, plus the time the calls take, is why the upper limit is 2000 ms away.
    const double before = static_cast<double>(std::time(nullptr)) * 1000.0;
    const double now = core::nowMilliseconds();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2000.0);
    // Equal to its own floor means a whole number of milliseconds.
    EXPECT_EQ(now, std::floor(now));
}

TEST(RandomDigits, GivesExactlyTheDigitsAsked) {
    // Zero digits must give an empty string with status 0. Ten digits or more may not fit a 32-bit
    // integer, so a text made from one such number would fail here.
    for (int n : {0, 1, 4, 9, 10, 24, 100}) {
        // Starts non-empty so that a call that appended to the text, or left it alone, would fail
        // the size check.
        std::string text = "old";
        ASSERT_EQ(api::randomDigits(n, text), 0) << n;
        EXPECT_EQ(text.size(), static_cast<size_t>(n));
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), ::isdigit)) << text;
    }
}

TEST(FileBase, IsTheVersionAndFourRandomDigits) {
    std::string a = "previous text that is long";
    std::string b;
    api::makeFileBase(a);
    bool differs = false;
    // Four digits give 10,000 names, so two good draws can still be equal. Up to five new draws
    // keep such a coincidence from failing the test.
    for (int attempt = 0; attempt < 5 && !differs; ++attempt) {
        api::makeFileBase(b);
        differs = a != b;
    }
    // regex_match must cover the whole string, so any rest of the longer previous text would fail:
    // exactly eight characters are allowed.
    EXPECT_TRUE(std::regex_match(a, std::regex("2001[0-9]{4}"))) << a;
    EXPECT_TRUE(differs);
}

TEST(WorkingDirectory, IsAFreshPrivateFolderInTheTemporaryDirectory) {
    TempDir tmp;
    ScopedTmpDir scoped(tmp.path().string());
    const api::WorkingDirectory a = api::makeWorkingDirectory();
    const api::WorkingDirectory b = api::makeWorkingDirectory();
    ASSERT_EQ(a.status, 0);
    const std::string expectedStart = tmp.path().string() + "/QRX-";
    // Fatal on failure, because substr below throws when the prefix is shorter than the expected
    // start.
    ASSERT_EQ(a.prefix.rfind(expectedStart, 0), 0u) << a.prefix;
    // The prefix ends in a slash, so a file name can be appended to it directly.
    EXPECT_TRUE(std::regex_match(a.prefix.substr(expectedStart.size()), std::regex("[0-9]{24}/")))
        << a.prefix;
    EXPECT_EQ(platform::toNarrow(a.widePath), a.prefix);
    EXPECT_NE(a.prefix, b.prefix);
    struct stat st {};
    ASSERT_EQ(::stat(a.prefix.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: only the owner may read, write
    // or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WorkingDirectory, WithoutATemporaryDirectoryTheStatusIs1AndThePrefixEmpty) {
    TempDir tmp;
    ScopedTmpDir scoped(tmp.file("does-not-exist"));
    const api::WorkingDirectory dir = api::makeWorkingDirectory();
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.prefix, "");
}

TEST(WorkingDirectory, AnUncreatableFolderKeepsStatus0AndAnEmptyPrefix) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can write into a read-only folder";
    TempDir tmp;
    // Without write permission the folder can be found and entered, but nothing can be created in
    // it.
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    ScopedTmpDir scoped(tmp.path().string());
    const api::WorkingDirectory dir = api::makeWorkingDirectory();
    // Status 0 alone does not mean that a folder exists. Here only the empty prefix tells, so a
    // caller must look at both.
    EXPECT_EQ(dir.status, 0);
    EXPECT_EQ(dir.prefix, "");
}

TEST(GetFileBase, FindsTheDescriptorsName) {
    TempDir dir;
    const std::string prefix = dir.path().string() + "/";
    writeText(prefix + "20011234_1_1_1.dat", "x");
    writeText(prefix + "20011234.gd", "x");
    writeText(prefix + "20011234_1_2_1.dat", "x");
    std::string base = "old";
    Outlets outlets;
    EXPECT_EQ(api::GetFileBase(prefix, base), 0);
    // The base is the name of the .gd file without its extension; the .dat files beside it share
    // the base but carry further numbers.
    EXPECT_EQ(base, "20011234");
    EXPECT_EQ(outlets.out(), "");
}

TEST(GetFileBase, WithoutADescriptorReturns10AndKeepsTheBase) {
    TempDir dir;
    writeText(dir.file("a.dat"), "x");
    fs::create_directory(dir.path() / "folder.gd");  // a folder is no descriptor
    std::string base = "old";
    Outlets outlets;
    EXPECT_EQ(api::GetFileBase(dir.path().string() + "/", base), 10);
    EXPECT_EQ(base, "old");
    // rfind with position 0 tests for a prefix. The error text after it is left open.
    EXPECT_EQ(outlets.out().rfind("Invalid file handle. Error is ", 0), 0u) << outlets.out();
}

TEST(AbsolutePath, RelativePathsResolveAgainstTheCurrentDirectory) {
    const std::string cwd = fs::current_path().string();
    struct Row {
        std::string in, out;
    };
    // A relative path is joined to the current directory and its "." and ".." are worked out by
    // text alone, as no folder "sub" is needed. An empty path gives the directory itself, without
    // a slash at the end.
    const Row rows[] = {
        {"a.las", cwd + "/a.las"},      {"./sub/../b.las", cwd + "/b.las"},   {"", cwd},
        {"/data/x.las", "/data/x.las"}, {"/data/../x.las", "/data/../x.las"},  // absolute paths are left as
                                                                               // they are
    };
    for (const Row& row : rows) {
        std::string path = row.in;
        api::makeAbsolutePath(path);
        EXPECT_EQ(path, row.out) << row.in;
    }
}

TEST(RunLog, AnnouncementSaysWhatWillBeDone) {
    Outlets outlets;
    api::announceRunLog("", 1);
    EXPECT_TRUE(outlets.messages().empty());
    // The wording follows the flag and not the disk: this file does not exist, yet 0 announces an
    // existing one.
    api::announceRunLog("/no/such/run.log", 0);
    api::announceRunLog("run.log", 1);
    EXPECT_EQ(outlets.messages(),
              (std::vector<std::string>{"Write to existing log file: /no/such/run.log\r\n",
                                        "Create new log file: run.log\r\n"}));
}

TEST(RunLog, CompressionHeadingAndRows) {
    TempDir dir;
    const std::string log = dir.file("corvane.log");
    // The flag 1 puts the heading first. Times are shown to three significant digits, so 12.345
    // becomes 12.3, while 0.25 in the next row stays whole.
    api::appendCompressionLog(log, 1, 1.0, 123, 5, 12.345);
    EXPECT_EQ(readText(log),
              "Resolution\tCompressed Size(KB)\tCompression Ratio\t  Time(s)\n"
              "         1\t                123\t        5\t         12.3\n");
    api::appendCompressionLog(log, 0, 0.5, 7, 20, 0.25);
    EXPECT_EQ(readText(log),
              "Resolution\tCompressed Size(KB)\tCompression Ratio\t  Time(s)\n"
              "         1\t                123\t        5\t         12.3\n"
              "       0.5\t                  7\t       20\t         0.25\n");
}

TEST(RunLog, DecompressionHeadingAndRows) {
    TempDir dir;
    const std::string log = dir.file("cvnubrix.log");
    api::appendDecompressionLog(log, 0, 0.1, 4000, 3.14159);  // appending creates without a heading
    api::appendDecompressionLog(log, 0, 2.0, 12, 100.0);
    EXPECT_EQ(readText(log),
              "       0.1\t               4000\t     3.14\n"
              "         2\t                 12\t      100\n");
    // With the flag 1 the log is started afresh: the two rows written above are gone.
    api::appendDecompressionLog(log, 1, 1.0, 1, 1.0);
    EXPECT_EQ(readText(log),
              "Resolution\t   Number of Points\t  Time(s)\n"
              "         1\t                  1\t        1\n");
}

TEST(RunLog, EmptyOrUnopenablePathsWriteNothing) {
    api::appendCompressionLog("", 1, 1.0, 1, 1, 1.0);
    api::appendDecompressionLog("/no/such/folder/x.log", 1, 1.0, 1, 1.0);
    // A log that cannot be opened is passed over quietly, and its missing folders are not created.
    EXPECT_FALSE(fs::exists("/no/such/folder/x.log"));
}

}  // namespace
}  // namespace quillet::test
