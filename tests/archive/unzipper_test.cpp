// QcUnzipper on archives from elsewhere: hostile names, folder entries,
// damaged headers and entries larger than allowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "archive/zipper.h"
#include "archive_fixtures.h"
#include "zip_builder.h"

namespace quillet::test {
namespace {

using archive::EntryInfo;
using archive::QcUnzipper;

// The folder a test extracts into sits two levels below the temporary folder,
// so that names climbing out of it have somewhere to land.
struct ExtractionSite {
    // The folder comes first because the two paths after it are built from it during
    // initialisation.
    TempDir dir;
    std::string out = dir.file("deep/out");
    std::string archive = dir.file("deep/in.zip");

    // Only "deep" is made here, and making "deep/out" is left to the extraction. The member called
    // archive does not hide the namespace in this call, because a name before :: is looked up
    // among namespaces and types only.
    ExtractionSite() { EXPECT_TRUE(archive::MakeFolderPath(dir.file("deep"))); }
    void write(const ZipBuilder& builder) { writeBytes(archive, builder.bytes()); }
};

// Every regular file below |root|, as paths relative to it.
std::vector<std::string> filesBelow(const fs::path& root) {
    // Folders are left out of the result, so a check against this list says nothing about empty
    // folders. Walking the whole temporary folder is what lets a test notice a file written
    // outside the extraction folder.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).string());
    }
    // Directory iteration has no defined order, so the names are sorted to allow comparison with
    // fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

struct HostileName {
    const char* label;
    std::string name;
    // GoogleTest calls this to print the parameter. The label is readable even where the name is
    // empty or holds a NUL.
    friend void PrintTo(const HostileName& h, std::ostream* os) { *os << h.label; }
};

class TraversalTest : public ::testing::TestWithParam<HostileName> {};

// The refused entry sits between two good ones. Extraction in order must write ok.dat, fail at the
// refused name and never reach later.dat. From "deep/out" the name "../../x" would land directly
// in the temporary folder, where filesBelow would list it.
TEST_P(TraversalTest, EntriesThatWouldLeaveTheFolderAreRefused) {
    ExtractionSite site;
    std::string name = GetParam().name;
    // The temporary folder's path is known only at run time, so the parameter carries a marker
    // that is replaced here. The folder "abs" is not made beforehand, so creating it along with
    // the file would also be a violation.
    if (name == "ABSOLUTE") name = site.dir.file("abs/x");  // an absolute name aimed at a real place
    site.write(ZipBuilder().file("ok.dat", "fine").file(name, "payload").file("later.dat", "never"));

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAll(site.out));
    // What came before the refused entry stays; nothing else exists anywhere
    // in the temporary folder.
    EXPECT_EQ(filesBelow(site.dir.path()), (std::vector<std::string>{"deep/in.zip", "deep/out/ok.dat"}));

    // Asked directly, the entry is refused as well.
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    // The walk starts again at ok.dat, and one step forward reaches the refused entry.
    ASSERT_TRUE(unzipper.GoToNextEntry());
    EntryInfo info;
    ASSERT_TRUE(unzipper.ReadEntryInfo(info));
    // The name is reported exactly as stored, so reading an entry's information succeeds even
    // where extracting it is refused.
    EXPECT_EQ(info.name, name);
    EXPECT_FALSE(unzipper.ExtractCurrentEntry(site.out));
    // Without an argument the target is the archive's default folder, here "deep/in". It lies
    // inside the temporary folder, so the listing that follows covers it too.
    EXPECT_FALSE(unzipper.ExtractCurrentEntry());
    EXPECT_EQ(filesBelow(site.dir.path()), (std::vector<std::string>{"deep/in.zip", "deep/out/ok.dat"}));
}

// Unlike extraction in order, the parallel one goes on past the refused entry, so later.dat is
// expected on disk. The overall result must still be false.
TEST_P(TraversalTest, EntriesThatWouldLeaveTheFolderAreRefusedAlsoInParallel) {
    ExtractionSite site;
    std::string name = GetParam().name;
    if (name == "ABSOLUTE") name = site.dir.file("abs/x");
    site.write(ZipBuilder().file("ok.dat", "fine").file(name, "payload").file("later.dat", "also fine"));

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAllInParallel(site.out, 4));
    // The entries around the refused one may be written; nothing else is.
    EXPECT_EQ(filesBelow(site.dir.path()),
              (std::vector<std::string>{"deep/in.zip", "deep/out/later.dat", "deep/out/ok.dat"}));
}

