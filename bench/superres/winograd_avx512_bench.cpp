// One 64-to-64 layer of the 512-bit Winograd on one thread, in chunks of 12 tiles as the engine
// runs it: on a frame (activations of 33 MB, from memory) and on a patch whose activations stay
// in L2. The gap between the two is what the memory costs; effective GFLOP/s counts a direct
// convolution's multiply-adds, as network_bench does.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "fma_peak.h"
#include "platform/cpu/isa.h"
#include "platform/superres/winograd_avx512.h"

namespace {

using namespace platform::superres;

struct Floats {
    std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
    explicit Floats(std::size_t n, std::mt19937& random) {
        // 2 MB pages for the large buffers, as the engine asks for its activations.
        constexpr std::size_t page = std::size_t(2) << 20;
        const std::size_t align = n * sizeof(float) >= page ? page : 64;
        const std::size_t bytes = (n * sizeof(float) + align - 1) / align * align;
        data.reset(static_cast<float*>(std::aligned_alloc(align, bytes)));
        if (align == page) (void)madvise(data.get(), bytes, MADV_HUGEPAGE);
        std::uniform_real_distribution<float> unit(-1, 1);
        for (std::size_t i = 0; i < n; ++i) data.get()[i] = unit(random);
    }
};

void winogradLayer(benchmark::State& state) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) {
        state.SkipWithError("no AVX-512 here");
        return;
    }
    const int width = int(state.range(0)), height = int(state.range(1)), channels = 64, chunkTiles = 12;
    std::mt19937 random(1);
    const std::size_t pixels = std::size_t(width + 5) * (height + 5);
    const std::size_t positionStride = std::size_t(chunkTiles) * channels + 16;
    Floats in(pixels * channels, random), out(pixels * channels, random), weights(36u * channels * channels, random);
    Floats bias(channels, random), slopes(channels, random), scratch(2 * 36 * positionStride, random);
    const avx512::LayerData layer{channels, channels, channels, weights.data.get(), bias.data.get(), slopes.data.get()};
    const avx512::FrameData frame{width, height, in.data.get(), channels, out.data.get(), channels, nullptr};
    const int tilesX = (width + 3) / 4, tilesY = (height + 3) / 4;
    float* v = scratch.data.get();
    for (auto _ : state)
        for (int ty = 0; ty < tilesY; ++ty)
            for (int tx0 = 0; tx0 < tilesX; tx0 += chunkTiles)
                avx512::chunk(layer, frame, ty, tx0, std::min(chunkTiles, tilesX - tx0), v, v + 36 * positionStride,
                              positionStride);
    const double tiles = double(tilesX) * tilesY, flop = 2.0 * 9 * channels * channels * width * height;
    const double peak = fma_peak::measure(1);
    state.counters["tile_ns"] = benchmark::Counter(tiles * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
    state.counters["GFLOP"] = benchmark::Counter(flop / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["FMA_peak_GFLOP"] = peak;
    state.counters["ratio"] = benchmark::Counter(flop / 1e9 / peak, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(winogradLayer)
    ->ArgNames({"width", "height"})
    ->Args({480, 270})
    ->Args({48, 36})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
