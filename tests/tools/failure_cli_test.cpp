// The built quillet program under faults: signals while it works, a full
// temporary directory, outputs it cannot write, links and races for one
// output, damaged and truncated inputs, and what it reports about each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "support/las_builder.h"
#include "support/test_support.h"
#include "tool_fixtures.h"

namespace quillet::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The built program in a child process of its own process group, standard
// output and error into files; setUp runs in the child before the program.
class Child {
public:
    // Starts the program with its output going to child.out and child.err in dir. Those names are
    // fixed, so two children alive at once need separate folders. words is filled before the fork,
    // and the argv built in the child points into the child's own copy of it.
    Child(const std::vector<std::string>& args, const TempDir& dir, const std::function<void()>& setUp = {})
        : out_(dir.file("child.out")), err_(dir.file("child.err")) {
        std::vector<std::string> words = {QZ_BINARY_DIR "/bin/quillet"};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        // Both sides call setpgid, because either may run first after the fork. Whichever does,
        // the group exists before the parent sends it a signal or the child starts the program.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            // Comes after the files are open and just before the program starts. A resource limit
            // or an ignored signal set here survives execv and so applies to the program, while
            // the test process is unaffected.
            if (setUp) setUp();
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            // execv needs the closing null pointer. It returns only on failure; _exit(127) then
            // ends the child without running the test program's exit handlers.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Child() {
        // Covers a test that leaves early, for instance on a failed ASSERT. The whole group is
        // killed, so child processes of the program go too, and wait() then reaps the program.
        if (pid_ > 0 && code_ == kRunning) {
            ::kill(-pid_, SIGKILL);
            (void)wait();
        }
    }

    pid_t pid() const { return pid_; }
    // The exit status, or 1000 + the signal that ended the program.
    int wait() {
        // A process can be reaped once only, so later calls answer from the stored code.
        if (code_ != kRunning) return code_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The offset separates two endings: a program that catches SIGINT and exits with 130 gives
        // 130, one that SIGINT kills gives 1002.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return code_;
    }
    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

private:
    // Outside both ranges that wait() stores, 0 to 255 and 1000 upwards.
    static constexpr int kRunning = -1;
    std::string out_, err_;
    pid_t pid_ = -1;
    int code_ = kRunning;
};

class ToolFaults : public ::testing::Test {
protected:
    TempDir dir;
    TempDir tmp;
    // Declared last: dir and tmp are created before TMPDIR changes, and TMPDIR is restored before
    // they are removed. Programs started by a test inherit the value.
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

    std::string synth(const std::string& name, int points) {
        const std::string path = dir.file(name);
        const ToolRun r = runQuillet({"synth", path, "-n", std::to_string(points), "-q"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path;
    }

    std::string compressed(const std::string& name, int points, const char* resolution = "0.05",
                           const char* keep = nullptr) {
        const std::string las = synth(name + ".las", points);
        std::vector<std::string> args = {"compress", las, "-o", dir.file(name), "-r", resolution, "-q"};
        if (keep != nullptr) args.insert(args.end(), {"--keep", keep});
        const ToolRun r = runQuillet(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return dir.file(name);
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) names.push_back(e.path().string());
        return names;
    }

    std::vector<std::string> partFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (contains(e.path().filename().string(), ".part")) names.push_back(e.path().string());
        return names;
    }

    // True once a working directory has appeared in the temporary directory.
    bool waitForWorkingDirectory(Child& child) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : fs::directory_iterator(tmp.path()))
                if (e.path().filename().string().rfind("QRX-", 0) == 0) return true;
            int status = 0;
            // Any answer but 0 means that the program is no longer running, so waiting out the 20
            // seconds would be pointless.
            if (::waitpid(child.pid(), &status, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
};

struct StopCase {
    const char* name;
    int signal;
    const char* signalName;
    bool decompress;
    bool jobs;  // two files in child processes
};

const StopCase kStopCases[] = {
    {"CompressSIGINT", SIGINT, "SIGINT", false, false},
    {"DecompressSIGTERM", SIGTERM, "SIGTERM", true, false},
    {"DecompressInChildrenSIGHUP", SIGHUP, "SIGHUP", true, true},
};

class StopSignals : public ToolFaults, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignals, CleanUpKeepEarlierOutputsAndExitWith128PlusTheSignal) {
    const StopCase& c = GetParam();
    std::vector<std::string> inputs, outputs;
    const int files = c.jobs ? 2 : 1;
    for (int n = 0; n < files; ++n) {
        const std::string base = "f" + std::to_string(n);
        if (n == 0) {
            inputs.push_back(c.decompress ? compressed(base + ".q3d", 120000) : synth(base + ".las", 120000));
        } else {
            inputs.push_back(dir.file(base + fs::path(inputs[0]).extension().string()));
            fs::copy_file(inputs[0], inputs.back());
        }
        outputs.push_back(dir.file("out/" + base + (c.decompress ? ".las" : ".q3d")));
    }
    fs::create_directory(dir.file("out"));
    for (const std::string& o : outputs) writeText(o, "earlier output");
    std::vector<std::string> args = {c.decompress ? "decompress" : "compress", "-f", "--json", "-r", "0.05"};
    if (c.decompress) args.resize(3);
    // With two inputs -o names the folder, and the outputs expected there are f0.las and f1.las;
    // with one input it names the file itself.
    if (c.jobs) args.insert(args.end(), {"-j", "2", "-o", dir.file("out")});
    if (!c.jobs) args.insert(args.end(), {"-o", outputs[0]});
    args.insert(args.end(), inputs.begin(), inputs.end());

