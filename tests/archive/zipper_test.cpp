// QcZipper and QcUnzipper together: what goes in comes out, with its name,
// method, mode and time.
#include "archive/zipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "archive_fixtures.h"

namespace quillet::test {
namespace {

using archive::EntryInfo;
using archive::QcUnzipper;
using archive::QcZipper;

// One input file of the round trip, with the values expected back after extraction.
struct SourceFile {
    std::string name;
    std::string data;
    std::time_t mtime;
    bool relative;  // added by bare name, found in the archive's folder
};

// The contents cover a short text, noise that hardly compresses, a long run that compresses well
// and no bytes at all. The seconds are even, since DOS times cannot hold odd ones.
std::vector<SourceFile> sourceFiles() {
    return {
        {"abc.gd", "2001 grid descriptor\n", localSeconds(2021, 6, 15, 10, 20, 30), true},
        {"abc_1_1_1.dat", noiseBytes(10000, 7), localSeconds(2019, 1, 2, 3, 4, 6), false},
        {"abc_1_1_2.dat", std::string(5000, 'z'), localSeconds(2023, 12, 31, 23, 59, 58), false},
        {"empty.dat", "", localSeconds(2001, 7, 8, 9, 10, 12), false},
    };
}

TEST(ZipRoundTrip, EntriesComeBackWithBytesNamesMethodAndTimes) {
    TempDir dir;
    const std::string archivePath = dir.file("cloud.q3d");
    ASSERT_TRUE(platform::createDirectory(dir.file("work")));
    const std::vector<SourceFile> files = sourceFiles();

    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(archivePath));
    // The base folder keeps its trailing separator while the archive is open, and closing clears
    // it.
    EXPECT_EQ(zipper.baseFolder(), dir.path().string() + "/");
    for (const SourceFile& f : files) {
        // The relative file lies beside the archive and is added by its bare name. The others lie
        // in "work" and are added by full path, yet the entry names checked below contain no
        // folder.
        const std::string path = f.relative ? dir.file(f.name) : dir.file("work/" + f.name);
        makeFile(path, f.data, f.mtime);
        EXPECT_TRUE(zipper.AddFileToZip(f.relative ? f.name : path)) << f.name;
    }
    EXPECT_TRUE(zipper.CloseArchive());
    EXPECT_TRUE(zipper.baseFolder().empty());

    const std::vector<EntryInfo> entries = listEntries(archivePath);
    ASSERT_EQ(entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        const EntryInfo& e = entries[i];
        EXPECT_EQ(e.name, files[i].name);
        EXPECT_EQ(e.compressionMethod, 8u);
        EXPECT_EQ(e.uncompressedSize, files[i].data.size());
        EXPECT_EQ(e.versionMadeBy >> 8, 3u);                           // Unix
        EXPECT_EQ((e.externalAttributes >> 16) & 0170000u, 0100000u);  // a regular file's mode
        // The files come from the same helper, so the mode of abc.gd stands for all of them.
        // Reading it from disk avoids assuming a particular umask.
        EXPECT_EQ((e.externalAttributes >> 16) & 0777u,
                  platform::fileMode(dir.file("abc.gd")).value() & 0777u);
        EXPECT_FALSE(e.isDirectory);
        EXPECT_EQ(e.internalAttributes & ~1u, 0u);  // deflate may mark text with bit 0
        EXPECT_TRUE(e.comment.empty());
    }

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(archivePath));
    // The default output folder is the archive's path without its extension, so "cloud.q3d" gives
    // "cloud".
    EXPECT_EQ(unzipper.outputFolder(), dir.file("cloud"));
    // Neither level of this folder exists, so ExtractAll has to make both.
    const std::string out = dir.file("out/deeper");
    ASSERT_TRUE(unzipper.ExtractAll(out));
    for (const SourceFile& f : files) {
        SCOPED_TRACE(f.name);
        const std::string extracted = out + "/" + f.name;
        EXPECT_EQ(readText(extracted), f.data);
        EXPECT_EQ(platform::lastWriteTime(extracted), f.mtime);
    }
    EXPECT_TRUE(unzipper.CloseArchive());
    EXPECT_TRUE(unzipper.outputFolder().empty());
}

