// Folder making and entry times of the zip wrapper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/zipper.h"
#include "archive_fixtures.h"

namespace quillet::test {
namespace {

using archive::MakeFolderPath;
using archive::MakeParentFolders;

// The rows are independent of each other, so each can start from the same small setup of one file
// and one folder. A folder that already exists counts as success, while an existing file, a path
// below a file and the empty path are failures.
TEST(MakeFolderPath, MakesMissingFoldersAndRefusesFiles) {
    TempDir dir;
    writeText(dir.file("file"), "x");
    ASSERT_TRUE(platform::createDirectory(dir.file("have")));
    const struct {
        std::string path;
        bool result;
        bool isFolderAfter;
    } cases[] = {
        {dir.file("have"), true, true},
        {dir.file("a/b/c"), true, true},       // parents first
        {dir.file("t/u/"), true, true},        // a trailing separator names the same folder
        {dir.file("file"), false, false},      // an existing file
        {dir.file("file/sub"), false, false},  // below a file
        {"", false, false},
    };
    // Both the return value and the disk are checked, because a true result alone would not show
    // that the folder was made.
    for (const auto& c : cases) {
        EXPECT_EQ(MakeFolderPath(c.path), c.result) << c.path;
        EXPECT_EQ(platform::isDirectory(c.path), c.isFolderAfter) << c.path;
    }
    // In the root path the trailing separator is the whole path. Stripping it as in "t/u/" would
    // leave the empty path, which the table expects to fail.
    EXPECT_TRUE(MakeFolderPath("/"));
}

TEST(MakeFolderPath, ABareNameSucceedsWithoutMakingAnything) {
    // The name is relative, so it refers to the working directory and not to a TempDir. The
    // process id keeps parallel runs from meeting the same name.
    const std::string name = "qz-no-such-folder-" + std::to_string(::getpid());
    ASSERT_FALSE(platform::pathExists(name));
    EXPECT_TRUE(MakeFolderPath(name));
    EXPECT_FALSE(platform::pathExists(name));
}

TEST(MakeParentFolders, MakesTheFolderPartOfAFilePath) {
    TempDir dir;
    EXPECT_TRUE(MakeParentFolders(dir.file("p/q/file.dat")));
    EXPECT_TRUE(platform::isDirectory(dir.file("p/q")));
    EXPECT_FALSE(platform::pathExists(dir.file("p/q/file.dat")));
    // A bare file name has no folder part and gives false here, unlike MakeFolderPath, which gives
    // true for a bare name.
    EXPECT_FALSE(MakeParentFolders("file.dat"));
    EXPECT_TRUE(MakeParentFolders("/file.dat"));
}

TEST(EntryTimes, DosTimeBecomesTheLocalLastWriteTimeAndAccessTimeStays) {
    TempDir dir;
    const std::string file = dir.file("t.dat");
    writeText(file, "x");
    // utimensat takes the access time first and the modification time second. Both start at the
    // same known second, so the last check can tell whether the access time moved.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    const struct {
        // DOS times count seconds in steps of two, so the seconds here are even. The year is kept
        // in 7 bits from 1980, which makes 1980 and 2107 (1980 + 127) the two ends of the range.
        int year, month, day, hour, minute, second;
    } cases[] = {{2019, 3, 4, 5, 6, 8}, {1980, 1, 1, 0, 0, 0}, {2024, 7, 31, 23, 59, 58}, {2107, 12, 31, 12, 0, 0}};
    for (const auto& c : cases) {
        const std::uint32_t dos = dosDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        ASSERT_TRUE(archive::ApplyEntryTime(file, dos)) << c.year;
        EXPECT_EQ(platform::lastWriteTime(file), localSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second));
        archive::LocalFileTime t;
        ASSERT_TRUE(archive::GetFileLocalTime(file, t));
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, c.second);
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
}

TEST(EntryTimes, MissingFilesFailAndLeaveTheTimeCleared) {
    TempDir dir;
    EXPECT_FALSE(archive::ApplyEntryTime(dir.file("missing"), dosDateTime(2019, 3, 4, 5, 6, 8)));
    // The fields start out nonzero, so the zeros checked below can only come from the failed call.
    archive::LocalFileTime t{2000, 1, 2, 3, 4, 5};
    EXPECT_FALSE(archive::GetFileLocalTime(dir.file("missing"), t));
    EXPECT_EQ(t.year, 0);
    EXPECT_EQ(t.month, 0);
    EXPECT_EQ(t.day, 0);
    EXPECT_EQ(t.second, 0);
}

}  // namespace
}  // namespace quillet::test
