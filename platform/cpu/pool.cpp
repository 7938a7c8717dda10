#include "platform/cpu/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cpu/cores.h"
#include "platform/cpu/spin.h"

namespace platform::cpu {

namespace {

struct Task {
    const std::function<void(int)>* job = nullptr;
    int slots = 1;    // calls wanted, the caller's included
    int taken = 1;    // slot 0 is the caller's; under the pool's mutex, as is the rest
    int running = 0;  // workers inside job
    bool closed = false;
};

// A worker that finds nothing to do keeps looking, without the lock, for this long before it sleeps. A frame's
// passes follow one another within microseconds (the network's layers, the conversions around them), while a
// sleeping worker takes tens of microseconds to wake, and the woken ones take the lock one after another: a pass
// on 16 threads started on its last threads half a millisecond late. A pass that comes after longer serial work
// (a file read or synced) finds the workers asleep and wakes them as before.
constexpr std::chrono::microseconds looking{200};

// Workers are started as callers first want them, never joined and never destroyed: the process
// may end (std::exit) while a caller elsewhere is still busy, and a worker blocked on a destroyed
// condition variable would be undefined. At first there is one for each working core but the
// caller's, so that no spare worker on a CPU that another process keeps busy takes a slot; more
// come when a caller wants more, up to one for each allowed CPU but the caller's.
class Pool {
public:
    Pool(int workers, int most) : most_(most) { grow(workers); }

    void run(int threads, const std::function<void(int)>& job) {
        if (threads - 1 > workers_.load(std::memory_order_relaxed)) grow(std::min(threads - 1, most_));
        auto task = std::make_shared<Task>();
        task->job = &job;
        const int workers = workers_.load(std::memory_order_relaxed);
        task->slots = std::min(threads, workers + 1);
        if (task->slots <= 1) return job(0);
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(task);
            ++generation_;
        }
        if (task->slots - 1 >= workers) {
            wake_.notify_all();
        } else {
            for (int i = 1; i < task->slots; ++i) wake_.notify_one();
        }
        job(0);
        // The caller's call returns once no work is left to take; close the task to latecomers,
        // then wait for the workers still finishing theirs.
        std::unique_lock lock(mutex_);
        task->closed = true;
        retire(task);
        finished_.wait(lock, [&] { return task->running == 0; });
    }

private:
    // Starts workers until there are `wanted`; fewer when the system has no more threads to give.
    void grow(int wanted) {
        std::lock_guard lock(growing_);
        for (int have = workers_.load(std::memory_order_relaxed); have < wanted; ++have) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error&) {
                return;
            }
            workers_.store(have + 1, std::memory_order_relaxed);
        }
    }

    void retire(const std::shared_ptr<Task>& task) {
        auto it = std::find(tasks_.begin(), tasks_.end(), task);
        if (it != tasks_.end()) tasks_.erase(it);
    }

    // The generation hand-shake: generation_ counts the tasks posted. A worker that finds no slot
    // to take remembers the generation it looked at, watches for a later one for a while (above),
    // then sleeps until a later one; looking and going to sleep happen under one lock, so a task
    // posted in between is never missed, and a worker never spins on tasks whose slots are all
    // taken. A worker that did take a slot looks again at once when its call returns, since more
    // may have been posted meanwhile.
    void loop() {
        long seen = -1;
        for (;;) {
            SpinWait spin(looking);
            while (generation_.load(std::memory_order_relaxed) == seen && !spin.pause()) {}
            std::shared_ptr<Task> task;
            int slot = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                for (const auto& t : tasks_)
                    if (!t->closed && t->taken < t->slots) {
                        task = t;
                        break;
                    }
                if (!task) {
                    seen = generation_;
                    continue;
                }
                slot = task->taken++;
                ++task->running;
                if (task->taken == task->slots) retire(task);
            }
            (*task->job)(slot);
            std::lock_guard lock(mutex_);
            if (--task->running == 0 && task->closed) finished_.notify_all();
        }
    }

    const int most_;
    std::atomic<int> workers_{0};
    std::mutex growing_, mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::shared_ptr<Task>> tasks_;
    std::atomic<long> generation_{0};  // changed under mutex_, read without it only to decide whether to sleep
};

// A child made by fork has none of the workers, and may have been made while one of them held the pool's lock
// or was half-way into a wait on its condition variable (as likely as not, now that workers watch before they
// sleep): the child's callers work alone and never touch the pool.
std::atomic<bool> forked{false};

Pool* pool() {
    static Pool* shared = [] {
        try {
            pthread_atfork(nullptr, nullptr, [] { forked = true; });
            return new Pool(workingCores() - 1, allowedCores() - 1);
        } catch (...) {  // no memory or no threads: every caller works alone
            return static_cast<Pool*>(nullptr);
        }
    }();
    return forked ? nullptr : shared;
}

}  // namespace

void runOnThreads(int threads, const std::function<void(int)>& job) {
    Pool* shared = threads > 1 ? pool() : nullptr;
    if (!shared) return job(0);
    try {
        shared->run(threads, job);
    } catch (const std::bad_alloc&) {  // the task could not be posted: the caller does it all
        job(0);
    }
}

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 int threads) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (threads <= 0) threads = workingCores();
    // A few pieces per thread even out threads that start late or run slower.
    const std::size_t pieces = std::min((count + grain - 1) / grain, std::size_t(threads) * 4);
    if (pieces <= 1 || threads == 1) return body(0, count);
    const std::size_t size = (count + pieces - 1) / pieces;
    const std::size_t total = (count + size - 1) / size;
    std::atomic<std::size_t> next{0};
    runOnThreads(int(std::min<std::size_t>(std::size_t(threads), total)), [&](int) {
        for (std::size_t piece = next++; piece < total; piece = next++) {
            const std::size_t begin = piece * size;
            body(begin, std::min(count, begin + size));
        }
    });
}

}  // namespace platform::cpu
