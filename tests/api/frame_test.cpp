// The frame exports: message table, file utilities, byte-size texts and the
// install directory.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/exports.h"
#include "api/messages.h"
#include "api/quillet.h"
#include "core/parallel.h"
#include "core/report.h"
#include "support/las_builder.h"
#include "support/test_support.h"

namespace quillet::test {
namespace {

struct MessageRow {
    int id;
    const wchar_t* text;
};

// Compares ids, order and wording exactly, so the spelling of each text is part of what is kept.
// Each text is also looked up by id, which ties QZ_GetMessage to the table.
TEST(MessageTable, HoldsEveryIdInOrderWithItsText) {
    const MessageRow expected[] = {
        {0, L"Success!"},
        {1, L"Unknown Error!"},
        {2, L"The file does not exist"},
        {3, L"The input file does not exist. Please verify the input file path"},
        {4, L"Failed to allocate memory"},
        {5, L"Incorrect input file type"},
        {6, L"Failed to creat the Q3D File"},
        {7, L"Failed to open the Q3D file."},
        {8, L"Failed to load header file of Q3D."},
        {9, L"Incorrect Version of Q3D."},
        {10, L"Errors in GetFileBase"},
        {11, L"Failed to get install directory"},
        {12, L"Failed to find QR-Orvisel.exe"},
        {13, L"Failed to run QR-Orvisel.exe"},
        {14, L"Inputed Points of Sampling is out of range(1000~9000000)"},
        {15, L"Resolution is out of range. Do you want to continue this process with default value of 1.0?)"},
        {16, L"Failed to open the LAS File"},
        {9999, L"Unknown Error"},
    };
    int length = 0;
    const api::MessageEntry* table = api::messageTable(&length);
    // The lengths must match before the loop, which uses the table's length to index the expected
    // rows.
    ASSERT_EQ(length, static_cast<int>(std::size(expected)));
    for (int n = 0; n < length; ++n) {
        EXPECT_EQ(table[n].id, expected[n].id);
        EXPECT_STREQ(table[n].text, expected[n].text);
        EXPECT_STREQ(QZ_GetMessage(expected[n].id), expected[n].text);
    }
}

TEST(MessageTable, UnknownIdsGiveEmptyTextAndATraceLine) {
    // These ids lie just outside the table: 17 follows the last consecutive id, -1 precedes the
    // first, and 9998 and 10000 surround 9999.
    for (int id : {17, -1, 9998, 10000}) {
        // A new Outlets for each id keeps the trace of the previous one out of the comparison.
        Outlets outlets;
        const wchar_t* text = QZ_GetMessage(id);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, L"");
        EXPECT_EQ(outlets.debug(), L"Undefined Message ID(ErrorID=" + std::to_wstring(id) + L")\r\n");
    }
}

// The result is ',' for the grouped form, otherwise the first letter of the unit, or '\0' when the
// size stays in bytes.
struct ByteSizeRow {
    int size;
    const char* separator;
    const char* text;
    char result;
};

TEST(FormatByteSize, GroupingAndUnitForms) {
    // Only a separator of exactly "," groups the digits; other text is appended after the unit,
    // and null acts like an empty string. Units step by 1024, so 1536 gives 1.50 kB and 1023 stays
    // in bytes, while 2147483647 is just under 2 GB and rounds up to 2.00.
    const ByteSizeRow rows[] = {
        {2000000, ",", "2,000,000 bytes", ','},
        {999, ",", "999 bytes", ','},
        {1000, ",", "1,000 bytes", ','},
        {0, ",", "0 bytes", ','},
        {2147483647, ",", "2,147,483,647 bytes", ','},
        {-1234567, ",", "-1,234,567 bytes", ','},
        {-123, ",", "-123 bytes", ','},
        {1536, "", "1.50 kB", 'k'},
        {512, "", "512.00 Bytes", '\0'},
        {1023, nullptr, "1023.00 Bytes", '\0'},
        {1048576, ";", "1.00 MB;", 'M'},
        {2147483647, "", "2.00 GB", 'G'},
        {1073741824, " | ", "1.00 GB | ", 'G'},
        {1536, ",,", "1.50 kB,,", 'k'},
    };
    for (const ByteSizeRow& row : rows) {
        // The old content must be replaced, not appended to.
        std::string out = "previous content";
        const char result = QZ_FormatByteSize(row.size, row.separator, &out);
        EXPECT_EQ(out, row.text) << row.size;
        EXPECT_EQ(result, row.result) << row.size;
    }
}

TEST(FileUtilities, ExistenceAndSize) {
    TempDir dir;
    const std::string file = dir.file("data.bin");
    writeBytes(file, std::vector<std::uint8_t>(12345, 7));

    // The result is 0 when the path exists and 1 when it does not, the reverse of a truth value.
    // Empty and null paths count as missing.
    EXPECT_EQ(QZ_FileExists(file.c_str()), 0);
    EXPECT_EQ(QZ_FileExists(dir.path().c_str()), 0);  // a directory exists too
    EXPECT_EQ(QZ_FileExists(dir.file("missing").c_str()), 1);
    EXPECT_EQ(QZ_FileExists(""), 1);
    EXPECT_EQ(QZ_FileExists(nullptr), 1);

    EXPECT_EQ(QZ_GetFileSize(file.c_str()), 12345);
    // A directory exists but has a size of 0, so a size of 0 does not tell it from an empty or a
    // missing file.
    EXPECT_EQ(QZ_GetFileSize(dir.path().c_str()), 0);
}

TEST(FileUtilities, SizeOfAMissingFileIsZeroAndCreatesNothing) {
    TempDir dir;
    const std::string missing = dir.file("missing.las");
    EXPECT_EQ(QZ_GetFileSize(missing.c_str()), 0);
    EXPECT_FALSE(fs::exists(missing));
}

TEST(InstallDir, IsTheFolderOfTheProgramWhenTheLibraryIsLinkedIn) {
    std::string dir = "previous";
    ASSERT_EQ(QZ_GetInstallDir(&dir), 0);
    // Calling back() on an empty string is undefined, so the test stops here first.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The expected path contains the name of the test program, so renaming the program means
    // changing it here as well.
    EXPECT_EQ(fs::path(dir) / "frame_test", fs::canonical("/proc/self/exe"));
}

// A global, because the callbacks are lambdas without captures and can reach no local variable.
int g_heard = 0;

TEST(Callbacks, EmptiedSlotsReachNoCallback) {
    g_heard = 0;
    QZ_SetMessageFunc([](const char*) { ++g_heard; });
    QZ_SetProgressFunc([](int, int) { return ++g_heard; });
    core::message("heard\r\n");
    core::progress(10);
    // One message and one progress report were heard. This proves that the callbacks were in
    // place, without which the unchanged count at the end would mean nothing.
    ASSERT_EQ(g_heard, 2);
    QZ_SetMessageFunc(nullptr);
    QZ_SetProgressFunc(nullptr);
    core::message("nobody listens\r\n");
    core::messagef("%s %d\r\n", "nobody", 1);
    core::progress(50);
    EXPECT_EQ(g_heard, 2);
}

TEST(Callbacks, AReplacedCallbackTakesEffectAtTheNextReport) {
    Outlets outlets;
    core::messagef("Number of Points : %d\r\n", 42);
    core::progress(20);
    EXPECT_EQ(outlets.messages(), std::vector<std::string>{"Number of Points : 42\r\n"});
    EXPECT_EQ(outlets.progress(), std::vector<int>{20});
    // Emptying the slot also cuts off the Outlets, whose list must stay at the one message it
    // already has.
    QZ_SetMessageFunc(nullptr);
    core::message("dropped");
    EXPECT_EQ(outlets.messages().size(), 1u);
}

TEST(TraceLastError, WritesTheFunctionNameAndTheSystemText) {
    Outlets outlets;
    // The error code is set after the Outlets is built, so nothing done while building it can
    // change the code before it is read.
    errno = ENOTEMPTY;
    api::TraceLastError(L"QZ_Decompress");
    EXPECT_EQ(outlets.debug(), L"QZ_Decompress():Directory not empty");
    outlets.clear();
    // With no error pending, not even the function name is written.
    errno = 0;
    api::TraceLastError(L"QZ_Decompress");
    EXPECT_EQ(outlets.debug(), L"");
}

// Guards g_lines inside the callback, which may run on a worker thread.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// The readers' lines reach the diagnostics slot from any thread, as they
// are; a run of the exports on a LAS file whose signature is damaged says so
// there, while calls of the C interface keep them to their own callbacks.
TEST(Callbacks, DiagnosticsReachTheirSlotFromAnyThread) {
    g_lines.clear();
    QZ_SetDiagnosticFunc([](const char* text) {
        const std::lock_guard<std::mutex> lock(g_linesLock);
        g_lines.emplace_back(text);
    });
    core::Capture capture;
    core::setCapture(&capture);
    core::err("ERROR: on the calling thread\n");
    // Waiting for the worker fixes the order of the lines, and it has finished writing before this
    // thread reads the list.
    core::runAsync([] { core::err("WARNING: on a worker\n"); }).get();
    TempDir dir;
    LasBuilder las;
    las.add(1, 2, 3).signature("LASX").write(dir.file("bad.las"));
    EXPECT_EQ(QZ_Compress(dir.file("bad.las"), dir.file("bad.q3d"), 1.0, "", "", 0, 1), QZ_ERR_OPEN_LAS);
    // The count is taken between the two interfaces. It must be 3 here and still 3 at the end, so
    // the C interface call added no line to the slot.
    const std::size_t fromExports = g_lines.size();
    quillet_options o;
    quillet_options_init(&o);
    EXPECT_EQ(quillet_compress_file(dir.file("bad.las").c_str(), dir.file("bad.q3d").c_str(), &o),
              QUILLET_ERR_OPEN_LAS);
    QZ_SetDiagnosticFunc(nullptr);
    core::err("ERROR: nobody listens\n");
    // The capture is a local object, so its pointer is withdrawn before the first ASSERT that
    // could leave the test.
    core::setCapture(nullptr);
    ASSERT_EQ(fromExports, 3u);
    EXPECT_EQ(g_lines[0], "ERROR: on the calling thread\n");
    EXPECT_EQ(g_lines[1], "WARNING: on a worker\n");
    EXPECT_EQ(g_lines[2], "ERROR: wrong file signature 'LASX'\n");
    EXPECT_EQ(g_lines.size(), 3u);
    // The outlets had every line.
    EXPECT_NE(capture.err.find("nobody listens"), std::string::npos);
}

}  // namespace
}  // namespace quillet::test