// "a/.." would resolve to the extraction folder itself and is still refused. The last name needs
// its length of 10 given, because a string built from the literal alone would end at the NUL and
// become a harmless "x". The labels become part of the test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(HostileNames, TraversalTest,
                         ::testing::Values(HostileName{"UpTwice", "../../x"},
                                           HostileName{"Absolute", "ABSOLUTE"},
                                           HostileName{"UpThroughSubfolder", "a/../../x"},
                                           HostileName{"Empty", ""}, HostileName{"UpAtTheEnd", "a/.."},
                                           HostileName{"UpAlone", ".."},
                                           HostileName{"NulInside", std::string("x\0/../../y", 10)}),
                         [](const auto& info) { return std::string(info.param.label); });

// Two dots count only when they are a whole path component, so "a..b/x", "..x" and "x.." pass. A
// ".." component is refused even where the path would resolve to a place inside the folder, as in
// "sub/../x". A NUL is refused anywhere in the name, and the explicit length of 3 keeps it in the
// string.
TEST(EntryNames, SafeNamesStayBelowTheFolder) {
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"x.dat", true},  {"sub/x.dat", true}, {"./x", true},
        {"a..b/x", true}, {"..x", true},       {"x..", true},
        {"sub/", true},   {"../x", false},     {"sub/../x", false},
        {"/x", false},    {"", false},         {"a/../", false},
        {"..", false},    {"a/b/..", false},   {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(archive::IsSafeEntryName(c.name), c.safe) << c.name;
}

TEST(FolderEntries, FoldersAreMadeBelowTheGivenFolder) {
    ExtractionSite site;
    // Each folder entry carries only one of the two marks, so both ways of recognising a folder
    // are exercised separately. No entry exists for "unix/inner", which must be made from the path
    // of y.dat.
    ZipBuilder builder;
    builder
        .folder("dos/", 0x10u)            // the DOS directory bit only
        .folder("unix/", 0040755u << 16)  // a Unix directory mode only
        .file("dos/x.dat", "x")
        .file("unix/inner/y.dat", "y");
    site.write(builder);

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    ASSERT_TRUE(unzipper.ExtractAll(site.out));
    EXPECT_TRUE(platform::isDirectory(site.out + "/dos"));
    EXPECT_TRUE(platform::isDirectory(site.out + "/unix"));
    EXPECT_EQ(readText(site.out + "/dos/x.dat"), "x");
    EXPECT_EQ(readText(site.out + "/unix/inner/y.dat"), "y");
    // Nothing appears beside the archive, in its default folder.
    EXPECT_FALSE(platform::pathExists(unzipper.outputFolder()));

    // ExtractAll has already walked the archive, so the position is set back to the first entry.
    // The two folders come first, and the third entry shows that an ordinary file is not reported
    // as a folder.
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    EntryInfo info;
    ASSERT_TRUE(unzipper.ReadEntryInfo(info));
    EXPECT_TRUE(info.isDirectory);
    ASSERT_TRUE(unzipper.GoToNextEntry());
    ASSERT_TRUE(unzipper.ReadEntryInfo(info));
    EXPECT_TRUE(info.isDirectory);
    ASSERT_TRUE(unzipper.GoToNextEntry());
    ASSERT_TRUE(unzipper.ReadEntryInfo(info));
    EXPECT_FALSE(info.isDirectory);
}

