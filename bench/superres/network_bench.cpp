// The network's time per frame, its effective GFLOP/s (a direct convolution's multiply-adds of
// every layer, times 2, over the time) and that figure's ratio to an FMA loop's peak measured in
// the same run with the same number of threads, with the CPU's ceiling beside it; the same for the
// fastest frame, and the median of each frame's ratio to a short peak run right after it.
//   arguments: input width, height, factor, threads (0: the engine's choice), Winograd allowed,
//   network (0: realesr-animevideov3, 1: realesr-general-x4v3, reduced by the engine below x4).
//   TARNVEL_BENCH_TILES=4 or 6 holds the engine's wide layers to F(4x4) or F(6x6), to measure its rule.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "fma_peak.h"
#include "platform/imaging/half.h"
#include "platform/superres/network.h"
#include "platform/superres/upscaler.h"

namespace {

using namespace platform::superres;

void networkFrame(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), factor = int(state.range(2));
    const int threads = state.range(3) > 0 ? int(state.range(3)) : 0;  // 0: the cores usable now
    const bool winograd = state.range(4) != 0;
    const bool general = state.range(5) != 0;
    const std::filesystem::path dir = TARNVEL_MODEL_DIR;
    const std::string name = general ? "realesrgan-x4fast" : "realesr-animevideov3-x" + std::to_string(factor);
    Network network;
    if (auto error = loadNetwork(dir / (name + ".param"), dir / (name + ".bin"), network)) {
        state.SkipWithError(error->description.c_str());
        return;
    }
    if (general) network.reduction = factor / 4.0;
    UpscalerOptions options;
    const char* tiles = std::getenv("TARNVEL_BENCH_TILES");
    options.inference = {winograd, threads, tiles ? std::atoi(tiles) : 0};
    std::unique_ptr<Upscaler> upscaler;
    if (auto error = Upscaler::make(network, width, height, options, upscaler)) {
        state.SkipWithError(error->description.c_str());
        return;
    }
    std::mt19937 random(1);
    std::uniform_int_distribution<int> sample(0, 1023);
    std::vector<std::uint16_t> source(std::size_t(4) * width * height);
    {
        std::vector<float> values(source.size());
        for (auto& v : values) v = float(sample(random)) / 1023;
        platform::imaging::unitToHalf(values.data(), source.data(), values.size());
    }
    std::vector<std::uint16_t> destination(std::size_t(4) * upscaler->outputWidth() * upscaler->outputHeight());
    auto run = [&] {
        upscaler->process(reinterpret_cast<const std::uint8_t*>(source.data()), std::size_t(8) * width,
                          reinterpret_cast<std::uint8_t*>(destination.data()),
                          std::size_t(8) * upscaler->outputWidth());
    };
    // First touch of every buffer and of oneDNN's kernels, and the frames over which the engine
    // times its schedules (winograd/choice.h: up to 11 frames).
    for (int i = 0; i < 16; ++i) run();
    // The fastest frame as well as the mean: the peak is the best of its runs, so on a machine
    // whose neighbours take cycles now and then the fastest frame is the like-for-like figure.
    // And each frame against a short peak run right after it (about 8 ms), so that both meet the
    // same neighbours: on a shared machine the peak of 15 threads has measured 722 to 1368 GFLOP/s
    // from one minute to the next. The time reported is the frames' alone.
    const double flop = 2.0 * network.multiplyAddsPerPixel() * width * height;
    double fastest = 1e9;
    std::vector<double> paired, peaks;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        run();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(took);
        fastest = std::min(fastest, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pool's workers stop looking for work
        peaks.push_back(fma_peak::measure(upscaler->inference().threads(), 1, 4'000'000));
        paired.push_back(flop / 1e9 / took / peaks.back());
    }
    for (auto* values : {&paired, &peaks})
        std::nth_element(values->begin(), values->begin() + std::ptrdiff_t(values->size() / 2), values->end());
    const double peak = fma_peak::measure(upscaler->inference().threads());
    state.counters["threads"] = upscaler->inference().threads();
    state.counters["tiles"] = upscaler->tiles();
    state.counters["winograd"] = upscaler->inference().winograd();
    state.counters["GFLOP"] = benchmark::Counter(flop / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["FMA_peak_GFLOP"] = peak;
    state.counters["ceiling_GFLOP"] = fma_peak::ceiling(upscaler->inference().threads());
    state.counters["ratio"] = benchmark::Counter(flop / 1e9 / peak, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["fastest_ms"] = fastest * 1e3;
    state.counters["fastest_ratio"] = flop / 1e9 / fastest / peak;
    state.counters["paired_ratio"] = paired[paired.size() / 2];  // the median frame's
    state.counters["paired_peak_GFLOP"] = peaks[peaks.size() / 2];
    state.SetLabel(upscaler->inference().implementations()[upscaler->inference().winograd() ? 3 : 0]);
}

}  // namespace

// All CPUs, the engine's own choice (0: all less those other processes keep busy), and 2 threads.
// Both networks at 480x270 x4; the animation network's x2 at 960x540 too, and its x4 at 240x135
// on all CPUs: how well a small frame feeds them.
void frames(benchmark::internal::Benchmark* b) {
    const long all = long(std::thread::hardware_concurrency());
    for (long general : {0, 1}) {
        for (long winograd : {1, 0}) {
            b->Args({480, 270, 4, all, winograd, general});
            b->Args({480, 270, 4, 2, winograd, general});
        }
        b->Args({480, 270, 4, 0, 1, general});
    }
    b->Args({960, 540, 2, all, 1, 0});
    b->Args({960, 540, 2, 2, 1, 0});
    b->Args({240, 135, 4, all, 1, 0});
}

BENCHMARK(networkFrame)
    ->ArgNames({"width", "height", "factor", "threads", "winograd", "general"})
    ->Apply(frames)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
