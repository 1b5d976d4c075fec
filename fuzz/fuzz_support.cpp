/*
 * Sets up the surroundings of a fuzz run and turns a broken expectation into an abort.
 * Constructing Quiet forces the scratch folder into being, so TMPDIR is already redirected when a
 * target then calls the library. The file helpers work below that one folder, and what one run
 * leaves there stays visible to the next until clearScratch is called.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/exports.h"
#include "core/arrays.h"
#include "core/report.h"
#include "io/point_cloud.h"

namespace quillet::fuzz {

namespace fs = std::filesystem;

namespace {

// One capture for the whole process, so two Quiet objects must not overlap: the first destroyed
// detaches it for both.
core::Capture g_capture;

void removeScratch() {
    std::error_code ec;
    fs::remove_all(scratchDir(), ec);
}

}  // namespace

const std::string& scratchDir() {
    // Never destroyed: the exit handler still needs it.
    static const std::string* const dir = new std::string([] {
        std::string base = fs::temp_directory_path().string();
        if (base.empty() || base.back() != '/') base.push_back('/');
        std::string pattern = base + "qzfuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::string made(name.data());
        ::setenv("TMPDIR", made.c_str(), 1);
        // Runs at normal exit only; after an abort, as from require, the folder stays on disk.
        std::atexit(removeScratch);
        return made + "/";
    }());
    return *dir;
}

std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratchDir() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size > 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // Checked after the close, so that a failed flush of buffered bytes counts as well as a failed
    // open or write.
    require(static_cast<bool>(out), "input written to the scratch folder");
    return path;
}

std::vector<std::string> scratchEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the walk early, and the names found so far are returned.
    for (fs::recursive_directory_iterator it(scratchDir(), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(fs::relative(it->path(), scratchDir()).string());
    return names;
}

void clearScratch() {
    std::error_code ec;
    for (fs::directory_iterator it(scratchDir(), ec), end; !ec && it != end; it.increment(ec)) {
        // Extraction may leave folders without write or search rights.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(it->path(), ec);
    }
}

Quiet::Quiet() {
    (void)scratchDir();
    QZ_SetMessageFunc(nullptr);
    QZ_SetProgressFunc(nullptr);
    g_capture = core::Capture{};
    core::setCapture(&g_capture);
}

Quiet::~Quiet() {
    // Detached first, so that nothing is collected into the capture while it is reset.
    core::setCapture(nullptr);
    g_capture = core::Capture{};
}

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

int loadLasChecked(const std::string& path, long& points) {
    DoubleArray1Doffset x, y, z;
    double bounds[6];
    const int status = io::readLasPointCloud(x, y, z, bounds[0], bounds[1], bounds[2], bounds[3], bounds[4],
                                             bounds[5], path);
    // Set on failure too, to whatever size x has then.
    points = x.getSize();
    if (status == 0) {
        require(x.getSize() == y.getSize() && y.getSize() == z.getSize(), "equal array sizes");
        for (long i = 0; i < x.getSize(); ++i) (void)(x.getVal(i) + y.getVal(i) + z.getVal(i));
    }
    return status;
}

}  // namespace quillet::fuzz
