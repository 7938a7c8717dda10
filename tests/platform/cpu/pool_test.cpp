#include "platform/cpu/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/cpu/cores.h"

using platform::cpu::parallelFor;
using platform::cpu::runOnThreads;

// Every index is covered exactly once, in pieces of at least the grain, with any thread limit,
// also while other threads share the workers and from inside a piece.
TEST(Pool, CoversEveryIndexOnceEvenWithCallersOnSeveralThreads) {
    auto cover = [](std::size_t count, std::size_t grain, int threads) {
        std::vector<std::atomic<int>> seen(count);
        std::atomic<bool> shortPiece{false};
        parallelFor(
            count, grain,
            [&](std::size_t begin, std::size_t end) {
                if (end - begin < grain && end != count) shortPiece = true;
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
            },
            threads);
        for (std::size_t i = 0; i < count; ++i)
            if (seen[i] != 1) return false;
        return !shortPiece;
    };
    struct Case {
        std::size_t count, grain;
        int threads;
    };
    const Case cases[] = {{0, 1, 0},      {1, 1, 0},    {7, 1, 0},    {1000, 3, 0},   {1000, 1000, 0},
                          {12345, 16, 0}, {1000, 3, 1}, {1000, 3, 2}, {1000, 1, 1000}};
    for (const auto& [count, grain, threads] : cases)
        EXPECT_TRUE(cover(count, grain, threads)) << count << " by " << grain << " on " << threads;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                if (!cover(997, 5, 0)) ++failures;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    std::atomic<int> nested{0};
    parallelFor(8, 1, [&](std::size_t begin, std::size_t end) { nested += cover(101, 2, 0) ? int(end - begin) : 0; });
    EXPECT_EQ(nested, 8);
}

// Each call of a job has a slot of its own below the limit; slot 0 is the caller's thread.
TEST(Pool, GivesEachCallASlotOfItsOwn) {
    for (int threads : {1, 2, platform::cpu::allowedCores() + 3}) {
        SCOPED_TRACE(threads);
        std::mutex mutex;
        std::multiset<int> slots;
        std::thread::id first;
        runOnThreads(threads, [&](int slot) {
            std::lock_guard lock(mutex);
            slots.insert(slot);
            if (slot == 0) first = std::this_thread::get_id();
        });
        EXPECT_EQ(first, std::this_thread::get_id());
        EXPECT_EQ(slots.count(0), 1u);
        for (int slot : slots) {
            EXPECT_EQ(slots.count(slot), 1u);
            EXPECT_LT(slot, std::min(threads, platform::cpu::allowedCores()));
        }
    }
}

// A child made by fork right after a pass, while the workers may still be on their way to sleep, has none of
// them: its passes run on its one thread and finish.
TEST(Pool, AChildMadeByForkWorksAlone) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> done{0};
        parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) { done += int(end - begin); });
        ASSERT_EQ(done, 1000);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);  // a child stuck on the pool is killed, and fails the test
            std::atomic<int> covered{0};
            parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) { covered += int(end - begin); });
            _exit(covered == 1000 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
}
