// Each of the engine's candidate schedules held for every frame, on the real networks: the frame
// times that its schedule trial (winograd/choice.h) chooses from, and what a frame costs when the
// trial runs a schedule that loses.
//   arguments: input width, height, threads, network (0: realesr-animevideov3 x4, 1: realesrgan-x4fast),
//   schedule (its index among the candidates; past the last, the benchmark is skipped).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/superres/network.h"
#include "platform/superres/winograd/engine.h"

namespace {

using namespace platform::superres;

void scheduleFrame(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const bool general = state.range(3) != 0;
    const int schedule = int(state.range(4));
    const std::filesystem::path dir = TARNVEL_MODEL_DIR;
    const std::string name = general ? "realesrgan-x4fast" : "realesr-animevideov3-x4";
    Network network;
    if (auto error = loadNetwork(dir / (name + ".param"), dir / (name + ".bin"), network)) {
        state.SkipWithError(error->description.c_str());
        return;
    }
    std::vector<winograd::Convolution> convolutions;
    for (const Convolution& c : network.convolutions)
        convolutions.push_back(
            {c.inputs, c.outputs, c.weights.data(), c.bias.data(), c.slopes.empty() ? nullptr : c.slopes.data()});
    std::unique_ptr<winograd::Engine> engine;
    if (winograd::Engine::make(convolutions, width, height, threads, {0, schedule, {}}, engine) !=
        winograd::Engine::Made::made) {
        state.SkipWithError("no engine on this CPU");
        return;
    }
    if (engine->schedule() != schedule) {
        state.SkipWithError("no such schedule for these threads");
        return;
    }
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(0, 1);
    std::vector<float> input(std::size_t(3) * width * height),
        last(std::size_t(network.convolutions.back().outputs) * width * height);
    for (float& v : input) v = sample(random);
    for (int i = 0; i < 3; ++i) engine->run(input.data(), last.data(), threads, nullptr);
    for (auto _ : state) engine->run(input.data(), last.data(), threads, nullptr);
    state.counters["schedules"] = engine->schedules();
}

void cases(benchmark::internal::Benchmark* b) {
    const long all = long(std::thread::hardware_concurrency());
    for (long threads : {all, 2L})
        for (long schedule = 0; schedule < 5; ++schedule) {
            b->Args({480, 270, threads, 0, schedule});
            b->Args({960, 540, threads, 0, schedule});
        }
}

}  // namespace

BENCHMARK(scheduleFrame)
    ->ArgNames({"width", "height", "threads", "general", "schedule"})
    ->Apply(cases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK_MAIN();