// The archive built one file at a time is the reference, and batches with one and four workers
// must give the same file byte for byte. The entry order, headers and compressed data therefore
// may not depend on which worker finishes first.
TEST(ZipRoundTrip, FilesDeflatedOnWorkersMatchFilesAddedOneByOne) {
    TempDir dir;
    ASSERT_TRUE(platform::createDirectory(dir.file("work")));
    std::vector<std::string> paths;
    for (int n = 0; n < 40; ++n) {
        const std::string path = dir.file("work/b_" + std::to_string(n) + ".dat");
        // Every seventh file is empty, and the others grow by 997 noise bytes per step, so workers
        // finish at different times. Day, minute and second vary with n to give each file its own
        // time, with even seconds.
        makeFile(path, n % 7 == 0 ? std::string() : noiseBytes(3000 + 997 * n, n) + std::string(n * 50, 'q'),
                 localSeconds(2022, 3, 1 + n % 28, 12, n, 2 * (n % 30)));
        paths.push_back(path);
    }
    // The missing file comes last, so the expected result is true for each path but this one, both
    // here and in the callback.
    paths.push_back(dir.file("work/missing.dat"));

    QcZipper single;
    ASSERT_TRUE(single.OpenArchive(dir.file("single.zip")));
    for (const std::string& path : paths) EXPECT_EQ(single.AddFileToZip(path), path != paths.back());
    ASSERT_TRUE(single.CloseArchive());

    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        QcZipper batch;
        // The second pass opens the same path again and replaces the archive of the first.
        ASSERT_TRUE(batch.OpenArchive(dir.file("batch.zip")));
        std::vector<std::size_t> order;
        std::vector<bool> results;
        // The callback must be called once per path, in the order of the paths. It appends to
        // plain vectors without a lock, so the calls may not overlap. The batch as a whole returns
        // false because of the missing file, though its other files are added.
        EXPECT_FALSE(batch.AddFilesToZip(paths, workers, [&](std::size_t i, bool ok) {
            order.push_back(i);
            results.push_back(ok);
            return true;
        }));
        ASSERT_TRUE(batch.CloseArchive());
        ASSERT_EQ(order.size(), paths.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i], i);
            EXPECT_EQ(results[i], i + 1 != paths.size());
        }
        // The same entries, headers and deflated bytes.
        EXPECT_EQ(readText(dir.file("batch.zip")), readText(dir.file("single.zip")));
    }

    // The caller can stop the batch after any file.
    QcZipper stopped;
    ASSERT_TRUE(stopped.OpenArchive(dir.file("stopped.zip")));
    // The callback runs after a file has been added. It returns true for 0 and 1 and false for 2,
    // so files 0, 1 and 2 are in the archive and the fourth is not.
    EXPECT_FALSE(stopped.AddFilesToZip(paths, 4, [](std::size_t i, bool) { return i < 2; }));
    ASSERT_TRUE(stopped.CloseArchive());
    EXPECT_EQ(listEntries(dir.file("stopped.zip")).size(), 3u);
}

TEST(ZipRoundTrip, CurrentEntryGoesToTheDefaultFolderWhenNoneIsGiven) {
    TempDir dir;
    makeFile(dir.file("a.dat"), "alpha", localSeconds(2020, 2, 3, 4, 5, 6));
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("cloud.q3d")));
    ASSERT_TRUE(zipper.AddFileToZip("a.dat"));
    ASSERT_TRUE(zipper.CloseArchive());

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("cloud.q3d")));
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    // With no folder given, the entry goes to "cloud" beside the archive, which did not exist
    // before this call.
    EXPECT_TRUE(unzipper.ExtractCurrentEntry());
    EXPECT_EQ(readText(dir.file("cloud/a.dat")), "alpha");
    // The archive has a single entry, so there is no next one after it has been extracted.
    EXPECT_FALSE(unzipper.GoToNextEntry());
}

// Entry names drop the folder, so both files are stored as "x.dat", and adding the second is no
// error. The sizes 5 and 6 tell the two entries apart and show that they keep the order of adding.
TEST(ZipRoundTrip, TwoFilesOfTheSameNameBecomeTwoEntries) {
    TempDir dir;
    ASSERT_TRUE(platform::createDirectory(dir.file("one")));
    ASSERT_TRUE(platform::createDirectory(dir.file("two")));
    makeFile(dir.file("one/x.dat"), "first", localSeconds(2020, 1, 1, 0, 0, 0));
    makeFile(dir.file("two/x.dat"), "second", localSeconds(2020, 1, 1, 0, 0, 2));
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("twin.zip")));
    EXPECT_TRUE(zipper.AddFileToZip(dir.file("one/x.dat")));
    EXPECT_TRUE(zipper.AddFileToZip(dir.file("two/x.dat")));
    ASSERT_TRUE(zipper.CloseArchive());

    const std::vector<EntryInfo> entries = listEntries(dir.file("twin.zip"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "x.dat");
    EXPECT_EQ(entries[1].name, "x.dat");
    EXPECT_EQ(entries[0].uncompressedSize, 5u);
    EXPECT_EQ(entries[1].uncompressedSize, 6u);

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("twin.zip")));
    ASSERT_TRUE(unzipper.ExtractAll(dir.file("out")));
    EXPECT_EQ(readText(dir.file("out/x.dat")), "second");  // the later entry replaces the earlier file
}