    Child child(args, dir);
    // A working directory shows that the run is under way. Below, the stop and the continue go to
    // the group (negative pid), but the signal goes to the leading process alone, so with -j 2
    // that process has to bring its children down.
    ASSERT_TRUE(waitForWorkingDirectory(child)) << child.err();
    // Held still while the signal is sent, so that it lands in the middle of
    // the work however fast the machine is.
    ::kill(-child.pid(), SIGSTOP);
    ::kill(child.pid(), c.signal);
    ::kill(-child.pid(), SIGCONT);
    const auto sent = std::chrono::steady_clock::now();
    // SIGINT gives 130, for example. Death by the signal itself would show as 1002 and fail.
    EXPECT_EQ(child.wait(), 128 + c.signal) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));

    const std::string err = child.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(contains(err, std::string("stopped by ") + c.signalName)) << err;
    auto objects = parseJsonLines(child.out());
    ASSERT_EQ(objects.size(), inputs.size()) << child.out();
    for (std::size_t n = 0; n < objects.size(); ++n) {
        EXPECT_EQ(objects[n]["input"], inputs[n]);
        EXPECT_EQ(objects[n]["ok"], "false");
        EXPECT_EQ(objects[n]["error"], std::string("stopped by ") + c.signalName);
    }
    for (const std::string& o : outputs) EXPECT_EQ(readText(o), "earlier output") << o;
    // front() is evaluated only if the check fails, when the list is not empty.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(partFiles().empty()) << partFiles().front();
    // No process of the run is left.
    EXPECT_EQ(::kill(-child.pid(), 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignals, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A verification stopped while it decodes the archive in its working folder:
// the folder goes, and the status is 128 + the signal.
TEST_F(ToolFaults, AStoppedVerifyLeavesNoWorkingFolder) {
    const std::string archive = compressed("a.q3d", 120000);
    Child child({"verify", dir.file("a.q3d.las"), archive}, dir);
    ASSERT_TRUE(waitForWorkingDirectory(child)) << child.err();
    ::kill(-child.pid(), SIGSTOP);  // held, so that the signal lands in the decoding
    ::kill(child.pid(), SIGINT);
    ::kill(-child.pid(), SIGCONT);
    EXPECT_EQ(child.wait(), 128 + SIGINT) << child.err();
    EXPECT_TRUE(contains(child.err(), "stopped by SIGINT")) << child.err();
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A synthetic tile stopped while its records are written: the partial file
// goes, the earlier file stays, and the status is 128 + the signal.
TEST_F(ToolFaults, AStoppedSynthLeavesNoPartialFile) {
    const std::string output = dir.file("tile.las");
    writeText(output, "earlier output");
    Child child({"synth", output, "-n", "100000000", "-f", "-q"}, dir);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (partFiles().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_FALSE(partFiles().empty());
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(), 128 + SIGTERM) << child.err();
    EXPECT_TRUE(contains(child.err(), "stopped by SIGTERM")) << child.err();
    EXPECT_EQ(readText(output), "earlier output");
    EXPECT_TRUE(partFiles().empty()) << partFiles().front();
}

// A file-size limit stands for a temporary directory that is nearly full:
// the grid descriptor fits, the largest block file does not.
std::function<void()> smallDisk(rlim_t bytes) {
    return [bytes] {
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);  // writes fail with EFBIG instead
    };
}

// A file-size limit met with SIGXFSZ at its default (which ends a process):
// the program takes it as a failed write, so the run fails, says why, and
// leaves neither working files nor a partial output, the earlier one intact.
TEST_F(ToolFaults, AFileSizeLimitFailsTheRunInsteadOfEndingIt) {
    const std::string las = synth("a.las", 200000);
    const auto limited = [] {
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_DFL);
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"compress", {"compress", las, "-o", dir.file("out.q3d"), "-f", "-r", "1.0", "-q"}},
        {"synth", {"synth", dir.file("out.las"), "-n", "200000", "-f", "-q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = c.args[std::string(c.name) == "synth" ? 1 : 3];
        writeText(output, "earlier output");
        Child child(c.args, dir, limited);
        EXPECT_EQ(child.wait(), 1) << child.err();
        EXPECT_TRUE(contains(child.err(), std::string("quillet: ") + c.name + ": ")) << child.err();
        EXPECT_EQ(readText(output), "earlier output");
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        EXPECT_TRUE(partFiles().empty()) << partFiles().front();
    }
}

TEST_F(ToolFaults, AFullTemporaryDirectoryFailsTheRunAndLeavesNothing) {
    const std::string archive = compressed("a.q3d", 200000, "1.0");
    const std::string las = dir.file("a.q3d.las");
    std::size_t descriptor = 0, largestBlock = 0;
    for (const auto& [name, bytes] : readZip(archive)) {
        const bool isDescriptor = name.size() > 3 && name.compare(name.size() - 3, 3, ".gd") == 0;
        std::size_t& size = isDescriptor ? descriptor : largestBlock;
        size = std::max(size, bytes.size());
    }
    ASSERT_LT(2 * descriptor, largestBlock);
    const rlim_t limit = (descriptor + largestBlock) / 2;
    writeText(dir.file("earlier.q3d"), "earlier output");
    {
        // The output is a device, written in place, and a decompression reads
        // the grid descriptor from the archive into memory: nothing it writes
        // meets the limit, which a fine grid's descriptor (larger than the
        // messages) would, so the run succeeds and leaves nothing.
        const std::string fine = compressed("b.q3d", 200000, "0.05");
        std::size_t fineDescriptor = 0;
        for (const auto& [name, bytes] : readZip(fine))
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gd") == 0)
                fineDescriptor = bytes.size();
        ASSERT_GT(fineDescriptor, 4000u);
        Child child({"decompress", fine, "-o", "/dev/null", "-t", "ascii", "-f"}, dir,
                    smallDisk(fineDescriptor / 2));
        EXPECT_EQ(child.wait(), 0) << child.err();
        EXPECT_FALSE(contains(child.err(), "Failed to load header file")) << child.err();
        EXPECT_TRUE(leftovers().empty());
    }
    {
        // The same for the point attributes an archive keeps: they are read
        // from the archive, so a limit below their largest entry lets a LAS
        // output with them through.
        const std::string kept = compressed("k.q3d", 200000, "1.0", "class,intensity");
        std::size_t largestAttribute = 0;
        for (const auto& [name, bytes] : readZip(kept))
            if (contains(name, ".x.") && !contains(name, ".x.crs"))
                largestAttribute = std::max(largestAttribute, bytes.size());
        ASSERT_GT(largestAttribute, 10000u);
        Child child({"decompress", kept, "-o", "/dev/null", "-t", "las", "-f"}, dir,
                    smallDisk(largestAttribute / 2));
        EXPECT_EQ(child.wait(), 0) << child.err();
        EXPECT_FALSE(contains(child.err(), "damaged")) << child.err();
        EXPECT_TRUE(leftovers().empty());
    }
    {
        Child child({"compress", las, "-o", dir.file("earlier.q3d"), "-f", "-r", "1.0"}, dir,
                    smallDisk(limit));
        EXPECT_EQ(child.wait(), 1) << child.err();
        EXPECT_TRUE(contains(child.err(), ": File too large")) << child.err();
        EXPECT_EQ(readText(dir.file("earlier.q3d")), "earlier output");
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_TRUE(partFiles().empty());
}

// A finished archive must reach its disk before it replaces anything (its
// input may be deleted once the run has succeeded): when the system cannot
// confirm that (every fsync fails, as after a write the device could not
// take), the run fails and says why, and the earlier output stays.
TEST_F(ToolFaults, AnArchiveTheSystemCannotConfirmOnDiskFailsTheRun) {
    const std::string las = synth("a.las", 20000);
    writeText(dir.file("earlier.q3d"), "earlier output");
    Child child({"compress", las, "-o", dir.file("earlier.q3d"), "-f", "-r", "1.0"}, dir, [] {
        ::setenv("LD_PRELOAD", QZ_FSYNC_FAILS, 1);
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    });
    EXPECT_EQ(child.wait(), 1) << child.err();
    EXPECT_TRUE(contains(child.err(), "Input/output error")) << child.err();
    EXPECT_EQ(readText(dir.file("earlier.q3d")), "earlier output");
    EXPECT_TRUE(partFiles().empty());
    // Where the system can, the same run succeeds.
    Child again({"compress", las, "-o", dir.file("earlier.q3d"), "-f", "-r", "1.0", "-q"}, dir);
    EXPECT_EQ(again.wait(), 0) << again.err();
    EXPECT_NE(readText(dir.file("earlier.q3d")), "earlier output");
}

// A disk that fills while a decompression writes its output, for each output
// type written as a stream: the run fails and says so, the earlier output
// stays as it was and no part of the new one is left; the same for the LAS
// and LAZ outputs of an archive that keeps point attributes (whose entries
// are extracted before the output is begun: the limit lets them through).
TEST_F(ToolFaults, AnOutputThatFillsTheDiskFailsAndKeepsTheEarlierOne) {
    const std::string plain = compressed("a.q3d", 200000, "0.5");
    const std::string kept = compressed("k.q3d", 200000, "0.5", "class");
    std::size_t largestEntry = 0;
    for (const auto& [name, bytes] : readZip(kept))
        if (contains(name, ".x.")) largestEntry = std::max(largestEntry, bytes.size());
    const struct {
        const std::string& archive;
        const char* type;
    } cases[] = {{plain, "las"}, {plain, "laz"}, {plain, "ascii"}, {kept, "las"}, {kept, "laz"}};
    for (const auto& [archive, type] : cases) {
        SCOPED_TRACE(archive + " to " + type);
        const std::string output = dir.file(std::string("out.") + type);
        {
            Child whole({"decompress", archive, "-o", output, "-t", type, "-f", "-q"}, dir);
            ASSERT_EQ(whole.wait(), 0) << whole.err();
        }
        const auto size = static_cast<rlim_t>(fs::file_size(output));
        const rlim_t limit = std::max<rlim_t>(size / 2, largestEntry + 4096);
        ASSERT_LT(limit, size);
        writeText(output, "earlier output");
        const auto listing = [this] {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
            return names;
        };
        const std::set<std::string> before = listing();
        Child child({"decompress", archive, "-o", output, "-t", type, "-f"}, dir, smallDisk(limit));
        EXPECT_EQ(child.wait(), 1) << child.err();
        EXPECT_TRUE(contains(child.err(), "Failed to write")) << child.err();
        EXPECT_EQ(readText(output), "earlier output");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(listing(), before);
    }
}

// Standard output and error on a file system that takes nothing more (a
// file-size limit of 0): the run fails with status 1, never with an abort
// from a message that could not be written, and a summary that could not be
// written is no success.
TEST_F(ToolFaults, AReportThatCannotBeWrittenFailsTheRunWithoutAnAbort) {
    const std::string archive = compressed("a.q3d", 2000, "1.0");
    const std::string quillet = QZ_BINARY_DIR "/bin/quillet";
    const struct {
        const char* name;
        std::string args;
    } cases[] = {
        {"decompress, output too",
         "decompress " + shellQuote(archive) + " -o " + shellQuote(dir.file("big.las")) + " -f"},
        {"info", "info " + shellQuote(archive)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Quoted twice: once for the inner bash and once more for the shell that runCommand
        // starts. trap '' ignores SIGXFSZ so that writes fail with an error, and exec puts the
        // program in place of bash, so its ending is what comes back. The two redirected files can
        // be created under the limit but hold nothing.
        const std::string command =
            "bash -c " +
            shellQuote("trap '' XFSZ; ulimit -f 0; exec " + shellQuote(quillet) + " " + c.args + " >" +
                       shellQuote(dir.file("out.txt")) + " 2>" + shellQuote(dir.file("err.txt")));
        const int status = runCommand(command);  // 128 + N: ended by signal N
        EXPECT_EQ(status, 1) << readText(dir.file("err.txt"));
    }
    EXPECT_TRUE(partFiles().empty());
}

// Standard error alone on a full disk (here /dev/full), the rest writable:
// a note or an error that cannot be shown neither aborts the run nor ends it
// early. A failed output still fails with status 1 and its JSON line, the
// library's messages replayed after it included; a batch whose notes cannot
// be shown still does every file and succeeds.
TEST_F(ToolFaults, AStandardErrorThatCannotBeWrittenEndsNoRunEarly) {
    const std::string archive = compressed("a.q3d", 20000, "1.0");
    const std::string first = synth("b.las", 20000);
    const std::string second = synth("c.las", 20000);
    const auto fullStderr = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDERR_FILENO);
    };
    {
        Child child({"decompress", archive, "-o", "/dev/full", "-t", "ascii", "-f", "--json"}, dir,
                    fullStderr);
        EXPECT_EQ(child.wait(), 1);
        const auto objects = parseJsonLines(child.out());
        ASSERT_EQ(objects.size(), 1u) << child.out();
        EXPECT_EQ(objects[0].at("ok"), "false");
        EXPECT_TRUE(contains(objects[0].at("error"), "Failed to write /dev/full")) << child.out();
    }
    {
        Child child({"compress", first, second, "-o", dir.file("out"), "-r", "1.0"}, dir, fullStderr);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_TRUE(contains(child.out(), "c.las -> ")) << child.out();
        EXPECT_EQ(runQuillet({"info", dir.file("out/b.q3d")}).exitCode, 0);
        EXPECT_EQ(runQuillet({"info", dir.file("out/c.q3d")}).exitCode, 0);
    }
    EXPECT_TRUE(leftovers().empty());
}

// An output that cannot fit its file system (of 1 MiB, mounted for the test;
// skipped where it cannot be) is refused before it is begun, and the tool
// says why, in its error line and its JSON line, not only that it failed.
TEST_F(ToolFaults, AnOutputThatCannotFitItsFileSystemSaysSo) {
    const fs::path small = dir.file("small");
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    const std::string archive = compressed("a.q3d", 200000, "1.0");
    const std::string output = (small / "out.las").string();
    writeText(output, "earlier output");
    Child child({"decompress", archive, "-o", output, "-f", "--json"}, dir);
    const int status = child.wait();
    const std::string err = child.err();
    const std::string out = child.out();
    const bool earlierKept = readText(output) == "earlier output";
    (void)::umount(small.c_str());
    EXPECT_EQ(status, 1) << err;
    EXPECT_TRUE(contains(err, "The output needs ")) << err;
    EXPECT_TRUE(contains(err, " bytes free: " + output)) << err;
    const auto objects = parseJsonLines(out);
    ASSERT_EQ(objects.size(), 1u) << out;
    EXPECT_TRUE(contains(objects[0].at("error"), "The output needs ")) << out;
    EXPECT_TRUE(earlierKept);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ToolFaults, AnArchiveThatCannotBeWrittenIsKeptAndNamedOrRemoved) {
    const std::string las = synth("s.las", 2000);
    // A path below a regular file cannot be created by any user, so the write fails with the same
    // error even when the tests run as root.
    writeText(dir.file("file"), "a file, not a folder");
    const ToolRun kept = runQuillet({"compress", las, "-o", dir.file("file/s.q3d")});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_TRUE(contains(kept.err, "Failed to write " + dir.file("file/s.q3d") + ": Not a directory"))
        << kept.err;
    std::smatch m;
    // m points into kept.err, which therefore has to outlive it. The pattern takes a path without
    // spaces.
    ASSERT_TRUE(std::regex_search(kept.err, m, std::regex("The finished archive was kept as (\\S+\\.q3d)")))
        << kept.err;
    EXPECT_EQ(runQuillet({"info", m[1].str()}).exitCode, 0);
    // Removes the kept archive with its folder; otherwise the check at the end would count it
    // against the second run.
    fs::remove_all(fs::path(m[1].str()).parent_path());

    const ToolRun removed = runQuillet({"compress", las, "-o", dir.file("file/s.q3d"), "--no-keep"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_FALSE(contains(removed.err, "kept")) << removed.err;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ToolFaults, AnOutputThatIsALinkIsReplacedNotFollowed) {
    const std::string las = synth("s.las", 2000);
    ASSERT_EQ(runQuillet({"compress", las, "-q"}).exitCode, 0);
    writeText(dir.file("target"), "not to be touched");
    fs::create_symlink(dir.file("target"), dir.file("s.las.out"));
    EXPECT_EQ(runQuillet({"decompress", dir.file("s.q3d"), "-o", dir.file("s.las.out"), "-q"}).exitCode,
              1);  // exists: refused without -f
    const ToolRun r = runQuillet({"decompress", dir.file("s.q3d"), "-o", dir.file("s.las.out"), "-f", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(dir.file("s.las.out")));
    EXPECT_GT(fs::file_size(dir.file("s.las.out")), 227u);
    EXPECT_EQ(readText(dir.file("target")), "not to be touched");
}

// Archives that cannot be decompressed whole, made by hand.
struct BadArchive {
    const char* name;
    ZipEntries (*entries)();
};

const BadArchive kBadArchives[] = {
    {"TwoDescriptors",
     [] {
         return ZipEntries{{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))},
                           {"20010043.gd", tool::serializeDescriptor(oneTileGrid("20010043"))},
                           {"20010042_1_1_1.dat", blockBytes({0b101, -10, 1, -130})}};
     }},
    {"BlockRunsPastTheLastCell",
     [] {
         return ZipEntries{{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))},
                           {"20010042_1_1_1.dat", blockBytes({0b101, -1000000})}};
     }},
    {"BlockEndsEarly",
     [] {
         return ZipEntries{{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))},
                           {"20010042_1_1_1.dat", blockBytes({0b101, -10})}};
     }},
    {"BlockFileMissing",
     [] {
         return ZipEntries{{"20010042.gd", tool::serializeDescriptor(oneTileGrid("20010042"))}};
     }},
};

