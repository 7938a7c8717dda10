/*
 * Keeps a count under a mutex, which signal raises and a successful wait lowers by one, and holds
 * the process's one installed Time, whose real version passes waits straight to the semaphore.
 */
#include "platform/timing/timing.h"

#include <chrono>

namespace platform::timing {

void Semaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    // Notified after the lock is released, so the woken thread need not block on the mutex.
    changed_.notify_one();
}

bool Semaphore::tryWait() {
    std::lock_guard lock(mutex_);
    if (count_ <= 0) return false;
    --count_;
    return true;
}

bool Semaphore::waitFor(double seconds) {
    // Fixed once, before locking, so early wake-ups do not extend the wait. Negative or NaN
    // seconds count as 0, which still takes a count already there.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

namespace {

class SystemTime final : public Time {
public:
    double wall() override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    bool wait(Semaphore& signal, double seconds) override { return signal.waitFor(seconds); }
};

std::shared_ptr<Time>& installed() {
    static std::shared_ptr<Time> time = systemTime();
    return time;
}

}  // namespace

std::shared_ptr<Time> systemTime() { return std::make_shared<SystemTime>(); }

void install(std::shared_ptr<Time> time) { installed() = std::move(time); }

// The reference holds only until install replaces the clocks, unless something else owns them.
Time& time() { return *installed(); }

}  // namespace platform::timing
