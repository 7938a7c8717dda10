#include "platform/cpu/spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::cpu::SpinWait;
using Clock = std::chrono::steady_clock;

// A wait ends as soon as another thread's signal comes, long before its limit.
TEST(SpinWait, EndsWhenTheSignalComes) {
    std::atomic<bool> ready{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ready.store(true, std::memory_order_release);
    });
    SpinWait spin(std::chrono::seconds(60));
    bool outlasted = false;
    const Clock::time_point began = Clock::now();
    while (!ready.load(std::memory_order_acquire) && !outlasted) outlasted = spin.pause();
    signaller.join();
    EXPECT_FALSE(outlasted);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
}

// With nothing to wait for, pause() says so no sooner than the limit, at a reading of the clock,
// and from then on at every 64th pause only: the caller's slower step runs that often.
TEST(SpinWait, SaysWhenTheLimitHasPassedEverySixtyFourthPause) {
    for (const auto limit : {std::chrono::microseconds(0), std::chrono::microseconds(3000)}) {
        SCOPED_TRACE(limit.count());
        SpinWait spin(limit);
        const Clock::time_point began = Clock::now();
        long pauses = 1;
        while (!spin.pause()) ++pauses;
        EXPECT_GE(Clock::now() - began, limit);
        EXPECT_EQ(pauses % 64, 0);
        if (limit.count() == 0) {
            EXPECT_EQ(pauses, 64);
        }
        for (int i = 1; i < 64; ++i) ASSERT_FALSE(spin.pause()) << i;
        EXPECT_TRUE(spin.pause());
    }
}