TEST(ZipEdges, AnArchiveWithoutEntriesExtractsNothing) {
    TempDir dir;
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("empty.q3d")));
    ASSERT_TRUE(zipper.CloseArchive());
    std::vector<std::uint8_t> bytes = readBytes(dir.file("empty.q3d"));
    ASSERT_EQ(bytes.size(), 22u);  // the end record alone
    // minizip does not find an end record at offset 0 and refuses that file;
    // one byte in front of it makes an archive that it opens with no entries.
    bytes.insert(bytes.begin(), 0);
    writeBytes(dir.file("shifted.q3d"), bytes);

    // An archive without entries gives false from both calls, whether or not it could be opened.
    // The result of opening is ignored in the loop and checked afterwards for the shifted file
    // alone.
    for (const char* name : {"empty.q3d", "shifted.q3d"}) {
        QcUnzipper unzipper;
        (void)unzipper.OpenArchive(dir.file(name));
        EXPECT_FALSE(unzipper.GoToFirstEntry()) << name;
        EXPECT_FALSE(unzipper.ExtractAll(dir.file("out"))) << name;
    }
    QcUnzipper unzipper;
    EXPECT_TRUE(unzipper.OpenArchive(dir.file("shifted.q3d")));
}

TEST(ZipEdges, OpeningAgainFinishesTheEarlierArchive) {
    TempDir dir;
    makeFile(dir.file("a.dat"), "alpha", localSeconds(2020, 2, 3, 4, 5, 6));
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("first.zip")));
    ASSERT_TRUE(zipper.AddFileToZip("a.dat"));
    // Opening the second archive without closing the first must still write the first one's
    // directory. The base folder is the same for both, so "a.dat" is found again.
    ASSERT_TRUE(zipper.OpenArchive(dir.file("second.zip")));
    ASSERT_TRUE(zipper.AddFileToZip("a.dat"));
    {
        // The inner scope ends the new owner's life before the archives are listed. Without that,
        // second.zip would not have its directory yet.
        QcZipper moved = std::move(zipper);  // the destructor of the new owner completes it
    }
    EXPECT_EQ(listEntries(dir.file("first.zip")).size(), 1u);
    EXPECT_EQ(listEntries(dir.file("second.zip")).size(), 1u);

    // An existing file at the path is replaced.
    ASSERT_TRUE(zipper.OpenArchive(dir.file("first.zip")));
    ASSERT_TRUE(zipper.CloseArchive());
    EXPECT_TRUE(listEntries(dir.file("first.zip")).empty());
}

TEST(ZipEdges, RefusedInputsFailWithoutLeavingEntries) {
    TempDir dir;
    makeFile(dir.file("a.dat"), "alpha", localSeconds(2020, 2, 3, 4, 5, 6));
    ASSERT_TRUE(platform::createDirectory(dir.file("folder")));

    // A failed open leaves this zipper without an archive, so closing it afterwards has nothing to
    // do and succeeds.
    QcZipper closed;
    EXPECT_FALSE(closed.AddFileToZip(dir.file("a.dat")));
    EXPECT_FALSE(closed.OpenArchive(""));
    EXPECT_FALSE(closed.OpenArchive(dir.file("no/such/folder/x.zip")));
    EXPECT_TRUE(closed.CloseArchive());  // nothing to close

    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("x.zip")));
    // The refused inputs are a missing file by full path and by bare name, a folder, and the empty
    // path. A good file is added after them to show that a refusal does not spoil the open
    // archive.
    for (const std::string& path :
         {dir.file("missing.dat"), std::string("missing.dat"), dir.file("folder"), std::string("")}) {
        EXPECT_FALSE(zipper.AddFileToZip(path)) << path;
    }
    EXPECT_TRUE(zipper.AddFileToZip("a.dat"));
    ASSERT_TRUE(zipper.CloseArchive());
    EXPECT_EQ(listEntries(dir.file("x.zip")).size(), 1u);

    // Before any archive is open, each of these calls must return false and not fail in some
    // harsher way.
    QcUnzipper unzipper;
    EXPECT_FALSE(unzipper.ExtractAll(dir.file("out")));
    EXPECT_FALSE(unzipper.GoToFirstEntry());
    EXPECT_FALSE(unzipper.ExtractCurrentEntry(dir.file("out")));
    EntryInfo info;
    EXPECT_FALSE(unzipper.ReadEntryInfo(info));
    EXPECT_FALSE(unzipper.OpenArchive(""));
    EXPECT_FALSE(unzipper.OpenArchive(dir.file("missing.zip")));
    EXPECT_FALSE(unzipper.OpenArchive(dir.file("a.dat")));  // not a zip archive
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("x.zip")));
    EXPECT_FALSE(unzipper.ExtractAll(""));
    // The extractions refused above were given this folder, and none of them may have created it.
    EXPECT_FALSE(platform::pathExists(dir.file("out")));
}

