// The engine's passes against the scalar network: every schedule and any number of threads give
// the same bytes, a frame completes on whatever threads come (down to a forked child's one), and
// the schedule the frames keep follows their times.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/superres/engine_fixtures.h"
#include "platform/superres/winograd/engine.h"
#include "platform/superres/winograd_backend.h"

using namespace engine_test;
namespace winograd = platform::superres::winograd;

namespace {

bool same(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A frame large enough for many bands and strips, on a network with F(6x6) and F(4x4) layers; 157
// columns and 205 rows are 6n + 1 and 4n + 1, whose last tiles read the most past the frame.
struct Fixture {
    Network network = randomNetwork(8, 32, 2, 1, 13);
    Planes image = randomImage(157, 205, 14);
    Planes expected = scalarConvolutions(network, image);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

std::unique_ptr<winograd::Engine> makeEngine(int threads, const winograd::Options& options) {
    const Fixture& f = fixture();
    std::unique_ptr<winograd::Engine> engine;
    if (winograd::Engine::make(engineConvolutions(f.network), f.image.width, f.image.height, threads, options,
                               engine) != winograd::Engine::Made::made)
        return nullptr;
    return engine;
}

}  // namespace

// Planned for 3 threads (every schedule, strips that are each one thread's among them) and for 16
// (no strip each), each schedule runs on the threads planned, on 2 and on 1: a chunk whose thread
// does not come is run by another. The runs are repeated because a chunk that ran too early would
// differ only now and then.
TEST(WinogradEngine, EveryScheduleGivesTheSameBytesOnAnyThreads) {
    if (!winograd::Engine::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    const Fixture& f = fixture();
    std::vector<float> first;
    // Chunks of 12 tiles, whatever this CPU's rule: 157 columns then make a strip for each of 3 threads.
    for (const int planned : {3, 16}) {
        const int schedules = makeEngine(planned, {0, -1, {}, 12})->schedules();
        EXPECT_EQ(schedules, planned == 3 ? 5 : 3);
        for (int schedule = 0; schedule < schedules; ++schedule) {
            const auto engine = makeEngine(planned, {0, schedule, {}, 12});
            ASSERT_TRUE(engine);
            for (const int threads : {planned, 2, 1})
                for (int round = 0; round < 3; ++round) {
                    SCOPED_TRACE("schedule " + std::to_string(schedule) + " of " + std::to_string(planned) + " on " +
                                 std::to_string(threads));
                    std::vector<float> last(f.expected.data.size(), NAN);
                    ASSERT_TRUE(engine->run(f.image.data.data(), last.data(), threads, nullptr));
                    if (first.empty()) {
                        EXPECT_LT(maxDifference(last, f.expected.data), 2e-3);
                        first = last;
                    }
                    EXPECT_TRUE(same(last, first));
                }
        }
    }
}

// Chunks of any number of tiles, fewer than a group of 6 or several groups with a short last one,
// give the same bytes under every schedule: a tile's products do not depend on the tiles beside it.
TEST(WinogradEngine, EveryChunkSizeGivesTheSameBytes) {
    if (!winograd::Engine::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    const Fixture& f = fixture();
    std::vector<float> first;
    for (const int chunk : {1, 5, 13, 30}) {
        const int schedules = makeEngine(3, {0, -1, {}, chunk})->schedules();
        for (int schedule = 0; schedule < schedules; ++schedule) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", schedule " + std::to_string(schedule));
            const auto engine = makeEngine(3, {0, schedule, {}, chunk});
            ASSERT_TRUE(engine);
            std::vector<float> last(f.expected.data.size(), NAN);
            ASSERT_TRUE(engine->run(f.image.data.data(), last.data(), 3, nullptr));
            if (first.empty()) {
                EXPECT_LT(maxDifference(last, f.expected.data), 2e-3);
                first = last;
            }
            EXPECT_TRUE(same(last, first));
        }
    }
}

// A child made by fork has none of the pool's workers: its frames run on its one thread, whatever
// the engine was planned for, and give the same bytes.
TEST(WinogradEngine, ForkedChildRunsTheFrameAlone) {
    if (!winograd::Engine::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    const Fixture& f = fixture();
    const int schedules = makeEngine(8, {})->schedules();
    std::vector<float> expected(f.expected.data.size());
    ASSERT_TRUE(makeEngine(8, {0, 0, {}})->run(f.image.data.data(), expected.data(), 8, nullptr));
    for (int schedule = 0; schedule < schedules; ++schedule) {
        SCOPED_TRACE("schedule " + std::to_string(schedule));
        const auto engine = makeEngine(8, {0, schedule, {}});
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::vector<float> last(expected.size(), NAN);
            const bool ran = engine->run(f.image.data.data(), last.data(), 8, nullptr);
            _exit(ran && same(last, expected) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// With a scripted clock, the frames keep the candidate whose frames took least, and every frame,
// timed or not, gives the same bytes.
TEST(WinogradEngine, KeepsTheScheduleItsClockFindsFastest) {
    if (!winograd::Engine::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    const Fixture& f = fixture();
    const int schedules = makeEngine(4, {})->schedules();
    for (int fastest = 0; fastest < schedules; ++fastest) {
        SCOPED_TRACE("fastest " + std::to_string(fastest));
        // Each frame reads the clock as it starts and as it ends; the fastest candidate's frames take
        // 1 s, the others' 1.2 s. The first frame runs candidate 0, then each runs once in turn
        // (none lost by enough to be passed over), and none is close enough to the fastest to run again.
        int frame = 0, reads = 0;
        double clock = 0;
        auto engine = makeEngine(4, {0, -1, [&] {
                                         if (reads++ % 2 == 0) return clock;
                                         const int candidate = frame == 0 ? 0 : (frame - 1) % schedules;
                                         ++frame;
                                         return clock += candidate == fastest ? 1 : 1.2;
                                     }});
        std::vector<float> first;
        for (int round = 0; round < schedules + 3; ++round) {
            EXPECT_EQ(engine->schedule(), round <= schedules ? -1 : fastest);
            std::vector<float> last(f.expected.data.size(), NAN);
            ASSERT_TRUE(engine->run(f.image.data.data(), last.data(), 4, nullptr));
            if (first.empty()) first = last;
            EXPECT_TRUE(same(last, first)) << "frame " << round;
        }
        EXPECT_EQ(engine->schedule(), fastest);
    }
}
