/*
 * Checks parallelFor by counting how often each index is visited, first from one thread and then
 * from four at once. The cover lambda holds its counters per call, so concurrent callers share
 * nothing in the test but the failure count.
 */
#include "platform/imaging/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Every index is covered exactly once, in pieces of at least the grain, also while other threads
// share the workers.
TEST(ParallelFor, CoversEveryIndexOnceEvenWithCallersOnSeveralThreads) {
    auto cover = [](std::size_t count, std::size_t grain) {
        std::vector<std::atomic<int>> seen(count);
        std::atomic<bool> shortPiece{false};
        platform::imaging::parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
            // Only the piece that ends at count may be shorter than the grain: 1000 by 3 cannot
            // divide evenly and leaves one index over.
            if (end - begin < grain && end != count) shortPiece = true;
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        // Plain reads suffice here, as parallelFor has to be finished with the body when it
        // returns.
        for (std::size_t i = 0; i < count; ++i)
            if (seen[i] != 1) return false;
        return !shortPiece;
    };
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {7, 1}, {1000, 3}, {1000, 1000}, {12345, 16}};
    for (const auto& [count, grain] : cases) EXPECT_TRUE(cover(count, grain)) << count << " by " << grain;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                if (!cover(997, 5)) ++failures;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
}
