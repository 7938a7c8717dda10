#pragma once
// Waiting for another thread without sleeping, for hand-offs that take microseconds: a sleeping
// thread takes tens of microseconds to wake. The pool's workers wait so for the next job, and the
// engine's threads for the chunks they need.
#include <chrono>
#include <cstdint>
#include <thread>

namespace platform::cpu {

// One step of a spin-wait. On x86 the pause instruction: the core gives the waiting thread's share
// to its sibling, and leaving the loop does not flush the pipeline for a memory-order violation.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// A spin-wait that knows when it has waited `limit`:
//     SpinWait spin(limit);
//     while (!ready() && !spin.pause()) {}
// The clock is read only every 64th pause, since reading it costs more than a pause; the limit
// counts from the first reading, so that the many waits that end sooner never read it.
class SpinWait {
public:
    explicit SpinWait(std::chrono::nanoseconds limit) : limit_(limit) {}

    // Pauses once. True when the clock is read and the wait has lasted `limit`: every 64th pause
    // once it has, so that a caller may do something slower (look for other work, yield) that often.
    bool pause() {
        cpu::pause();
        if (++pauses_ % readEvery != 0) return false;
        const Clock::time_point now = Clock::now();
        if (pauses_ == readEvery) began_ = now;
        return now - began_ >= limit_;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t readEvery = 64;

    std::chrono::nanoseconds limit_;
    Clock::time_point began_{};
    std::uint64_t pauses_ = 0;
};

}  // namespace platform::cpu
