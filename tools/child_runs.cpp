/*
 * Runs one program many times as child processes, a limited number at once, and hands back each
 * run's output and exit code in the order of the argument lists. runChildren starts them through
 * spawnChild, which ties their output and error streams to pipes, and a single poll loop collects
 * the text through drain. A child is finished once both pipes have ended and waitpid has fetched
 * its status. Results that are ready early wait for those before them. Each process id is
 * registered through addChild while the child runs, and a stop signal keeps further children from
 * starting.
 */
#include "child_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "stop_signals.h"

extern char** environ;

namespace quillet::tool {

namespace {

struct Running {
    std::size_t index = 0;
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
};

bool spawnChild(const std::string& program, const std::vector<std::string>& args, Running& run,
                std::string& error) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps this child's pipe ends out of other children, where an open write end
    // would delay the end of the stream. The copies made by dup2 stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into storage, so it must be complete before they are taken and must not
    // change until the spawn.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed by now; while one stayed open, drain would never see the
    // end of the pipe.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        error = std::strerror(rc);
        return false;
    }
    run.pid = pid;
    addChild(pid);
    run.outFd = outPipe[0];
    run.errFd = errPipe[0];
    return true;
}

// Reads what is there; closes the descriptor and sets it to -1 at its end.
void drain(int& fd, std::string& into) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::string ownProgramPath() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// With firstAlone and jobs = 4, run 0 has to finish before runs 1 to 4 start together. onReady is
// called from this loop, so a slow callback also holds up the reading.
void runChildren(const std::string& program, const std::vector<std::vector<std::string>>& argvs, int jobs,
                 bool firstAlone, const std::function<void(std::size_t, const ChildResult&)>& onReady) {
    const std::size_t count = argvs.size();
    std::vector<ChildResult> results(count);
    std::vector<bool> done(count, false);
    std::vector<Running> running;
    std::size_t next = 0, reported = 0;
    if (jobs < 1) jobs = 1;
    while (reported < count) {
        // After a stop signal no further child is started; those not started
        // are reported as such (exit code -1, no spawn error).
        if (stopSignal() != 0) {
            for (; next < count; ++next) done[next] = true;
        }
        while (next < count && static_cast<int>(running.size()) < jobs &&
               !(firstAlone && next > 0 && !done[0])) {
            Running run;
            run.index = next;
            std::string error;
            if (spawnChild(program, argvs[next], run, error)) {
                running.push_back(run);
            } else {
                results[next].spawnError = error;
                done[next] = true;
            }
            ++next;
        }
        if (!running.empty()) {
            std::vector<pollfd> fds;
            for (const Running& r : running) {
                if (r.outFd >= 0) fds.push_back({r.outFd, POLLIN, 0});
                if (r.errFd >= 0) fds.push_back({r.errFd, POLLIN, 0});
            }
            // Waits without a time limit. An interrupted wait leaves revents at 0, so nothing is
            // read and the loop comes round to check for a stop signal.
            if (!fds.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            for (auto it = running.begin(); it != running.end();) {
                ChildResult& result = results[it->index];
                for (const pollfd& p : fds) {
                    if (p.revents == 0) continue;
                    if (p.fd == it->outFd)
                        drain(it->outFd, result.out);
                    else if (p.fd == it->errFd)
                        drain(it->errFd, result.err);
                }
                if (it->outFd < 0 && it->errFd < 0) {
                    int status = 0;
                    while (::waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    removeChild(it->pid);
                    // A child ended by a signal has no exit code and gets -1.
                    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    done[it->index] = true;
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // If runs 1 and 2 finish before run 0, nothing is reported until 0 is done; then all three
        // follow in order.
        while (reported < count && done[reported]) {
            onReady(reported, results[reported]);
            results[reported] = ChildResult{};  // release the captured text
            ++reported;
        }
    }
}

}  // namespace quillet::tool
