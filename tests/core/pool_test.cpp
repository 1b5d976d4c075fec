// The worker pool: chunked loops merge in item order, nested waits never
// deadlock, exceptions reach the one who waits, a task not taken is waited
// for, and a child of fork() has a pool of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"

namespace quillet::core {
namespace {

long long sumByChunks(std::size_t n, std::size_t chunks) {
    std::vector<long long> partial(chunks, 0);
    forChunks(n, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) partial[c] += static_cast<long long>(i);
    });
    return std::accumulate(partial.begin(), partial.end(), 0LL);
}

TEST(Pool, ChunksCoverEveryItemOnceInOrder) {
    const std::size_t n = 100003;
    for (const std::size_t chunks : {1u, 2u, 7u, 64u}) {
        std::vector<int> seen(n, 0);
        std::vector<std::size_t> firsts(chunks, 0);
        forChunks(n, chunks, [&](std::size_t c, std::size_t from, std::size_t to) {
            firsts[c] = from;
            for (std::size_t i = from; i < to; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
        for (std::size_t c = 1; c < chunks; ++c) EXPECT_LT(firsts[c - 1], firsts[c]);
    }
}

TEST(Pool, NestedWaitsFinishWithMoreTasksThanThreads) {
    // Each task waits for chunks of its own: the waiters run queued work.
    std::vector<Task<long long>> tasks;
    for (int t = 0; t < 8 * static_cast<int>(workerCount()) + 8; ++t)
        tasks.push_back(runAsync([] { return sumByChunks(10000, 16); }));
    for (auto& task : tasks) EXPECT_EQ(task.get(), 10000LL * 9999 / 2);
}

TEST(Pool, ExceptionsReachTheWaiter) {
    Task<int> failing = runAsync([]() -> int { throw std::runtime_error("no"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_THROW(forChunks(10, 5,
                           [](std::size_t c, std::size_t, std::size_t) {
                               if (c == 3) throw std::runtime_error("chunk");
                           }),
                 std::runtime_error);
}

TEST(Pool, ATaskNotTakenIsWaitedFor) {
    std::atomic<int> done{0};
    {
        Task<void> t = runAsync([&] {
            volatile int spin = 0;
            for (int i = 0; i < 1000000; ++i) spin = i;
            (void)spin;
            done = 1;
        });
    }
    EXPECT_EQ(done.load(), 1);
}

TEST(Pool, AForkedChildHasAPoolOfItsOwn) {
    EXPECT_EQ(sumByChunks(50000, 8), 50000LL * 49999 / 2);  // the parent's threads run
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang ends the child with a signal
        const bool right =
            sumByChunks(50000, 8) == 50000LL * 49999 / 2 && runAsync([] { return 5; }).get() == 5;
        _exit(right ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillet::core