class BadArchives : public ToolFaults, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(BadArchives, FailAndLeaveAnEarlierOutputAsItWas) {
    writeZip(dir.file("bad.q3d"), GetParam().entries());
    writeText(dir.file("x.las"), "earlier output");
    const ToolRun r = runQuillet({"decompress", dir.file("bad.q3d"), "-o", dir.file("x.las"), "-f"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(readText(dir.file("x.las")), "earlier output");
    // info tells of the damage and does not pass the archive as sound.
    const ToolRun info = runQuillet({"info", dir.file("bad.q3d"), "--json"});
    EXPECT_EQ(info.exitCode, 1) << info.out;
    const auto objects = parseJsonLines(info.out);
    ASSERT_EQ(objects.size(), 1u) << info.out;
    EXPECT_EQ(objects[0].at("ok"), "false") << info.out;
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(partFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArchives, ::testing::ValuesIn(kBadArchives),
                         [](const auto& info) { return std::string(info.param.name); });

// An archive without one of the block files its grid names fails to
// decompress, in both codings; --accept-missing gives the points of the
// other blocks, and says that the output lacks those of the missing one.
TEST_F(ToolFaults, AMissingBlockFileFailsUnlessAccepted) {
    const std::string las = synth("m.las", 30000);
    for (const char* coding : {"default", "dense"}) {
        SCOPED_TRACE(coding);
        const std::string archive = dir.file(std::string("m-") + coding + ".q3d");
        ASSERT_EQ(runQuillet({"compress", las, "-o", archive, "--coding", coding, "-q", "-f"}).exitCode, 0);
        ZipEntries entries = readZip(archive);
        std::size_t blocks = 0;
        for (const auto& entry : entries) blocks += contains(entry.first, ".dat") ? 1 : 0;
        ASSERT_GE(blocks, 2u);
        const auto dropped = std::find_if(entries.begin(), entries.end(),
                                          [](const auto& entry) { return contains(entry.first, ".dat"); });
        entries.erase(dropped);
        writeZip(archive, entries);
        const std::string output = dir.file(std::string("m-") + coding + ".xyz");
        const ToolRun refused = runQuillet({"decompress", archive, "-o", output, "-t", "xyz"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(contains(refused.err, "1 of its " + std::to_string(blocks) + " block files are missing"))
            << refused.err;
        EXPECT_FALSE(fs::exists(output));
        const ToolRun accepted = runQuillet({"decompress", archive, "-o", output, "-t", "xyz", "--accept-missing"});
        EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
        EXPECT_TRUE(contains(accepted.err, "the output lacks their points")) << accepted.err;
        EXPECT_GT(fs::file_size(output), 4u);
    }
    EXPECT_TRUE(leftovers().empty());
}

// A dense archive with a block cut short: info counts the block as short and
// its standard output holds the summary alone (the decoder's own line about
// the block reaches neither the JSON object nor the text).
TEST_F(ToolFaults, AShortDenseBlockLeavesInfosOutputWhole) {
    const std::string las = synth("d.las", 30000);
    const std::string archive = dir.file("d.q3d");
    ASSERT_EQ(runQuillet({"compress", las, "-o", archive, "--coding", "dense", "-q"}).exitCode, 0);
    ZipEntries entries = readZip(archive);
    bool cut = false;
    for (auto& [name, bytes] : entries) {
        if (!cut && contains(name, ".dat")) {
            bytes.resize(bytes.size() / 2);
            cut = true;
        }
    }
    ASSERT_TRUE(cut);
    writeZip(archive, entries);
    const ToolRun json = runQuillet({"info", archive, "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const auto objects = parseJsonLines(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;
    EXPECT_EQ(objects[0].at("short_blocks"), "1") << json.out;
    EXPECT_EQ(objects[0].at("ok"), "false") << json.out;
    const ToolRun text = runQuillet({"info", archive});
    EXPECT_EQ(text.out.rfind(archive + "\n", 0), 0u) << text.out;
    EXPECT_FALSE(contains(text.out, "ends early")) << text.out;
}

TEST_F(ToolFaults, OfTwoRunsRacingForOneOutputOneFails) {
    const std::string las = synth("s.las", 200000);
    for (int round = 0; round < 2; ++round) {
        fs::remove(dir.file("race.q3d"));
        TempDir d1, d2;
        // Neither run has -f, so whichever puts its archive in place second must refuse. A check
        // for the file at the start would not be enough, as both may begin before it exists.
        Child a({"compress", las, "-o", dir.file("race.q3d"), "-q"}, d1);
        Child b({"compress", las, "-o", dir.file("race.q3d"), "-q"}, d2);
        const int ca = a.wait(), cb = b.wait();
        EXPECT_EQ((ca == 0) + (cb == 0), 1) << a.err() << b.err();
        const std::string loser = ca == 0 ? b.err() : a.err();
        EXPECT_TRUE(contains(loser, "exists")) << loser;
    }
}

TEST_F(ToolFaults, ATruncatedLasFileFailsUnlessAccepted) {
    LasBuilder b;
    for (int i = 0; i < 10; ++i) b.add(100 * i, 100 * i, 10 * i);
    // 227 header bytes and three 20-byte records make 287 bytes, while the header still announces
    // 10 points.
    b.truncate(227 + 3 * 20).write(dir.file("cut.las"));
    const ToolRun refused = runQuillet({"compress", dir.file("cut.las")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "holds 3 of 10 points its header announces")) << refused.err;
    EXPECT_FALSE(fs::exists(dir.file("cut.q3d")));
    const ToolRun accepted = runQuillet({"compress", dir.file("cut.las"), "--accept-truncated", "--json"});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(parseJsonObject(accepted.out)["points_in"], "3");
}

// The same for an XYZ binary file whose leading count announces more points
// than its bytes hold (and a whole one passes).
TEST_F(ToolFaults, ATruncatedXyzBinaryFileFailsUnlessAccepted) {
    std::vector<std::uint8_t> bytes(4 + 24 * 10, 0);
    const std::int32_t count = 10;
    std::memcpy(bytes.data(), &count, 4);
    for (int i = 0; i < 10; ++i) {
        const double p[3] = {100.0 * i, 100.0 * i, 10.0 * i};
        std::memcpy(bytes.data() + 4 + 24 * i, p, 24);
    }
    writeBytes(dir.file("whole.xyz"), bytes);
    bytes.resize(4 + 24 * 3 + 5);
    writeBytes(dir.file("cut.xyz"), bytes);
    const ToolRun whole = runQuillet({"compress", "--xyz", dir.file("whole.xyz"), "-q"});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    const ToolRun refused = runQuillet({"compress", "--xyz", dir.file("cut.xyz")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.err, "holds 3 of 10 points its leading count announces")) << refused.err;
    EXPECT_FALSE(fs::exists(dir.file("cut.q3d")));
    const ToolRun accepted =
        runQuillet({"compress", "--xyz", dir.file("cut.xyz"), "--accept-truncated", "--json"});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(parseJsonObject(accepted.out)["points_in"], "3");
}

TEST_F(ToolFaults, JsonHasOneObjectPerInputAndTheCountRead) {
    // Both inputs are called a.las, so in the one folder out they would claim the same archive
    // name. The run is refused as a whole, and each input still gets its object, with a null
    // status.
    fs::create_directories(dir.file("x"));
    fs::create_directories(dir.file("y"));
    const std::string a = synth("x/a.las", 2000);
    const std::string b = synth("y/a.las", 2000);
    const ToolRun refused = runQuillet({"compress", a, b, "-o", dir.file("out"), "--json"});
    EXPECT_EQ(refused.exitCode, 1);
    auto objects = parseJsonLines(refused.out);
    ASSERT_EQ(objects.size(), 2u) << refused.out;
    for (auto& o : objects) {
        EXPECT_EQ(o["ok"], "false");
        EXPECT_EQ(o["status"], "null");
        EXPECT_FALSE(o["error"].empty());
    }
    EXPECT_EQ(objects[0]["input"], a);

    // A LAS 1.4 header leaves the legacy count 0: the points read are counted.
    LasBuilder v14;
    v14.version(1, 4).headerSize(375).pointCount(0).pointCount64(25);
    for (int i = 0; i < 25; ++i) v14.add(100 * i, 50 * i, 7 * i);
    v14.write(dir.file("v14.las"));
    const ToolRun r = runQuillet({"compress", dir.file("v14.las"), "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(parseJsonObject(r.out)["points_in"], "25");
}

TEST_F(ToolFaults, ReaderLinesNameTheirFile) {
    LasBuilder b;
    // Eight bytes above the usual 227, which the reader warns about and then accepts. The warning
    // appears in spite of -q.
    b.headerSize(235);
    for (int i = 0; i < 10; ++i) b.add(100 * i, 100 * i, 10 * i);
    b.write(dir.file("odd1.las"));
    b.write(dir.file("odd2.las"));
    const ToolRun r = runQuillet({"compress", dir.file("odd1.las"), dir.file("odd2.las"), "-j", "2", "-q"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"odd1.las", "odd2.las"}) {
        EXPECT_TRUE(contains(r.err, dir.file(name) + ": WARNING: header size is 235 but should be 227"))
            << r.err;
    }
    // The two inputs are handled in parallel, so a line without its file name could not be
    // assigned to either.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(contains(line, ".las: ")) << line;
}

}  // namespace
}  // namespace quillet::test
