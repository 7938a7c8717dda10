// One layer of the engine's Winograd on one thread, in chunks of 12 tiles as the engine runs it,
// as F(4x4, 3x3) and as F(6x6, 3x3) on 512-bit and 256-bit registers. On a frame (64-channel activations of 33 MB, from
// memory) and on a patch whose activations stay in L2: the gap between the two is what the memory
// costs; effective GFLOP/s counts a direct convolution's multiply-adds, as network_bench does.
//   arguments: register bits (512 or 256), width, height, tile (4 or 6), input channels (64 outputs)
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench/superres/fma_peak.h"
#include "platform/cpu/isa.h"
#include "platform/superres/winograd/engine.h"
#include "platform/superres/winograd/kernels.h"

namespace {

using namespace platform::superres::winograd;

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

// Random half floats of magnitude below 1, as activations between layers.
std::vector<Half> randomHalves(std::size_t n, std::mt19937& random) {
    std::uniform_int_distribution<int> sign(0, 1), exponent(1, 14), mantissa(0, 1023);
    std::vector<Half> halves(n);
    for (Half& h : halves) h = Half(sign(random) << 15 | exponent(random) << 10 | mantissa(random));
    return halves;
}

void winogradLayer(benchmark::State& state) {
    const bool wide = state.range(0) == 512;
    if (wide ? platform::cpu::isa() != platform::cpu::Isa::avx512 : !Engine::available()) {
        state.SkipWithError(wide ? "no AVX-512 here" : "no AVX2 here");
        return;
    }
    const int width = int(state.range(1)), height = int(state.range(2)), tile = int(state.range(3));
    const int inputs = int(state.range(4)), inputStride = (inputs + 7) / 8 * 8, outputs = 64, chunkTiles = 12;
    const int positions = (tile + 2) * (tile + 2);
    std::mt19937 random(1);
    const Grid grid{width, height};
    const std::size_t pixels = grid.pixels();
    const std::size_t positionStride = std::size_t(chunkTiles) * outputs + 16;
    // The first layer reads floats (the frame's own channels), the others half floats.
    Floats in(pixels * inputStride, random);
    std::vector<Half> halvesIn = randomHalves(pixels * inputStride, random),
                      out = randomHalves(pixels * outputs, random);
    Floats weights(std::size_t(positions) * inputStride * outputs, random);
    Floats bias(outputs, random), slopes(outputs, random), scratch(2 * positions * positionStride, random);
    const LayerData layer{outputs, inputStride, outputs, weights.data.get(), bias.data.get(), slopes.data.get()};
    const bool first = inputs <= 8;
    const FrameData frame{
        grid,   first ? in.data.get() : nullptr, first ? nullptr : halvesIn.data(), inputStride, out.data(), outputs,
        nullptr};
    const int tilesX = (width + tile - 1) / tile, tilesY = (height + tile - 1) / tile;
    for (auto _ : state)
        for (int ty = 0; ty < tilesY; ++ty)
            for (int tx0 = 0; tx0 < tilesX; tx0 += chunkTiles)
                chunk(wide, tile, layer, frame, ty, tx0, std::min(chunkTiles, tilesX - tx0), scratch.data.get(),
                      positionStride);
    const double flop = 2.0 * 9 * inputs * outputs * width * height;
    const double peak = fma_peak::measure(1);
    state.counters["pixel_ns"] = benchmark::Counter(
        double(width) * height * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["GFLOP"] = benchmark::Counter(flop / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["FMA_peak_GFLOP"] = peak;
    state.counters["ratio"] = benchmark::Counter(flop / 1e9 / peak, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The network's 64-to-64 layers and its first, 3-to-64 one; sizes whose rows fill whole chunks of
// either tile.
BENCHMARK(winogradLayer)
    ->ArgNames({"bits", "width", "height", "tile", "inputs"})
    ->ArgsProduct({{512}, {480}, {270}, {4, 6}, {64, 3}})
    ->ArgsProduct({{512}, {72}, {24}, {4, 6}, {64}})
    ->ArgsProduct({{256}, {480}, {270}, {4, 6}, {64, 3}})
    ->ArgsProduct({{256}, {72}, {24}, {4, 6}, {64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