// The first entry creates a file "a", and the second needs a folder of that name. The second must
// fail, and the file already written must keep its content.
TEST(FolderEntries, AFileInTheWayOfAFolderFails) {
    ExtractionSite site;
    site.write(ZipBuilder().file("a", "file").file("a/b.dat", "below a file"));
    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(readText(site.out + "/a"), "file");
}

TEST(EntryInfoFields, HeaderFieldsAreReportedAsStored) {
    ExtractionSite site;
    ZipEntrySpec e;
    e.name = "sub/x.dat";
    e.data = "hello";
    // The upper 16 bits hold the Unix mode of a regular file with 0600, and bit 0 of the lower
    // half is the DOS read-only flag. Both halves must come back unchanged.
    e.externalAttributes = (0100600u << 16) | 0x01u;
    e.versionMadeBy = 0x0014;  // DOS
    // A leap day is used as the date, with even seconds so that the DOS time holds it exactly.
    e.dosDateTime = dosDateTime(2004, 2, 29, 13, 14, 16);
    // The comment is longer than the 255 characters that ReadEntryInfo reports, so the check below
    // expects it cut.
    e.comment = std::string(300, 'c');
    site.write(ZipBuilder().add(e));

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    EntryInfo info;
    // A leftover value is placed in the result to show that it is overwritten and not kept or
    // appended to.
    info.name = "stale";
    ASSERT_TRUE(unzipper.ReadEntryInfo(info));
    EXPECT_EQ(info.name, "sub/x.dat");
    EXPECT_EQ(info.comment, std::string(255, 'c'));
    EXPECT_EQ(info.versionMadeBy, 0x0014u);
    EXPECT_EQ(info.versionNeeded, 20u);
    EXPECT_EQ(info.flags, 0u);
    // Method 0 means stored, which is why the compressed and uncompressed sizes below are both 5.
    EXPECT_EQ(info.compressionMethod, 0u);
    EXPECT_EQ(info.dosDateTime, dosDateTime(2004, 2, 29, 13, 14, 16));
    EXPECT_EQ(info.crc, crc32(0, reinterpret_cast<const Bytef*>("hello"), 5));
    EXPECT_EQ(info.compressedSize, 5u);
    EXPECT_EQ(info.uncompressedSize, 5u);
    EXPECT_EQ(info.internalAttributes, 0u);
    EXPECT_EQ(info.externalAttributes, (0100600u << 16) | 0x01u);
    EXPECT_FALSE(info.isDirectory);

    ASSERT_TRUE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(platform::lastWriteTime(site.out + "/sub/x.dat"), localSeconds(2004, 2, 29, 13, 14, 16));
}

// Entry n holds 100 + 311 * n bytes, so f47 has 14717 and f48 has 15028, just over the limit of
// 15000. Extraction in order stops at f48, and the parallel one tries the rest and finds only
// entries that fail. Both therefore leave the 48 files f0 to f47. A good entry added after f48
// would be written by the parallel run alone and break the comparison.
TEST(ParallelExtraction, WritesWhatExtractionInOrderWrites) {
    ExtractionSite site;
    ZipBuilder builder;
    for (int n = 0; n < 60; ++n) builder.file("f" + std::to_string(n) + ".dat", noiseBytes(100 + 311 * n, n));
    ZipEntrySpec bad;
    bad.name = "bad.dat";
    bad.data = "these bytes do not match";
    bad.crc = 0x12345678u;
    // The entry with the wrong CRC comes last, so extraction in order never reaches it. Only the
    // parallel run tests that it leaves no file.
    builder.add(bad);
    site.write(builder);

    QcUnzipper inOrder;
    ASSERT_TRUE(inOrder.OpenArchive(site.archive));
    inOrder.setEntrySizeLimit(15000);  // f48 and later hold more
    QcUnzipper parallel;
    ASSERT_TRUE(parallel.OpenArchive(site.archive));
    parallel.setEntrySizeLimit(15000);
    const std::string a = site.dir.file("a"), b = site.dir.file("b");
    EXPECT_FALSE(inOrder.ExtractAll(a));  // stops at f48
    EXPECT_FALSE(parallel.ExtractAllInParallel(b, 6));
    const std::vector<std::string> files = filesBelow(b);
    EXPECT_EQ(files, filesBelow(a));
    EXPECT_EQ(files.size(), 48u);
    for (const std::string& f : files) {
        EXPECT_EQ(readText(a + "/" + f), readText(b + "/" + f)) << f;
        // Comparing times as well as contents shows that the workers also set each file's stored
        // time.
        EXPECT_EQ(platform::lastWriteTime(a + "/" + f), platform::lastWriteTime(b + "/" + f)) << f;
    }
    EXPECT_FALSE(platform::pathExists(b + "/bad.dat"));
    EXPECT_FALSE(platform::pathExists(b + "/f59.dat"));  // over the limit
    EXPECT_TRUE(platform::pathExists(b + "/f0.dat"));
}

