// Our archives against independent readers (Info-ZIP's unzip, Python's
// zipfile), and an archive of Info-ZIP's zip extracted by us.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/zipper.h"
#include "archive_fixtures.h"

namespace quillet::test {
namespace {

// An archive written by QcZipper: a descriptor, a block of noise spanning
// several chunks, and an empty block.
struct OurArchive {
    // The folder must be declared before the path, since members are initialised in declaration
    // order and the path is built from the folder.
    TempDir dir;
    std::string path = dir.file("cloud.q3d");

    // The constructor uses EXPECT checks because the fatal ASSERT macros need a function that
    // returns void. A failure here is recorded, and the test goes on with whatever archive was
    // written.
    OurArchive() {
        // The three times differ by two seconds, the smallest step a DOS time can hold. Entries
        // whose times were mixed up would therefore show in the Python listing.
        makeFile(dir.file("abc.gd"), "2001 descriptor\n", localSeconds(2022, 3, 4, 5, 6, 8));
        makeFile(dir.file("abc_1_1_1.dat"), noiseBytes(9000, 11), localSeconds(2022, 3, 4, 5, 6, 10));
        makeFile(dir.file("abc_1_1_2.dat"), "", localSeconds(2022, 3, 4, 5, 6, 12));
        archive::QcZipper zipper;
        EXPECT_TRUE(zipper.OpenArchive(path));
        // The bare names are found because the files lie in the same folder as the archive.
        for (const char* name : {"abc.gd", "abc_1_1_1.dat", "abc_1_1_2.dat"})
            EXPECT_TRUE(zipper.AddFileToZip(name));
        EXPECT_TRUE(zipper.CloseArchive());
    }
};

TEST(RealReaders, UnzipTestsOurArchiveClean) {
    QZ_REQUIRE_TOOL("unzip");
    OurArchive a;
    std::string output;
    EXPECT_EQ(runCommand("unzip -t " + shellQuoted(a.path), output), 0) << output;
    EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;

    // Its listing shows the Unix modes and the files' own dates.
    EXPECT_EQ(runCommand("unzip -Z " + shellQuoted(a.path), output), 0) << output;
    EXPECT_NE(output.find("-rw"), std::string::npos) << output;
    EXPECT_NE(output.find("unx"), std::string::npos) << output;
    // This listing prints the date without seconds, so it confirms the date, hour and minute only.
    // The Python test compares the seconds too.
    EXPECT_NE(output.find("22-Mar-04 05:06"), std::string::npos) << output;
}

TEST(RealReaders, PythonZipfileReadsOurArchive) {
    QZ_REQUIRE_TOOL("python3");
    OurArchive a;
    const std::string script = a.dir.file("read.py");
    // The script prints one line per entry: name, method, creating system, mode in octal, time,
    // length and CRC. testzip returns the first entry that fails its check, and sys.exit with a
    // text ends with a nonzero status, so a bad entry already fails the command's exit check.
    writeText(script,
              "import sys, zipfile, zlib\n"
              "with zipfile.ZipFile(sys.argv[1]) as z:\n"
              "    bad = z.testzip()\n"
              "    if bad is not None:\n"
              "        sys.exit('bad entry ' + bad)\n"
              "    for i in z.infolist():\n"
              "        data = z.read(i)\n"
              "        print(i.filename, i.compress_type, i.create_system, oct(i.external_attr >> 16),\n"
              "              '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, len(data), '%08x' % "
              "zlib.crc32(data))\n");
    std::string output;
    ASSERT_EQ(runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(a.path), output), 0) << output;
    // The expected CRC is computed from a second call with the same size and seed, which relies on
    // noiseBytes being repeatable. The temporary string lives until the end of the full
    // expression, so its data pointer is valid during crc32.
    const std::string noiseCrc = fmt::format(
        "{:08x}",
        static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(noiseBytes(9000, 11).data()), 9000)));
    const std::string expected =
        "abc.gd 8 3 0o100644 2022-03-04 05:06:08 16 " +
        fmt::format("{:08x}", static_cast<unsigned>(
                                  crc32(0, reinterpret_cast<const Bytef*>("2001 descriptor\n"), 16))) +
        "\n"
        "abc_1_1_1.dat 8 3 0o100644 2022-03-04 05:06:10 9000 " +
        noiseCrc +
        "\n"
        "abc_1_1_2.dat 8 3 0o100644 2022-03-04 05:06:12 0 00000000\n";
    const auto mode = platform::fileMode(a.dir.file("abc.gd"));
    ASSERT_TRUE(mode.has_value());
    // The mode of abc.gd on disk decides which comparison runs, since the full text names mode
    // 0644 for the three entries.
    if ((*mode & 0777u) == 0644u) {
        EXPECT_EQ(output, expected);
    } else {  // an unusual umask: everything but the modes
        EXPECT_NE(output.find("abc_1_1_1.dat 8 3"), std::string::npos) << output;
        EXPECT_NE(output.find(noiseCrc), std::string::npos) << output;
    }
}

