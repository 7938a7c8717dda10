// Every back-end against the scalar network, and the choice of back-end on this CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include "engine_fixtures.h"
#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"
#include "platform/superres/inference.h"
#include "platform/superres/onednn.h"
#include "platform/superres/winograd_backend.h"

#include <dnnl.hpp>

using namespace engine_test;

namespace {

// Whether oneDNN has Winograd convolutions on this CPU (oneDNN 2.6: with AVX-512 only); the
// inference takes them for square layers of 16 channels or more where the engine's own cannot run.
bool oneDnnWinograd() {
    platform::superres::limitOneDnn();
    try {
        using dnnl::memory;
        dnnl::engine engine(dnnl::engine::kind::cpu, 0);
        const memory::desc data({1, 64, 16, 16}, memory::data_type::f32, memory::format_tag::any);
        const memory::desc weights({64, 64, 3, 3}, memory::data_type::f32, memory::format_tag::any);
        const memory::desc bias({64}, memory::data_type::f32, memory::format_tag::x);
        dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_winograd,
                                          data, weights, bias, data, {1, 1}, {1, 1}, {1, 1});
        dnnl::convolution_forward::primitive_desc pd(d, engine);
        return std::string(pd.impl_info_str()).find("wino") != std::string::npos;
    } catch (const dnnl::error&) {
        return false;
    }
}

}  // namespace

// Odd sizes reach the tails of oneDNN's blocked loops and of the engine's 4x4 and 6x6 tiles; 1x1
// is all border. Thread counts that the pool may or may not give in full. The engine's layers of
// 16 inputs or more run as F(6x6): a width of 6n + 1 reads one column past a padded row, 6n + 2
// reaches its end, and rows of 13 or 14 tiles end in a chunk of 1 or 2.
TEST(Inference, MatchesTheScalarConvolutionOnOddSizes) {
    struct Case {
        const char* name;
        Network network;
        int width, height, threads;
    };
    const Case cases[] = {
        {"real x4 network", realNetwork(4), 13, 7, 0},
        {"real general network", generalNetwork(), 9, 11, 0},
        {"narrow, r 2", randomNetwork(3, 8, 2, 1, 1), 1, 1, 0},
        {"narrow, r 2", randomNetwork(3, 8, 2, 1, 2), 17, 2, 1},
        {"wide, r 3", randomNetwork(2, 32, 3, 1, 3), 11, 9, 3},
        {"width 64, r 4", randomNetwork(4, 64, 4, 1, 4), 23, 5, 0},
        {"width 13, r 1", randomNetwork(3, 13, 1, 1, 5), 6, 9, 0},  // channels that fill no vector
        {"real x4 network, many tiles", realNetwork(4), 131, 37, 64},
        // Rows of 14 tiles: a full chunk of 12 and a short one; 24 channels: a 512-bit register and a half.
        {"width 24, r 2", randomNetwork(2, 24, 2, 1, 6), 53, 6, 0},
        {"width 32, r 2", randomNetwork(3, 32, 2, 1, 10), 79, 13, 0},
        {"width 64, r 1", randomNetwork(3, 64, 1, 1, 11), 78, 12, 2},
        {"width 16, r 2", randomNetwork(3, 16, 2, 1, 12), 32, 20, 0},  // the narrowest layers of F(6x6)
    };
    for (const auto& c : cases) {
        const Planes image = randomImage(c.width, c.height, 7);
        const Planes expected = scalarConvolutions(c.network, image);
        // Winograd with the wide layers held to F(6x6), to F(4x4), or by the engine's rule; direct.
        for (const auto& [winograd, tiles] :
             {std::pair{true, 6}, std::pair{true, 4}, std::pair{true, 0}, std::pair{false, 0}}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (winograd ? " winograd allowed, tiles " + std::to_string(tiles) : " direct") + " on " +
                         std::to_string(c.threads));
            std::unique_ptr<Inference> inference;
            auto error = Inference::make(c.network, c.width, c.height, {winograd, c.threads, tiles}, inference);
            ASSERT_FALSE(error) << error->description;
            // The engine's own Winograd, for every layer, wherever it may use AVX2; elsewhere oneDNN's
            // where this CPU has it, for the square layers of 16 channels or more.
            const bool wideSquare =
                std::any_of(c.network.convolutions.begin(), c.network.convolutions.end(),
                            [](const Convolution& l) { return l.inputs == l.outputs && l.inputs >= 16; });
            const bool winogradHere = WinogradNetwork::available() || (oneDnnWinograd() && wideSquare);
            EXPECT_EQ(inference->winograd(), winograd && winogradHere);
            bool sixBySix = false;
            for (const auto& name : inference->implementations()) {
                if (name.rfind("convolution", 0) == 0) {
                    EXPECT_EQ(name.find("ref"), std::string::npos) << name << " is oneDNN's slow reference kernel";
                }
                // Wherever AVX-512 is allowed, the engine takes its 512-bit kernels.
                if (name.rfind("convolution winograd", 0) == 0 && platform::cpu::isa() == platform::cpu::Isa::avx512) {
                    EXPECT_NE(name.find("avx512"), std::string::npos) << name;
                }
                sixBySix = sixBySix || name.find("winograd 6x6") != std::string::npos;
            }
            const bool wideInputs = std::any_of(c.network.convolutions.begin(), c.network.convolutions.end(),
                                                [](const Convolution& l) { return l.inputs >= 16; });
            EXPECT_EQ(sixBySix, inference->winograd() && WinogradNetwork::available() && wideInputs && tiles != 4);
            std::vector<float> last(expected.data.size(), NAN);
            for (int round = 0; round < 2; ++round) {  // the same result again from reused buffers
                ASSERT_FALSE(inference->updateThreads());
                error = inference->run(image.data.data(), last.data());
                ASSERT_FALSE(error) << error->description;
                // Winograd's transforms scale rounding errors: up to 1.1e-5 here against 4.6e-6 for
                // a direct sum in float32, and the engine keeps the activations between layers as
                // half floats, 11 significant bits: up to 2.2e-3 on the real x4 network. Both bounds
                // leave room for other CPUs.
                EXPECT_LT(maxDifference(last, expected.data), inference->winograd() ? 4e-3 : 2e-4);
            }
        }
    }
}

