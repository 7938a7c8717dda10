// The engine as it runs on AVX-512 CPUs, on any CPU with AVX2: this program builds the 512-bit
// kernels on SIMDe's portable intrinsics, and its instruction set reports AVX-512 (see extra.cmake),
// so the engine takes those kernels for every layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_fixtures.h"
#include "platform/cpu/isa.h"
#include "platform/superres/winograd/kernel_check.h"
#include "platform/superres/winograd_backend.h"

using namespace engine_test;

namespace {
const char* const heldBack = "no AVX2 to run the 512-bit kernels on, or TARNVEL_MAX_ISA holds them back";
}  // namespace

// As the engine's own test of odd sizes: the tails of 4x4 and 6x6 tiles, chunks of 1 or 2 tiles at
// a row's end and groups of products split at its end, channel counts that fill no 512-bit register
// or one and a half, more outputs than one pass of products takes, and a 1x1 frame.
TEST(Avx512Kernels, MatchTheScalarConvolutionOnOddSizes) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) GTEST_SKIP() << heldBack;
    struct Case {
        const char* name;
        Network network;
        int width, height, threads;
    };
    const Case cases[] = {
        {"real x4 network", realNetwork(4), 13, 7, 2},
        {"real general network", generalNetwork(), 9, 11, 1},
        {"narrow, r 2", randomNetwork(3, 8, 2, 1, 1), 1, 1, 1},
        {"width 13, r 1", randomNetwork(3, 13, 1, 1, 5), 6, 9, 1},
        {"width 24, r 2", randomNetwork(2, 24, 2, 1, 6), 53, 6, 3},
        {"width 64, r 1", randomNetwork(3, 64, 1, 1, 11), 78, 12, 2},
        {"width 16, r 2", randomNetwork(3, 16, 2, 1, 12), 32, 20, 1},
        {"width 32, r 2, many bands", randomNetwork(6, 32, 2, 1, 13), 41, 103, 3},
        {"width 80, r 1", randomNetwork(3, 80, 1, 1, 14), 20, 7, 1},  // more channels than a tile's columns carry over
    };
    for (const auto& c : cases)
        for (const int tiles : {4, 6}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " tiles " + std::to_string(tiles) + " on " + std::to_string(c.threads));
            const Planes image = randomImage(c.width, c.height, 7);
            const Planes expected = scalarConvolutions(c.network, image);
            std::unique_ptr<Backend> engine;
            auto error = WinogradNetwork::make(c.network, c.width, c.height, c.threads, engine, {tiles, -1, {}});
            ASSERT_FALSE(error) << error->description;
            for (const auto& name : engine->implementations())
                EXPECT_NE(name.find("avx512"), std::string::npos) << name;
            std::vector<float> last(expected.data.size(), NAN);
            for (int round = 0; round < 2; ++round) {  // the same result again from reused buffers
                error = engine->run(image.data.data(), last.data(), c.threads, nullptr);
                ASSERT_FALSE(error) << error->description;
                EXPECT_LT(maxDifference(last, expected.data), 2e-3);
            }
        }
}

// Every schedule the frames may keep, with the 512-bit kernels, on one thread and on three: the
// scalar network's outputs, and the same bytes whichever schedule and threads ran them.
TEST(Avx512Kernels, EveryScheduleGivesTheSameBytes) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) GTEST_SKIP() << heldBack;
    const Network network = randomNetwork(6, 32, 2, 1, 15);
    const Planes image = randomImage(40, 61, 16);
    const Planes expected = scalarConvolutions(network, image);
    std::unique_ptr<Backend> engine;
    ASSERT_FALSE(WinogradNetwork::make(network, 40, 61, 3, engine));
    const int schedules = static_cast<const WinogradNetwork&>(*engine).engine().schedules();
    std::vector<float> first;
    for (int schedule = 0; schedule < schedules; ++schedule)
        for (const int threads : {1, 3}) {
            SCOPED_TRACE("schedule " + std::to_string(schedule) + " on " + std::to_string(threads));
            ASSERT_FALSE(WinogradNetwork::make(network, 40, 61, 3, engine, {0, schedule, {}}));
            std::vector<float> last(expected.data.size(), NAN);
            const auto error = engine->run(image.data.data(), last.data(), threads, nullptr);
            ASSERT_FALSE(error) << error->description;
            EXPECT_LT(maxDifference(last, expected.data), 2e-3);
            if (first.empty()) first = last;
            EXPECT_EQ(std::memcmp(first.data(), last.data(), last.size() * sizeof(float)), 0);
        }
}

// Each 512-bit kernel on its own, held to the scratch that kernels.h promises is enough.
TEST(Avx512Kernels, MatchTheScalarConvolutionWithinTheirScratch) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) GTEST_SKIP() << heldBack;
    for (const kernel_check::Case& c : kernel_check::cases()) kernel_check::check(true, c);
}
