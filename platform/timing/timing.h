#pragma once
// Counting semaphores, clocks and timed waits. Waits go through the installed Time, so that tests
// can run long deadlines in virtual time.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform::timing {

// A signal that comes before the wait is kept for it.
class Semaphore {
public:
    explicit Semaphore(std::int64_t count = 0) : count_(count) {}
    void signal();
    bool tryWait();
    bool waitFor(double seconds);  // false when the time ran out first (monotonic clock)

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t count_;
};

class Time {
public:
    virtual ~Time() = default;
    virtual double wall() = 0;                                 // wall-clock seconds since 1970
    virtual bool wait(Semaphore& signal, double seconds) = 0;  // false on timeout
};

// A wall-clock time centuries ago: any difference with it is at least 5 seconds.
constexpr double distantPast = -63113904000.0;  // the year 0001

// The real clocks: std::chrono's steady and system clocks.
std::shared_ptr<Time> systemTime();

void install(std::shared_ptr<Time> time);
Time& time();  // the installed clocks; the system's until another is installed

}  // namespace platform::timing