TEST(ZipEdges, AReadErrorIsNotTakenForTheEndOfTheFile) {
    // A regular file whose first read fails: this process's own memory image.
    const std::string unreadable = "/proc/self/mem";
    if (!platform::isRegularFile(unreadable)) GTEST_SKIP() << "no " << unreadable;
    TempDir dir;
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("x.zip")));
    EXPECT_FALSE(zipper.AddFileToZip(unreadable));
}

TEST(ZipEdges, TimesBeforeTheDosEraArePinnedToItsStart) {
    TempDir dir;
    // The DOS year counts up from 1980, so 1975 cannot be stored. The whole time is replaced by
    // the first moment of 1980, not just the year.
    makeFile(dir.file("old.dat"), "old", localSeconds(1975, 5, 5, 5, 5, 5));
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("old.zip")));
    ASSERT_TRUE(zipper.AddFileToZip("old.dat"));
    ASSERT_TRUE(zipper.CloseArchive());
    const std::vector<EntryInfo> entries = listEntries(dir.file("old.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dosDateTime, dosDateTime(1980, 1, 1, 0, 0, 0));
}

// Entries made from memory are stored exactly as the same content added from
// files of mode 0644 written at the same times: the two archives are the same
// bytes.
TEST(ZipFromMemory, EntriesAreTheBytesOfTheSameFilesAdded) {
    TempDir dir;
    const std::vector<SourceFile> files = sourceFiles();
    QcZipper fromFiles, fromMemory;
    ASSERT_TRUE(fromFiles.OpenArchive(dir.file("files.zip")));
    ASSERT_TRUE(fromMemory.OpenArchive(dir.file("memory.zip")));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& f = files[i];
        makeFile(dir.file(f.name), f.data, f.mtime);
        // The umask may have given the file another mode. The mode is part of the header, so a
        // difference there would make the two archives unequal.
        ASSERT_EQ(::chmod(dir.file(f.name).c_str(), 0644), 0);
        ASSERT_TRUE(fromFiles.AddFileToZip(f.name));
        archive::LocalFileTime time;
        // The time is read back from the file, so both archives start from the same broken-down
        // local time.
        ASSERT_TRUE(archive::GetFileLocalTime(dir.file(f.name), time));
        const auto* bytes = reinterpret_cast<const unsigned char*>(f.data.data());
        // Half deflated ahead, half on the calling thread.
        if (i % 2 == 0) {
            EXPECT_TRUE(
                fromMemory.AddDeflatedToZip(f.name, archive::DeflateEntry(bytes, f.data.size()), time));
        } else {
            EXPECT_TRUE(fromMemory.AddBytesToZip(f.name, bytes, f.data.size(), time));
        }
    }
    ASSERT_TRUE(fromFiles.CloseArchive());
    ASSERT_TRUE(fromMemory.CloseArchive());
    EXPECT_EQ(readBytes(dir.file("memory.zip")), readBytes(dir.file("files.zip")));
}

