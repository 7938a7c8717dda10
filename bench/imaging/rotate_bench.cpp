// Quarter turns of 1920x1080 and 3840x2160 rasters against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>

#include "frames/geometry.h"
#include "platform/imaging/rotate.h"

namespace {
// Times a quarter turn at two levels, the bare kernel writing into a raster that already exists
// and the call that returns a new one, with a same-size memcpy as the floor. Sources are painted
// before timing, and throughput counts the source's bytes in every case, so the rates compare
// directly.
constexpr std::int64_t sizes[][2] = {{1920, 1080}, {3840, 2160}};

Raster painted(std::int64_t width, std::int64_t height) {
    Raster raster = makeRaster(width, height);
    // Writing every byte, row padding included, brings the memory in before the timed loop; the
    // constant value means the result says nothing about correctness.
    std::memset(raster.data, 0x5A, static_cast<std::size_t>(raster.rowBytes * height));
    return raster;
}

// Arguments: Highway target (0: chosen at run time), size.
void rotate90(benchmark::State& state) {
    hwy::SetSupportedTargetsForTest(state.range(0));
    const auto [width, height] = sizes[state.range(1)];
    // The target swaps the sides: a 1920x1080 source needs one 1080 wide and 1920 high.
    Raster source = painted(width, height), turned = painted(height, width);
    for (auto _ : state) {
        // A result that tests true means failure. Only one direction is timed here; rotateRaster
        // covers both.
        if (platform::imaging::rotate90(source.view(), turned.view(), true)) state.SkipWithError("rotate90 failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * source.rowBytes * height);
    // Lifts the process-wide limit; rotateRaster sets no target itself and relies on this.
    hwy::SetSupportedTargetsForTest(0);
}

// As the frame loop calls it, with the new raster's allocation.
void rotateRaster(benchmark::State& state) {
    const auto [width, height] = sizes[state.range(0)];
    Raster source = painted(width, height);
    for (auto _ : state) {
        Raster turned = rotate(source, state.range(1) != 0);
        benchmark::DoNotOptimize(turned.data);
    }
    state.SetBytesProcessed(state.iterations() * source.rowBytes * height);
}

void copy(benchmark::State& state) {
    const auto [width, height] = sizes[state.range(0)];
    Raster source = painted(width, height), target = painted(width, height);
    for (auto _ : state) {
        std::memcpy(target.data, source.data, static_cast<std::size_t>(source.rowBytes * height));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * source.rowBytes * height);
}
}  // namespace

BENCHMARK(rotate90)
    ->ArgsProduct({{0, HWY_SCALAR}, {0, 1}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
// The second argument is the direction flag passed to rotate, so each size runs with true and then
// false.
BENCHMARK(rotateRaster)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(copy)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