// With several workers the two x.dat entries could finish in either order. The result must still
// be that of extraction in order, where the last entry of a name wins.
TEST(ParallelExtraction, ALaterEntryOfTheSameNameReplacesTheEarlier) {
    ExtractionSite site;
    site.write(ZipBuilder().file("x.dat", "first").file("y.dat", "other").file("x.dat", "second"));
    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_TRUE(unzipper.ExtractAllInParallel(site.out, 4));
    EXPECT_EQ(readText(site.out + "/x.dat"), "second");
    EXPECT_EQ(readText(site.out + "/y.dat"), "other");
}

// The CRC covers the whole content, so a mismatch is certain only after the last byte has been
// read. The test requires that nothing remains under the entry's name by then, while the earlier
// good file stays.
TEST(DamagedArchives, AWrongChecksumFailsAndLeavesNoFile) {
    ExtractionSite site;
    ZipEntrySpec bad;
    bad.name = "bad.dat";
    bad.data = "these bytes do not match";
    bad.crc = 0x12345678u;
    site.write(ZipBuilder().file("good.dat", "good").add(bad));

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(readText(site.out + "/good.dat"), "good");
    EXPECT_FALSE(platform::pathExists(site.out + "/bad.dat"));
}

TEST(DamagedArchives, ADamagedDirectoryHeaderIsNotTheEndOfTheList) {
    ExtractionSite site;
    std::vector<std::uint8_t> bytes = ZipBuilder().file("one.dat", "1").file("two.dat", "2").bytes();
    // Spoil the signature of the second central-directory header.
    const std::uint8_t signature[] = {'P', 'K', 1, 2};
    // The second search begins 4 bytes after the first match, the length of the signature, so it
    // cannot find the same header again.
    auto first = std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(first, bytes.end());
    auto second = std::search(first + 4, bytes.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(second, bytes.end());
    // Changing the last signature byte from 2 to 9 leaves the end record and both entries' data as
    // they were. A reader that took the unreadable header for the end of the list would report
    // success with one file missing.
    second[3] = 9;
    writeBytes(site.archive, bytes);

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(readText(site.out + "/one.dat"), "1");
    EXPECT_FALSE(platform::pathExists(site.out + "/two.dat"));
}

// What a person is told of a file that cannot be opened as an archive, and
// that it is never opened.
TEST(DamagedArchives, AFileThatIsNoArchiveIsToldApart) {
    TempDir dir;
    const std::vector<std::uint8_t> whole = ZipBuilder().file("one.dat", "1").file("two.dat", "2").bytes();
    std::vector<std::uint8_t> badEnd = whole;
    // The end record's offset of the directory points past the file.
    const std::uint8_t endSignature[] = {'P', 'K', 5, 6};
    const auto end =
        std::search(badEnd.begin(), badEnd.end(), std::begin(endSignature), std::end(endSignature));
    ASSERT_NE(end, badEnd.end());
    // Bytes 16 to 19 of the end record hold the offset of the central directory, so all four are
    // overwritten.
    std::fill(end + 16, end + 20, std::uint8_t{0xFF});
    std::vector<std::uint8_t> las = {'L', 'A', 'S', 'F'};
    // The file is filled up to 400 bytes with zeros, so beyond the four letters there is nothing
    // of a LAS header in it.
    las.resize(400, 0);
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;  // none: no file
        std::string problem;
    };
    // An end record without a comment takes 22 bytes, so cutting 30 removes it together with the
    // tail of the directory. The first 40 bytes still begin with a local file header, and that
    // sets this case apart from plain text, which is called no zip archive at all.
    const Case cases[] = {
        {"missing", std::nullopt, "it cannot be read: No such file or directory"},
        {"empty", std::vector<std::uint8_t>{}, "the file is empty"},
        {"LAS", las, "it is a LAS file"},
        {"text", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}, "it is not a zip archive"},
        {"cut short", std::vector<std::uint8_t>(whole.begin(), whole.end() - 30),
         "the end of its zip directory is missing: the file is cut short or damaged"},
        {"cut to its first entry", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40),
         "the end of its zip directory is missing: the file is cut short or damaged"},
        {"directory out of place", badEnd, "its zip directory is damaged"},
        {"a folder", std::nullopt, "it is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".q3d");
        if (c.bytes) writeBytes(path, *c.bytes);
        // Two rows have no bytes. The expected problem text decides which of them becomes a folder
        // and which stays missing, so changing that text in the table also means changing it here.
        if (c.problem == "it is a folder") fs::create_directories(path);
        QcUnzipper unzipper;
        EXPECT_FALSE(unzipper.OpenArchive(path));
        // zipOpenProblem is given the path and not the unzipper, so it can be asked after a failed
        // open without any state from that attempt.
        EXPECT_EQ(archive::zipOpenProblem(path), c.problem);
    }
}

