#include "platform/imaging/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::imaging {
namespace {

struct Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t count = 0, pieceSize = 0, pieces = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex mutex;
    std::condition_variable allDone;
    bool done = false;

    // Runs one unclaimed piece; false when none is left.
    bool runOne() {
        const std::size_t piece = next.fetch_add(1);
        if (piece >= pieces) return false;
        const std::size_t begin = piece * pieceSize;
        (*body)(begin, std::min(count, begin + pieceSize));
        if (finished.fetch_add(1) + 1 == pieces) {
            std::lock_guard lock(mutex);
            done = true;
            allDone.notify_all();
        }
        return true;
    }
};

// Workers wait for jobs and help with the oldest one. They are started once, never joined and
// never destroyed: the process may end (std::exit) while a caller elsewhere is still busy, and a
// worker blocked on a destroyed condition variable would be undefined.
class Workers {
public:
    explicit Workers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) std::thread([this] { loop(); }).detach();
        size_ = count;
    }
    std::size_t size() const { return size_; }

    void post(const std::shared_ptr<Job>& job, std::size_t helpers) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        if (helpers >= size_) {
            wake_.notify_all();
        } else {
            for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
        }
    }

    void retire(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        auto it = std::find(queue_.begin(), queue_.end(), job);
        if (it != queue_.end()) queue_.erase(it);
    }

private:
    void loop() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = queue_.front();
            }
            while (job->runOne()) {
            }
            retire(job);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t size_ = 0;
};

Workers& workers() {
    static Workers* shared = new Workers(threadCount() - 1);
    return *shared;
}

}  // namespace

std::size_t threadCount() {
    static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t threads = threadCount();
    // A few pieces per thread even out threads that start late or run slower.
    const std::size_t pieces = std::min((count + grain - 1) / grain, threads * 4);
    if (pieces <= 1 || threads == 1) {
        body(0, count);
        return;
    }
    std::shared_ptr<Job> job;
    Workers* pool = nullptr;
    try {
        job = std::make_shared<Job>();
        pool = &workers();
    } catch (...) {  // no memory or no threads: the caller does it all
        body(0, count);
        return;
    }
    job->body = &body;
    job->count = count;
    job->pieceSize = (count + pieces - 1) / pieces;
    job->pieces = (count + job->pieceSize - 1) / job->pieceSize;
    pool->post(job, job->pieces - 1);
    while (job->runOne()) {
    }
    {
        std::unique_lock lock(job->mutex);
        job->allDone.wait(lock, [&] { return job->done; });
    }
    pool->retire(job);
}

}  // namespace platform::imaging
