// The platform layer: text conversion, paths and directory listing.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "support/test_support.h"

namespace quillet::test {
namespace {

TEST(TextConversion, RoundTripsAnyText) {
    const std::wstring texts[] = {L"", L"plain", L"Gr\u00fcn \u00e9t\u00e9 \u6e2c\u91cf",
                                  L"\U0001F30D/data.las"};
    // The round trip alone would accept any lossless encoding. The next check pins the narrow form
    // to UTF-8.
    for (const std::wstring& text : texts) EXPECT_EQ(platform::toWide(platform::toNarrow(text)), text);
    EXPECT_EQ(platform::toNarrow(L"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(platform::toNarrow(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(TextConversion, InvalidBytesBecomeReplacementCharacters) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(platform::toWide("a\xff"
                               "b"),
              L"a\uFFFDb");
    EXPECT_EQ(platform::toWide("\xc3"), L"\uFFFD");            // cut sequence
    EXPECT_EQ(platform::toWide("\xc0\xaf"), L"\uFFFD\uFFFD");  // overlong "/"
    // A sequence cut off by an ordinary byte: that byte is decoded as itself.
    EXPECT_EQ(platform::toWide("x\xE2"
                               "A"),
              L"x\uFFFDA");
    // Each byte of a broken sequence yields its own replacement character: two for F0 9F, two for
    // E2 82.
    EXPECT_EQ(platform::toWide("\xF0\x9F"
                               "b\xE2\x82"),
              L"\uFFFD\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(platform::toWide("\xE2\x82\xAC"), L"\u20AC");
}

TEST(Paths, AbsoluteFormIsLexical) {
    const std::string cwd = fs::current_path().string();
    // Neither x nor y has to exist, since the dots are resolved in the text without looking at the
    // disk.
    EXPECT_EQ(platform::absolutePath("x/./y/../z"), cwd + "/x/z");
    // Doubled slashes collapse, but a trailing one is kept.
    EXPECT_EQ(platform::absolutePath("/a//b/"), "/a/b/");
    EXPECT_EQ(platform::absolutePath("/.."), "/");
    EXPECT_TRUE(platform::isAbsolutePath("/x"));
    EXPECT_FALSE(platform::isAbsolutePath("x"));
    EXPECT_FALSE(platform::isAbsolutePath(""));
}

TEST(Directories, CreateListAndRemove) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    EXPECT_TRUE(platform::createDirectory(sub, 0700));
    EXPECT_FALSE(platform::createDirectory(sub, 0700));  // exists already
    writeText(sub + "/a.gd", "1");
    auto names = platform::listDirectory(sub);
    ASSERT_TRUE(names.has_value());
    // The listing holds bare names, without the folder and without the entries for itself and its
    // parent.
    EXPECT_EQ(*names, std::vector<std::string>{"a.gd"});
    EXPECT_FALSE(platform::removeDirectory(sub));  // not empty
    EXPECT_TRUE(platform::removeFile(sub + "/a.gd"));
    EXPECT_TRUE(platform::removeDirectory(sub + "/"));
    // A folder that is gone gives no value, which callers can tell from an empty list.
    EXPECT_FALSE(platform::listDirectory(sub).has_value());
}

TEST(FileTimes, LastWriteTimeCanBeSet) {
    TempDir dir;
    const std::string file = dir.file("t");
    writeText(file, "x");
    ASSERT_TRUE(platform::setLastWriteTime(file, 1000000000));
    EXPECT_EQ(platform::lastWriteTime(file), 1000000000);
    EXPECT_EQ(platform::fileSize(file), 1u);
    EXPECT_FALSE(platform::lastWriteTime(dir.file("missing")).has_value());
}

TEST(SecureRandom, Draws) {
    std::vector<std::uint32_t> values;
    for (int n = 0; n < 8; ++n) values.push_back(platform::secureRandom32().value());
    std::sort(values.begin(), values.end());
    // Fails only if all eight draws are equal. A single repeat is legitimate for random numbers
    // and must not break the test.
    EXPECT_NE(std::unique(values.begin(), values.end()), values.begin() + 1);
}

TEST(FreeSpace, IsAskedOfTheNearestFolderThatExists) {
    TempDir dir;
    // The local name hides the fs namespace for the rest of this test.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
    // Widened before multiplying so that the byte count is computed in 64 bits. f_bavail counts
    // the blocks open to ordinary users.
    const std::uint64_t expected = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    for (const std::string& path :
         {dir.path().string(), dir.file("not_yet.las"), dir.file("no/such/folder/x.las")}) {
        SCOPED_TRACE(path);
        const auto free = platform::availableBytes(path);
        ASSERT_TRUE(free.has_value());
        // Other programs write on the same file system meanwhile.
        EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 64.0 * 1024 * 1024);
    }
    // An empty path has no folder to ask, so there is no value rather than zero bytes.
    EXPECT_FALSE(platform::availableBytes("").has_value());
}

}  // namespace
}  // namespace quillet::test