// An entry of 5000 bytes fails under a limit of 4096 and passes under one of 5000, so the limit
// itself is included in what is allowed.
TEST(DamagedArchives, AnEntryLargerThanTheLimitFailsAndLeavesNoFile) {
    ExtractionSite site;
    site.write(ZipBuilder().file("small.dat", std::string(100, 's')).file("large.dat", noiseBytes(5000, 3)));
    QcUnzipper unzipper;
    EXPECT_EQ(unzipper.entrySizeLimit(), archive::kUnlimitedEntrySize);
    // The limit is set before the archive is opened and still holds afterwards. The parallel
    // extraction test sets it after opening, so both orders must work.
    unzipper.setEntrySizeLimit(4096);
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    EXPECT_FALSE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(readText(site.out + "/small.dat"), std::string(100, 's'));
    EXPECT_FALSE(platform::pathExists(site.out + "/large.dat"));

    unzipper.setEntrySizeLimit(5000);  // exactly the entry's size is allowed
    // The second extraction starts again at the first entry of the archive that is still open, and
    // it writes over the small.dat of the first run.
    ASSERT_TRUE(unzipper.ExtractAll(site.out));
    EXPECT_EQ(readText(site.out + "/large.dat"), noiseBytes(5000, 3));
}

}  // namespace
}  // namespace quillet::test

