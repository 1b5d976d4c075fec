#include "core/parallel.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace quillet::core {

namespace {

thread_local unsigned t_limit = 0;

unsigned chooseWorkerCount() {
    if (const char* text = std::getenv("QUILLET_THREADS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n > 0) return static_cast<unsigned>(std::min(n, 256L));
    }
    return std::clamp(platform::usableCores(), 1u, 256u);
}

unsigned poolSize() {
    static const unsigned count = chooseWorkerCount();
    return count;
}

class Pool;
Pool& pool();

class Pool {
public:
    Pool() {
        // The pool's lock is held across fork(), so that a child never
        // inherits it taken by a thread it does not have.
        pthread_atfork([] { pool().mutex_.lock(); }, [] { pool().mutex_.unlock(); },
                       [] { pool().restartInChild(); });
    }

    ~Pool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void submit(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
            startThreadLocked();
        }
        work_.notify_one();
        finished_.notify_all();  // a waiter may take it, too
    }

    void helpUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done()) {
            if (!queue_.empty()) {
                runFrontLocked(lock);
                continue;
            }
            // Woken by every finished or queued task; the timeout only guards
            // against a missed wake-up.
            finished_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

private:
    friend Pool& pool();

    // In the child of a fork the parent's threads do not exist: their handles
    // are given up unjoined, the parent's queued work is dropped, and the
    // pool starts threads of its own at its next use.
    // The condition variables are made anew as well: the parent's sleepers
    // are still counted in them, and a notify that waits for those sleepers
    // to leave would wait forever.
    void restartInChild() {
        (void)new std::vector<std::thread>(std::move(threads_));  // never joined, never destroyed
        threads_.clear();
        queue_.clear();
        idle_ = 0;
        cannotStart_ = false;
        new (&work_) std::condition_variable();
        new (&finished_) std::condition_variable();
        new (&mutex_) std::mutex();  // made free, not unlocked by a thread that never took it
    }

    // Threads are made as work comes, one more whenever queued tasks
    // outnumber the threads waiting for them, up to the pool's size: a small
    // run that queues two tasks makes two threads, not one per core.
    void startThreadLocked() {
        if (queue_.size() <= idle_ || threads_.size() + 1 >= poolSize() || cannotStart_) return;
        try {
            threads_.emplace_back([this] { workLoop(); });
        } catch (const std::system_error&) {
            cannotStart_ = true;  // fewer threads; waiters run the rest
        }
    }

    void runFrontLocked(std::unique_lock<std::mutex>& lock) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();  // never throws: tasks keep their exceptions
        task = nullptr;
        lock.lock();
        finished_.notify_all();
    }

    void workLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            runFrontLocked(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // threads waiting in workLoop
    bool cannotStart_ = false;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

unsigned workerCount() {
    const unsigned count = poolSize();
    return t_limit != 0 && t_limit < count ? t_limit : count;
}

WorkerLimit::WorkerLimit(unsigned n) : previous_(t_limit) { t_limit = n; }

WorkerLimit::~WorkerLimit() { t_limit = previous_; }

namespace detail {

void submit(std::function<void()> task) {
    if (t_limit == 1) {
        task();  // never throws: tasks keep their exceptions
        return;
    }
    pool().submit(std::move(task));
}

void helpUntil(const std::function<bool()>& done) {
    if (done()) return;
    pool().helpUntil(done);
}

}  // namespace detail

}  // namespace quillet::core
