/*
 * Implements the shared helpers: scoped objects that set up a folder, the library's outlets or an
 * environment variable and undo it in their destructors, and functions that run commands, move
 * whole files between disk and memory and compare LAS with LAZ. The message and progress callbacks
 * take no context argument, so they record into two file-wide vectors shared by all Outlets
 * objects; two alive at once would clear each other's records. Temporary paths follow TMPDIR as it
 * stands at the call, so a ScopedEnv on it redirects later TempDir objects and
 * workingDirectories() alike.
 */
#include "support/test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "api/exports.h"
#include "api/library_state.h"
#include "io/las_reader.h"

namespace quillet::test {

namespace {

std::vector<std::string> g_messages;
std::vector<int> g_progress;

void recordMessage(const char* text) { g_messages.emplace_back(text != nullptr ? text : "(null)"); }

int recordProgress(int percent, int flag) {
    EXPECT_EQ(flag, 1);
    g_progress.push_back(percent);
    return 0;
}

fs::path systemTemp() {
    const char* t = std::getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? fs::path(t) : fs::path("/tmp");
}

}  // namespace

TempDir::TempDir() {
    // The random number separates test processes running side by side, the counter the folders
    // made within one process.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            systemTemp() / ("qztest-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // create_directory() gives false without an error when the folder already exists, so a
        // taken name leads to another attempt and not to a folder shared with someone whose files
        // the destructor would delete.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable, also what a test made read-only.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A folder gets its rights before increment() opens it, so the walk can descend into it.
        // An error here does not end the walk, as increment() sets ec anew before the loop tests
        // it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

Outlets::Outlets() {
    // The reset comes before the registrations because it empties the callback slots; after them
    // it would undo them.
    api::resetAll();
    g_messages.clear();
    g_progress.clear();
    core::setCapture(&capture_);
    QZ_SetMessageFunc(&recordMessage);
    QZ_SetProgressFunc(&recordProgress);
}

Outlets::~Outlets() {
    // The library holds a pointer to capture_, so it must let go of it before the member is
    // destroyed.
    core::setCapture(nullptr);
    api::resetAll();
}

const std::vector<std::string>& Outlets::messages() const { return g_messages; }
const std::vector<int>& Outlets::progress() const { return g_progress; }

std::string Outlets::allMessages() const {
    std::string all;
    for (const auto& m : g_messages) all += m;
    return all;
}

void Outlets::clear() {
    g_messages.clear();
    g_progress.clear();
    // Assigned in place: the pointer given to setCapture() stays valid and capturing goes on.
    capture_ = core::Capture{};
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // had_ tells an unset variable from one set to nothing, so that the destructor can restore
    // either. The value is copied at once because setenv() may invalidate what getenv() returned.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // The pipe is drained even when nobody wants the text, so that the command neither blocks
        // on a full pipe nor writes into a closed one.
        if (output != nullptr) output->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// Copied bytewise because header fields need not be aligned. A field that would run past the end
// reads as 0, and the bytes are taken in the machine's own order, which fits LAS on little-endian
// machines.
template <class T>
T fieldAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v{};
    if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
}  // namespace

void expectLazHeadOf(const std::vector<std::uint8_t>& las, const std::vector<std::uint8_t>& laz,
                     std::size_t evlrBytes) {
    ASSERT_GE(las.size(), 227u);
    ASSERT_GE(laz.size(), 227u);
    const auto headerSize = fieldAt<std::uint16_t>(las, 94);
    const auto offset = fieldAt<std::uint32_t>(las, 96);
    const bool v14 = las[25] >= 4;
    ASSERT_LE(offset, las.size());
    // 54 bytes of VLR header, then at least 40 of LASzip description: 34 fixed and 6 for one item.
    ASSERT_LE(static_cast<std::size_t>(offset) + 54 + 40, laz.size());
    EXPECT_EQ(laz[104], las[104] | 0x80);
    EXPECT_EQ(fieldAt<std::uint32_t>(laz, 100), fieldAt<std::uint32_t>(las, 100) + 1);
    for (std::size_t i = 0; i < headerSize; ++i) {
        // Bytes 96 to 99 hold the offset to the points, 100 to 103 the VLR count and 104 the point
        // format; in LAS 1.4, 235 to 242 hold the start of the EVLRs.
        if ((i >= 96 && i < 105) || (v14 && i >= 235 && i < 243)) continue;
        ASSERT_EQ(laz[i], las[i]) << "header byte " << i;
    }
    EXPECT_TRUE(std::equal(las.begin() + headerSize, las.begin() + offset, laz.begin() + headerSize))
        << "the VLRs";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(laz.data() + offset + 2)), "laszip encoded");
    EXPECT_EQ(fieldAt<std::uint16_t>(laz, offset + 18), 22204);
    // With an offset of 227 and a 40-byte description, the LAZ points start at 227 + 54 + 40 =
    // 321.
    EXPECT_EQ(fieldAt<std::uint32_t>(laz, 96), offset + 54 + fieldAt<std::uint16_t>(laz, offset + 20));
    if (evlrBytes > 0) {
        ASSERT_LE(evlrBytes, std::min(las.size(), laz.size()));
        EXPECT_TRUE(std::equal(las.end() - static_cast<std::ptrdiff_t>(evlrBytes), las.end(),
                               laz.end() - static_cast<std::ptrdiff_t>(evlrBytes)))
            << "the EVLRs";
        EXPECT_EQ(fieldAt<std::uint64_t>(laz, 235), laz.size() - evlrBytes);
    }
}

std::vector<std::uint8_t> readerRecords(const std::string& path, int& format) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    io::LASreader reader;
    EXPECT_TRUE(file && reader.open(file.get())) << path;
    if (!file) return {};
    format = reader.header.point_data_format & 0x7F;
    std::vector<std::uint8_t> records(static_cast<std::size_t>(reader.npoints) * reader.record_length());
    const int got = reader.read_raw_records(records.data(), reader.npoints);
    EXPECT_FALSE(reader.failed()) << path;
    // A negative result counts as no records, since it would otherwise turn into a huge size.
    records.resize(static_cast<std::size_t>(std::max(got, 0)) * reader.record_length());
    return records;
}

bool lazPerfRecords(const std::string& path, std::vector<std::uint8_t>& records) {
    records.clear();
    const std::string modules = std::string(QZ_SOURCE_DIR) + "/.tools/npm/node_modules";
    if (runCommand("command -v node >/dev/null") != 0 || !fs::exists(modules + "/laz-perf")) return false;
    const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/io/independent/laz_records.js";
    const std::string out = path + ".records";
    const int status = runCommand("NODE_PATH=" + shellQuote(modules) + " node " + shellQuote(script) + " " +
                                  shellQuote(path) + " " + shellQuote(out));
    EXPECT_EQ(status, 0) << path;
    if (status == 0) records = readBytes(out);
    std::error_code ignored;
    fs::remove(out, ignored);
    return true;
}

// The word it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new quoted
// part opens.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string sampleDir() {
    std::error_code ec;
    const fs::path dir = QZ_SAMPLE_DIR;
    if (fs::is_directory(dir, ec)) return fs::weakly_canonical(dir, ec).string();
    return {};
}

// Without the sample folder this is the bare name, relative to the current directory, so tests use
// QZ_REQUIRE_SAMPLES() first.
std::string samplePath(const std::string& name) { return (fs::path(sampleDir()) / name).string(); }

// A file that cannot be opened reads as empty, with no test failure.
std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> workingDirectories() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(systemTemp(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("QRX-", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

}  // namespace quillet::test
