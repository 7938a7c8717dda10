// Which schedule the frames keep, from scripted frame times.
#include <gtest/gtest.h>

#include <vector>

#include "platform/superres/winograd/choice.h"

using platform::superres::winograd::chunkTiles;
using platform::superres::winograd::ScheduleTrial;

// A thread's V within half of L2, in whole groups of 6 tiles, from 12 to 30.
TEST(ChunkTiles, FillHalfOfLevelTwo) {
    struct Case {
        std::size_t cacheBytes;
        int channels, tiles;
    };
    const Case cases[] = {
        {512 << 10, 64, 12},  // 16 tiles fit: one group short of 18
        {1 << 20, 64, 30},    // 32 fit
        {2 << 20, 64, 30},    // no more than 30
        {1 << 20, 128, 12},   // 16 fit
        {256 << 10, 64, 12},  // 8 fit, yet at least 12
        {0, 64, 12},         {(1 << 20) + 1, 48, 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chunkTiles(c.cacheBytes, c.channels), c.tiles) << c.cacheBytes << " " << c.channels;
}

TEST(ScheduleTrial, KeepsTheFastestTimedFrameOnThePlannedThreads) {
    struct Frame {
        int threads;
        double seconds;
    };
    struct Case {
        const char* name;
        int candidates;
        std::vector<int> predictors;
        std::vector<Frame> frames;  // from the first, which runs candidate 0 untimed
        std::vector<int> ran;       // the candidate of each frame
        int chosen;
    };
    const Case cases[] = {
        {"one candidate: kept from the start", 1, {}, {}, {}, 0},
        // Candidate 1 is more than a tenth slower than 2 and does not run again; 0 is within it.
        {"the fastest of the close ones' two frames",
         3,
         {},
         {{4, 0.1}, {4, 3.2}, {4, 4}, {4, 3}, {4, 2.5}, {4, 3.1}},
         {0, 0, 1, 2, 0, 2},
         0},
        {"none close: settled after one round", 3, {}, {{4, 1}, {4, 5}, {4, 3}, {4, 4}}, {0, 0, 1, 2}, 1},
        // The cold first frame is not counted, however fast.
        {"the first frame untimed", 2, {}, {{4, 0.001}, {4, 3}, {4, 2}}, {0, 0, 1}, 1},
        // A frame on fewer threads than planned is not counted: candidate 1's fast frames ran on 2, so it
        // runs again, and never beats 0.
        {"frames on fewer threads untimed", 2, {}, {{4, 1}, {4, 3}, {2, 1}, {4, 3}, {2, 1}}, {0, 0, 1, 0, 1}, 0},
        {"more threads than planned count", 2, {}, {{4, 1}, {8, 3}, {8, 2}}, {0, 0, 1}, 1},
        // Candidates 2 and 3 follow 0's time: 0 took more than a quarter longer than 1, so neither runs.
        {"passed over by their predictor", 4, {-1, -1, 0, 0}, {{4, 1}, {4, 3}, {4, 2}}, {0, 0, 1}, 1},
        // 0 took less than a quarter longer than the fastest so far: 2 runs, and wins; 3 then is skipped
        // for 0's time against 2's.
        {"tried when their predictor was close",
         4,
         {-1, -1, 0, 0},
         {{4, 1}, {4, 2.4}, {4, 2}, {4, 1.5}},
         {0, 0, 1, 2},
         2},
        {"a tie keeps the first",
         3,
         {},
         {{4, 1}, {4, 2}, {4, 2}, {4, 2}, {4, 2}, {4, 2}, {4, 2}},
         {0, 0, 1, 2, 0, 1, 2},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleTrial trial(c.candidates, 4, c.predictors);
        std::vector<int> ran;
        for (const Frame& f : c.frames) {
            ASSERT_FALSE(trial.settled());
            ran.push_back(trial.next());
            trial.finished(f.threads, f.seconds);
        }
        ASSERT_TRUE(trial.settled());
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(trial.chosen(), c.chosen);
        EXPECT_EQ(trial.next(), c.chosen);
        trial.finished(4, 1e-9);  // later frames change nothing
        EXPECT_EQ(trial.chosen(), c.chosen);
    }
}