// Content that deflating cannot shrink is stored as it is when the caller
// allows it (several 64 KiB stored blocks saved for a large one), and comes
// back whole through our reader, with its CRC checked; everything else is
// deflated as before.
TEST(ZipFromMemory, ContentDeflatingCannotShrinkIsStoredWhenAllowed) {
    TempDir dir;
    struct Case {
        std::string name, data;
        bool mayStore, stored;
    };
    // Storing needs both the caller's permission and content that does not shrink. text.dat has
    // permission but shrinks because of its long run, kept.dat is noise without permission, and
    // empty.dat is deflated even though storing is allowed.
    const std::vector<Case> cases = {
        {"noise.dat", noiseBytes(200000, 4), true, true},
        {"short.dat", noiseBytes(40, 5), true, true},
        {"text.dat", std::string(5000, 'q') + noiseBytes(100, 6), true, false},
        {"kept.dat", noiseBytes(3000, 7), false, false},
        {"empty.dat", std::string(), true, false},
    };
    const archive::LocalFileTime time = archive::CurrentLocalTime();
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("s.zip")));
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
        const archive::DeflatedEntry entry = archive::DeflateEntry(bytes, c.data.size(), c.mayStore);
        ASSERT_TRUE(entry.ok) << c.name;
        EXPECT_EQ(entry.stored, c.stored) << c.name;
        if (c.stored) {
            EXPECT_EQ(std::string(entry.data.begin(), entry.data.end()), c.data) << c.name;
            // The comparison deflates again without permission to store. A stored deflate block
            // holds at most 65535 bytes, so 200000 bytes of noise need at least four blocks, each
            // with its own header, and the result is longer than the plain content.
            EXPECT_LT(entry.data.size(), archive::DeflateEntry(bytes, c.data.size()).data.size()) << c.name;
        }
        ASSERT_TRUE(zipper.AddDeflatedToZip(c.name, entry, time)) << c.name;
    }
    ASSERT_TRUE(zipper.CloseArchive());

    const std::vector<EntryInfo> entries = listEntries(dir.file("s.zip"));
    ASSERT_EQ(entries.size(), cases.size());
    archive::QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("s.zip")));
    bool more = unzipper.GoToFirstEntry();
    // The unzipper moves forward together with the index, so each entry is read at its own
    // position and compared with the case added in that place.
    for (std::size_t i = 0; i < cases.size(); ++i, more = unzipper.GoToNextEntry()) {
        ASSERT_TRUE(more);
        EXPECT_EQ(entries[i].compressionMethod, cases[i].stored ? 0u : 8u) << cases[i].name;
        if (cases[i].stored) {
            EXPECT_EQ(entries[i].compressedSize, cases[i].data.size()) << cases[i].name;
        }
        std::vector<unsigned char> back;
        std::uint64_t at = 0;
        ASSERT_TRUE(unzipper.ReadCurrentEntry(1u << 20, back, at)) << cases[i].name;
        EXPECT_EQ(std::string(back.begin(), back.end()), cases[i].data) << cases[i].name;
    }
    unzipper.CloseArchive();

    // A stored entry with a byte changed fails its CRC check.
    const std::vector<unsigned char> read = readBytes(dir.file("s.zip"));
    std::string bytes(read.begin(), read.end());
    // The noise is stored and not deflated, so a piece of it can be found directly in the
    // archive's bytes. A run of 64 noise bytes is long enough not to turn up elsewhere by chance.
    const std::size_t noiseAt = bytes.find(cases[0].data.substr(1000, 64));
    ASSERT_NE(noiseAt, std::string::npos);
    // One flipped bit changes any CRC-32, so the check is certain to fail. The entry is the first
    // in the archive, which is why the walk below stops at GoToFirstEntry.
    bytes[noiseAt] = static_cast<char>(bytes[noiseAt] ^ 0x40);
    writeText(dir.file("t.zip"), bytes);
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("t.zip")));
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    std::vector<unsigned char> back;
    std::uint64_t at = 0;
    EXPECT_FALSE(unzipper.ReadCurrentEntry(1u << 20, back, at));
    EXPECT_TRUE(back.empty());
}