// A sparse grid has more blocks than a plain zip end record can count: the
// archive carries zip64 end records, and every reader finds every entry.
TEST(RealReaders, AnArchiveOfMoreThan65535EntriesIsReadWhole) {
    TempDir dir;
    const std::string path = dir.file("many.q3d");
    // The plain end record counts entries in 16 bits, so its largest count is 65535. These 65600
    // entries exceed it by 65, and a reader that used the low 16 bits alone would see 64.
    constexpr int kEntries = 65600;
    const unsigned char data[] = {5, 0, 0, 0, 16, 0, 0, 0};
    // The content is deflated once and the same result is added under every name, which keeps the
    // large number of entries cheap.
    const archive::DeflatedEntry entry = archive::DeflateEntry(data, sizeof data);
    const archive::LocalFileTime time = archive::CurrentLocalTime();
    {
        archive::QcZipper zipper;
        ASSERT_TRUE(zipper.OpenArchive(path));
        for (int n = 0; n < kEntries; ++n)
            ASSERT_TRUE(zipper.AddDeflatedToZip("e" + std::to_string(n) + ".dat", entry, time));
        ASSERT_TRUE(zipper.CloseArchive());
    }
    const std::vector<archive::EntryInfo> entries = listEntries(path);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
    // The names count from 0, so the last of 65600 entries is e65599. Finding it at the end shows
    // that the listing kept its order past the 16-bit limit.
    EXPECT_EQ(entries.back().name, "e65599.dat");
    std::string output;
    // The check by our own reader above runs on any machine, while the two outside readers are
    // consulted only where they are installed.
    if (haveTool("unzip")) {
        EXPECT_EQ(runCommand("unzip -tq " + shellQuoted(path), output), 0) << output;
        EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
    }
    if (haveTool("python3")) {
        const std::string script = dir.file("count.py");
        writeText(script,
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                  "    entries = z.infolist()\n"
                  "    print(len(entries), entries[-1].filename, len(z.read(entries[-1])))\n");
        ASSERT_EQ(runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(path), output), 0)
            << output;
        // The final 8 is the length of the data array, read back through the last entry.
        EXPECT_EQ(output, "65600 e65599.dat 8\n");
    }
}

TEST(RealReaders, AnArchiveOfTheZipToolExtractsWithFoldersAndTimes) {
    QZ_REQUIRE_TOOL("zip");
    TempDir dir;
    // The nested source folders must exist before makeFile writes into them.
    ASSERT_TRUE(archive::MakeFolderPath(dir.file("src/sub/inner")));
    // The seconds are even, 14 and 6, because a DOS time would lose an odd second and the
    // comparison after extraction is exact.
    const std::time_t topTime = localSeconds(2018, 10, 11, 12, 13, 14);
    const std::time_t innerTime = localSeconds(2017, 1, 2, 3, 4, 6);
    makeFile(dir.file("src/top.dat"), noiseBytes(7000, 5), topTime);
    makeFile(dir.file("src/sub/inner/deep.dat"), "deep", innerTime);
    makeFile(dir.file("src/sub/mid.dat"), std::string(3000, 'm'), innerTime);

    std::string output;
    // The command changes into src first, so the stored names begin at "top.dat" and "sub/" and
    // not at src. With -r the tool walks into sub and adds entries for the folders it meets.
    ASSERT_EQ(runCommand("cd " + shellQuoted(dir.file("src")) + " && zip -r -q " +
                             shellQuoted(dir.file("made.zip")) + " top.dat sub",
                         output),
              0)
        << output;

    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("made.zip")));
    const std::string out = dir.file("out");
    // The out folder does not exist yet, so extraction has to make it as well as the subfolders.
    ASSERT_TRUE(unzipper.ExtractAll(out));
    EXPECT_TRUE(platform::isDirectory(out + "/sub/inner"));
    EXPECT_EQ(readText(out + "/top.dat"), noiseBytes(7000, 5));
    EXPECT_EQ(readText(out + "/sub/inner/deep.dat"), "deep");
    EXPECT_EQ(readText(out + "/sub/mid.dat"), std::string(3000, 'm'));
    EXPECT_EQ(platform::lastWriteTime(out + "/top.dat"), topTime);
    EXPECT_EQ(platform::lastWriteTime(out + "/sub/inner/deep.dat"), innerTime);
    EXPECT_EQ(platform::lastWriteTime(out + "/sub/mid.dat"), innerTime);

    // The zip tool marks its folders; they are read as folders.
    int folders = 0;
    for (const archive::EntryInfo& e : listEntries(dir.file("made.zip"))) folders += e.isDirectory ? 1 : 0;
    // The two folders are sub and sub/inner. src itself has no entry, as the archive was made from
    // inside it.
    EXPECT_EQ(folders, 2);
}

}  // namespace
}  // namespace quillet::test