namespace quillet::test {
namespace {

using archive::EntryInfo;
using archive::EntryLocation;
using archive::QcUnzipper;
using archive::QcZipper;
using archive::ReadLocatedEntry;

// Located entries read back as their files, and every damage of a deflated
// entry fails its reading: the CRC, the compressed bytes, a declared size
// that is not the inflated one.
struct LocatedDamage {
    const char* name;
    // The offsets are those of the local header. The central header has the same fields 2 bytes
    // later, at 16 and 24.
    std::uint32_t headerField;  // the field of both headers changed: 0 none, 14 CRC, 22 uncompressed size
    bool spoilData;             // a byte of the compressed data flipped
};

const LocatedDamage kLocatedDamages[] = {
    {"Intact", 0, false},
    {"WrongCrc", 14, false},
    {"DeclaredSizeIsNotTheInflatedOne", 22, false},
    {"SpoiledData", 0, true},
};

class LocatedEntries : public ::testing::TestWithParam<LocatedDamage> {};

// The field is read and written low byte first, as zip headers store numbers. The sum wraps at 32
// bits: bytes FF 00 00 00 plus 1 become 00 01 00 00, and FF FF FF FF plus 1 becomes zero, so
// adding 1 changes any value.
void addToField(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t delta) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(bytes[at + k]) << (8 * k);
    v += delta;
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST_P(LocatedEntries, ReadBackWholeOrFail) {
    const LocatedDamage& c = GetParam();
    TempDir dir;
    std::string text;
    // The lines repeat every 97, so the text deflates well, while b.dat is noise. Only a.dat is
    // damaged, and b.dat shows that a damaged neighbour does not disturb other entries.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + "\n";
    writeText(dir.file("a.dat"), text);
    writeText(dir.file("b.dat"), noiseBytes(5000, 9));
    {
        QcZipper zipper;
        ASSERT_TRUE(zipper.OpenArchive(dir.file("in.zip")));
        ASSERT_TRUE(zipper.AddFileToZip(dir.file("a.dat")));
        ASSERT_TRUE(zipper.AddFileToZip(dir.file("b.dat")));
        ASSERT_TRUE(zipper.CloseArchive());
    }
    std::vector<std::uint8_t> bytes = readBytes(dir.file("in.zip"));
    // a.dat comes first: its local header at 0, its central header the first.
    const std::uint8_t central[] = {'P', 'K', 1, 2};
    const auto first = std::search(bytes.begin(), bytes.end(), std::begin(central), std::end(central));
    ASSERT_NE(first, bytes.end());
    const auto centralAt = static_cast<std::size_t>(first - bytes.begin());
    // Both headers get the same change, so they still agree with each other. The damage can then
    // be found only by comparing them with the inflated data.
    if (c.headerField != 0) {
        addToField(bytes, c.headerField, 1);
        addToField(bytes, centralAt + c.headerField + 2, 1);
    }
    // The data of a.dat starts after the 30 fixed bytes of the local header, its name and its
    // extra field, whose lengths are stored at 26 and 28. The shift binds tighter than the bitwise
    // or, so the high byte is moved up before the two are joined.
    const std::size_t nameLength = bytes[26] | bytes[27] << 8, extraLength = bytes[28] | bytes[29] << 8;
    // With a name of 5 bytes and no extra field, the flipped byte would be at 30 + 5 + 0 + 40 =
    // 75. That is inside the compressed data and leaves both headers as they were.
    if (c.spoilData) bytes[30 + nameLength + extraLength + 40] ^= 0x5A;
    writeBytes(dir.file("in.zip"), bytes);

    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(dir.file("in.zip")));
    std::vector<EntryLocation> located;
    std::vector<std::string> skipped;
    // The callback returns the largest size it accepts for the entry. 1 MiB is far above the text,
    // which has 3000 lines of at most 8 bytes.
    const auto wanted = [](const EntryInfo&) -> std::optional<std::uint64_t> { return 1u << 20; };
    // Locating succeeds for damaged entries too, because these kinds of damage show only when the
    // data is inflated and checked.
    ASSERT_TRUE(unzipper.LocateWanted(wanted, located, &skipped));
    EXPECT_TRUE(unzipper.everyEntryTried());
    EXPECT_TRUE(skipped.empty());
    ASSERT_EQ(located.size(), 2u);
    EXPECT_EQ(located[0].info.name, "a.dat");
    EXPECT_EQ(located[0].info.compressionMethod, 8u);
    std::vector<unsigned char> out;
    const bool damaged = c.headerField != 0 || c.spoilData;
    EXPECT_EQ(ReadLocatedEntry(dir.file("in.zip"), located[0], out), !damaged);
    // A failed read must leave the output empty, so that a caller cannot mistake part of an entry
    // for the whole.
    EXPECT_EQ(std::string(out.begin(), out.end()), damaged ? std::string() : text);
    ASSERT_TRUE(ReadLocatedEntry(dir.file("in.zip"), located[1], out));
    EXPECT_EQ(std::string(out.begin(), out.end()), noiseBytes(5000, 9));
    // Read in pieces, the entries give the same bytes and the same verdict.
    for (std::size_t e = 0; e < 2; ++e) {
        archive::LocatedEntryReader reader(dir.file("in.zip"), located[e]);
        std::string pieces;
        // The piece size divides neither entry evenly. The 5000 bytes of b.dat take at least seven
        // reads, as six full pieces make 4662.
        unsigned char piece[777];
        // The loop ends when read returns 0, which is also how a failed entry ends. Only whole(),
        // asked after the loop, tells the two apart.
        for (std::size_t got; (got = reader.read(piece, sizeof piece)) > 0;)
            pieces.append(reinterpret_cast<const char*>(piece), got);
        const bool whole = e == 1 || !damaged;
        EXPECT_EQ(reader.whole(), whole) << e;
        // A damaged entry may hand out bytes before its fault is found, so its pieces are not
        // compared with anything.
        if (whole) {
            EXPECT_EQ(pieces, e == 0 ? text : noiseBytes(5000, 9));
        }
    }
    // Extraction to files refuses the same entries.
    EXPECT_EQ(unzipper.ExtractAll(dir.file("out")), !damaged);
    EXPECT_EQ(platform::pathExists(dir.file("out/a.dat")), !damaged);
}

// The prefix makes the suite "Cases/LocatedEntries", which keeps it apart from the plain suite
// called LocatedEntries below.
INSTANTIATE_TEST_SUITE_P(Cases, LocatedEntries, ::testing::ValuesIn(kLocatedDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The three entries cover the three outcomes: small.dat is located, large.dat exceeds its limit
// and counts as failed, and other.txt is not wanted and is only listed as skipped. A skipped entry
// is no failure, so the false result comes from large.dat.
TEST(LocatedEntries, AnEntryOverItsLimitOrBeyondTheFileIsNotLocated) {
    ExtractionSite site;
    ZipBuilder builder;
    builder.file("small.dat", "small").file("large.dat", noiseBytes(5000, 3)).file("other.txt", "x");
    std::vector<std::uint8_t> bytes = builder.bytes();
    writeBytes(site.archive, bytes);
    QcUnzipper unzipper;
    ASSERT_TRUE(unzipper.OpenArchive(site.archive));
    std::vector<EntryLocation> located;
    std::vector<std::string> skipped;
    const auto wanted = [](const EntryInfo& info) -> std::optional<std::uint64_t> {
        // Returning no value means that the entry is not wanted, whereas returning a limit asks
        // for it.
        if (info.name == "other.txt") return std::nullopt;
        return 4096;
    };
    EXPECT_FALSE(unzipper.LocateWanted(wanted, located, &skipped));
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].info.name, "small.dat");
    EXPECT_EQ(unzipper.failedEntries(), std::vector<std::string>{"large.dat"});
    EXPECT_EQ(skipped, std::vector<std::string>{"other.txt"});
    std::vector<unsigned char> out;
    ASSERT_TRUE(ReadLocatedEntry(site.archive, located[0], out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "small");
    // The same entry read from an archive cut short fails.
    bytes.resize(located[0].dataOffset + 2);
    writeBytes(site.archive, bytes);
    EXPECT_FALSE(ReadLocatedEntry(site.archive, located[0], out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quillet::test