TEST(ZipFromMemory, RefusesWhatCannotBeAnEntry) {
    TempDir dir;
    const unsigned char data[] = {1, 2, 3};
    const archive::LocalFileTime time = archive::CurrentLocalTime();
    // The year must be the full number and not an offset from 1900, as C's struct tm keeps it.
    EXPECT_GE(time.year, 2000);
    QcZipper closed;
    EXPECT_FALSE(closed.AddBytesToZip("a.dat", data, sizeof data, time));

    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("x.zip")));
    EXPECT_FALSE(zipper.AddBytesToZip("", data, sizeof data, time));
    // An entry made from memory must have a bare name, so a folder in front of it is refused.
    EXPECT_FALSE(zipper.AddBytesToZip("sub/a.dat", data, sizeof data, time));
    // A default DeflatedEntry holds no result of deflating and must not become an entry.
    EXPECT_FALSE(zipper.AddDeflatedToZip("a.dat", archive::DeflatedEntry{}, time));
    // The valid entry comes after the refused ones, and the listing below shows that it is alone
    // in the archive.
    EXPECT_TRUE(zipper.AddBytesToZip("b.dat", data, sizeof data, time));
    ASSERT_TRUE(zipper.CloseArchive());
    const std::vector<EntryInfo> entries = listEntries(dir.file("x.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "b.dat");
    EXPECT_EQ(entries[0].externalAttributes >> 16, archive::kMemoryEntryMode);
}

// The zipper gathers what it writes in a buffer of 1 MiB and the unzipper
// reads through windows of 64 KiB: entries smaller than both, across their
// edges and larger than both come back whole, by extraction and by location.
TEST(ZipBuffering, EntriesAcrossTheBuffersComeBackWhole) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    // These 300 entries hold 944850 bytes of noise together, so the buffer of 1048576 bytes is
    // nearly full when the large entry arrives. The small entries after it check that buffering
    // starts again properly.
    for (int i = 0; i < 300; ++i) entries.emplace_back("s" + std::to_string(i) + ".dat", noiseBytes(3000 + i, i));
    entries.emplace_back("large.dat", noiseBytes(std::size_t{3} << 20, 99));  // stored: larger than the buffer
    entries.emplace_back("window.dat", noiseBytes(70000, 5));                 // larger than a window
    for (int i = 300; i < 400; ++i) entries.emplace_back("s" + std::to_string(i) + ".dat", std::string(i, 'q'));
    const archive::LocalFileTime time = archive::CurrentLocalTime();
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive(dir.file("b.zip")));
    for (const auto& [name, data] : entries)
        ASSERT_TRUE(zipper.AddBytesToZip(name, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         time));
    ASSERT_TRUE(zipper.CloseArchive());

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("b.zip")));
    ASSERT_TRUE(unzipper.ExtractAll(dir.file("out")));
    std::vector<archive::EntryLocation> located;
    // An empty callback asks for every entry, and the null pointer says that no list of skipped
    // names is wanted.
    ASSERT_TRUE(unzipper.LocateWanted({}, located, nullptr));
    ASSERT_EQ(located.size(), entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const auto& [name, data] = entries[e];
        EXPECT_EQ(readText(dir.file("out/" + name)), data) << name;
        std::vector<unsigned char> bytes;
        // Each entry is read through its location as well as from the extracted file, so both ways
        // of reading are checked against the same data.
        ASSERT_TRUE(archive::ReadLocatedEntry(dir.file("b.zip"), located[e], bytes)) << name;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data) << name;
    }
}

// Entries that wait in the buffer when the disk is full: the close reports
// the failure.
TEST(ZipBuffering, AWriteThatFailsLateFailsTheClose) {
    // /dev/full accepts being opened but fails each write as if the disk had no room. It does not
    // exist on every system.
    if (!std::ifstream("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const unsigned char data[] = {1, 2, 3, 4, 5};
    QcZipper zipper;
    ASSERT_TRUE(zipper.OpenArchive("/dev/full"));
    // Five bytes fit in the buffer, so nothing has been written yet and adding succeeds. Callers
    // therefore cannot rely on the result of adding alone and must check the close.
    EXPECT_TRUE(zipper.AddBytesToZip("a.dat", data, sizeof data, archive::CurrentLocalTime()));
    EXPECT_FALSE(zipper.CloseArchive());

    // A failure met while writing fails that entry and every later one.
    const std::string large = noiseBytes(std::size_t{2} << 20, 3);
    ASSERT_TRUE(zipper.OpenArchive("/dev/full"));
    EXPECT_FALSE(zipper.AddBytesToZip("large.dat", reinterpret_cast<const unsigned char*>(large.data()),
                                      large.size(), archive::CurrentLocalTime()));
    // This entry would fit in the buffer, yet it is refused because the archive has already
    // failed. The close reports the failure as well.
    EXPECT_FALSE(zipper.AddBytesToZip("a.dat", data, sizeof data, archive::CurrentLocalTime()));
    EXPECT_FALSE(zipper.CloseArchive());
}

}  // namespace
}  // namespace quillet::test