// Through the inference, the engine's first frames try each of its schedules in turn and the rest
// run the fastest: every frame gives the scalar network's outputs, and the same bytes as the first.
TEST(Inference, EveryFrameGivesTheSameBytes) {
    const Network network = randomNetwork(8, 32, 2, 1, 13);
    const Planes image = randomImage(161, 203, 14);
    const Planes expected = scalarConvolutions(network, image);
    for (const int tiles : {0, 4})
        for (const int threads : {1, 3, 16}) {
            SCOPED_TRACE("tiles " + std::to_string(tiles) + " on " + std::to_string(threads));
            std::unique_ptr<Inference> inference;
            ASSERT_FALSE(Inference::make(network, 161, 203, {true, threads, tiles}, inference));
            std::vector<float> first;
            for (int round = 0; round < 12; ++round) {
                std::vector<float> last(expected.data.size(), NAN);
                ASSERT_FALSE(inference->run(image.data.data(), last.data()));
                if (first.empty()) {
                    EXPECT_LT(maxDifference(last, expected.data), 4e-3);
                    first = last;
                }
                EXPECT_EQ(std::memcmp(last.data(), first.data(), last.size() * sizeof(float)), 0) << "frame " << round;
            }
        }
}

TEST(Inference, CancelledRunStopsWithTheSessionError) {
    const Network network = randomNetwork(6, 16, 2, 1, 8);
    const Planes image = randomImage(40, 30, 9);
    for (bool winograd : {true, false}) {
        std::unique_ptr<Inference> inference;
        ASSERT_FALSE(Inference::make(network, 40, 30, {winograd, 0}, inference));
        std::vector<float> last(std::size_t(12) * 40 * 30);
        const std::atomic<bool> cancel{true};
        const auto error = inference->run(image.data.data(), last.data(), &cancel);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, errorCode::sessionEnded);
    }
}

// Below AVX-512 (or with TARNVEL_MAX_ISA=AVX2) oneDNN has no Winograd and the engine's own runs on
// 256-bit registers. On an AVX-512 machine the comparisons with the scalar network run again in
// child processes held to each width (the limit is read once per process): AVX2, and AVX512.
TEST(Inference, FollowsTheInstructionSetLimit) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) {
        EXPECT_FALSE(oneDnnWinograd());
        return;
    }
    for (const char* limit : {"AVX2", "AVX512"}) {
        const std::string command =
            std::string("TARNVEL_MAX_ISA=") + limit + " /proc/" + std::to_string(getpid()) +
            "/exe --gtest_filter='Inference.*:Upscaler.Reduction*-Inference.FollowsTheInstructionSetLimit'"
            " > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << limit;
    }
}

// The engine makes its layers on the pool's threads: weights the system refuses to hold on one of them
// are the engine's error on the caller's thread, not the end of the process. The process is held to
// a little more address space than it has, with a 512-channel layer whose weights need 64 MB more.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

[[noreturn]] void makeUnderALimit() {
    const Network network = randomNetwork(3, 512, 1, 1, 1);
    platform::cpu::parallelFor(64, 1, [](std::size_t, std::size_t) {});  // the workers exist first
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(32) << 20);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
    std::unique_ptr<Backend> engine;
    const auto error = WinogradNetwork::make(network, 32, 32, 4, engine);
    std::exit(error && error->description == "Not enough memory for the network." && !engine ? 0 : 1);
}

}  // namespace
#endif

TEST(Inference, EngineReportsWeightsTheSystemRefuses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#else
    if (!WinogradNetwork::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(makeUnderALimit(), testing::ExitedWithCode(0), "");
#endif
}

// What a back-end keeps whatever its input's size comes off a session's budget before the tiles are sized:
// made and run for an input of a few pixels, whose activations take next to nothing, an inference holds no
// more than fixedBytes says (the engine's transformed weights are twice its scratch for the general network).
TEST(Inference, HoldsNoMoreThanItsFixedBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow of every allocation is resident too";
#else
    const auto residentBytes = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, resident = 0;
        statm >> size >> resident;
        return resident * std::size_t(sysconf(_SC_PAGESIZE));
    };
    struct Case {
        const char* name;
        Network network;
        InferenceOptions options;
    };
    const Case cases[] = {{"animation, the engine's Winograd", realNetwork(4), {}},
                          {"general, the engine's Winograd", generalNetwork(), {}},
                          {"general, oneDNN", generalNetwork(), {.winograd = false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.options.winograd && !WinogradNetwork::available()) continue;
        constexpr int side = 16;
        std::vector<float> input(3 * side * side, 0.5f),
            last(std::size_t(c.network.convolutions.back().outputs) * side * side);
        const std::size_t before = residentBytes();
        std::unique_ptr<Inference> inference;
        const auto error = Inference::make(c.network, side, side, c.options, inference);
        ASSERT_FALSE(error) << error->description;
        ASSERT_FALSE(inference->run(input.data(), last.data()));
        const double held = double(residentBytes()) - double(before);
        const double fixed = double(Inference::fixedBytes(c.network, c.options));
        // A little more for the threads' stacks and the small activations.
        EXPECT_LE(held, fixed * 1.1 + double(4 << 20)) << "fixed " << fixed;
    }
#endif
}
