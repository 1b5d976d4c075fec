// The one worker pool of the process and the ways the library uses it. The
// pool is sized once, at its first use: QUILLET_THREADS when that is set to a
// positive number, else the cores the process may run on. Threads are made
// here and nowhere else. A thread that waits for work on the pool (get(),
// forChunks) runs queued tasks meanwhile, so that nested use never holds more
// threads than the pool has and never deadlocks; with one worker everything
// runs on the calling thread. Exceptions of a task reach the one who waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillet::core {

// Threads that work on the pool's tasks, the waiting caller's included: at
// least 1, at most 256; less on a thread that holds a WorkerLimit.
unsigned workerCount();

// While alive, the pool's users on this thread count at most n workers (0:
// no limit); with 1, work handed to the pool from this thread runs at once on
// this thread. The pool itself keeps its size.
class WorkerLimit {
public:
    explicit WorkerLimit(unsigned n);
    ~WorkerLimit();
    WorkerLimit(const WorkerLimit&) = delete;
    WorkerLimit& operator=(const WorkerLimit&) = delete;

private:
    unsigned previous_;
};

// How many tasks a pipeline keeps in flight ahead of the one it consumes.
inline std::size_t windowSize() { return static_cast<std::size_t>(workerCount()) + 1; }

namespace detail {

// Queues a task for the pool's threads (or for whoever waits, with one worker).
void submit(std::function<void()> task);
// Runs queued tasks on the calling thread until done() holds.
void helpUntil(const std::function<bool()>& done);

template <class T>
struct TaskState {
    std::atomic<bool> done{false};
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct TaskState<void> {
    std::atomic<bool> done{false};
    std::exception_ptr error;
};

}  // namespace detail

// The result of a task on the pool.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            wait();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // A task not taken is waited for: its work may refer to the owner's frame.
    ~Task() { wait(); }
    bool valid() const { return state_ != nullptr; }
    // Whether the work has ended, so that get() would not wait.
    bool ready() const { return state_ != nullptr && state_->done.load(std::memory_order_acquire); }
    // Waits (running queued tasks meanwhile) and gives the value, or throws
    // what the task threw. Once only.
    T get() {
        auto state = std::move(state_);
        detail::helpUntil([&] { return state->done.load(std::memory_order_acquire); });
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }

private:
    void wait() noexcept {
        if (!state_) return;
        auto state = std::move(state_);
        try {
            detail::helpUntil([&] { return state->done.load(std::memory_order_acquire); });
        } catch (...) {
        }
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs work() on the pool.
template <class Work>
auto runAsync(Work&& work) -> Task<std::invoke_result_t<std::decay_t<Work>&>> {
    using T = std::invoke_result_t<std::decay_t<Work>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::submit([state, work = std::forward<Work>(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                state->value.emplace(work());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done.store(true, std::memory_order_release);
    });
    return Task<T>(std::move(state));
}

// How many chunks to cut n items into: one per worker, but no chunk smaller
// than minChunk (so that small inputs stay on the calling thread).
inline std::size_t chunkCount(std::size_t n, std::size_t minChunk = 1 << 16) {
    return std::max<std::size_t>(1, std::min<std::size_t>(workerCount(), n / minChunk));
}

// The number of elements of the given width from one chunk's table to the
// next, so that tables of neighbouring chunks never share a cache line.
inline std::size_t paddedStride(std::size_t elements, std::size_t width) {
    constexpr std::size_t kLine = 64;
    const std::size_t perLine = std::max<std::size_t>(1, kLine / width);
    return (elements + perLine - 1) / perLine * perLine + perLine;
}

// Runs work(chunk, begin, end) for contiguous chunks of [0, n), numbered in
// item order, chunk 0 on the calling thread and the others on the pool;
// returns when all are done, so that results merged chunk by chunk come out
// exactly as one pass in order would give them.
template <class Work>
void forChunks(std::size_t n, std::size_t chunks, Work&& work) {
    if (chunks <= 1) {
        work(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    const auto begin = [&](std::size_t c) { return n * c / chunks; };
    std::vector<Task<void>> others;
    others.reserve(chunks - 1);
    for (std::size_t c = 1; c < chunks; ++c) {
        others.push_back(runAsync([&, c] { work(c, begin(c), begin(c + 1)); }));
    }
    std::exception_ptr first;
    try {
        work(std::size_t{0}, begin(0), begin(1));
    } catch (...) {
        first = std::current_exception();
    }
    // Every chunk ends before the caller's frame goes, whatever threw.
    for (auto& t : others) {
        try {
            t.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace quillet::core
