// fill and read of 1920x1080 and 3840x2160 pictures through half-float RGBA buffers, against a
// plain memcpy of the raster's bytes (the 8-bit side) and of the buffer's (the half-float side).
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frames/buffers.h"
#include "platform/imaging/half.h"

namespace {
using namespace platform::pixels;
// Sets up one picture per run outside the timed loop and then times a single direction of
// conversion, so neither painting nor allocating the pair is measured. The two conversion
// benchmarks can be held to one Highway target, while the memcpy benchmark gives the floor for
// either side. Throughput is counted in 8-bit raster bytes throughout, which keeps the rates
// comparable.
constexpr std::int64_t sizes[][2] = {{1920, 1080}, {3840, 2160}};

struct Frame {
    Raster raster;
    std::shared_ptr<Buffer> buffer;
    explicit Frame(int size) {
        const auto [width, height] = sizes[size];
        raster = makeRaster(width, height);
        auto* bytes = static_cast<std::uint8_t*>(raster.data);
        // The product is cut to its low byte, so the pattern wraps: i = 36 gives 252 and i = 37
        // gives 259 - 256 = 3. As 7 is odd, 256 bytes in a row take every value once.
        for (std::int64_t i = 0; i < raster.rowBytes * height; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        buffer = makeBuffer(makePool({{pixelFormatKey, rgbaHalf}, {widthKey, width}, {heightKey, height}}));
        // Gives readBuffer real contents to convert, and touches the buffer's memory before timing
        // starts.
        buffers::fill(*buffer, raster);
    }
    std::int64_t rasterBytes() const { return raster.rowBytes * raster.height; }
};

// Arguments: Highway target (0: chosen at run time), size.
void fillBuffer(benchmark::State& state) {
    hwy::SetSupportedTargetsForTest(state.range(0));
    Frame frame(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        buffers::fill(*frame.buffer, frame.raster);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * frame.rasterBytes());
    // The restriction is process-wide, so without this reset later benchmarks would stay on the
    // last target.
    hwy::SetSupportedTargetsForTest(0);
}

void readBuffer(benchmark::State& state) {
    hwy::SetSupportedTargetsForTest(state.range(0));
    Frame frame(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        // The raster is created and dropped in each round, so that cost is timed too, whereas
        // fillBuffer reuses one buffer.
        Raster raster = buffers::read(*frame.buffer);
        benchmark::DoNotOptimize(raster.data);
    }
    state.SetBytesProcessed(state.iterations() * frame.rasterBytes());
    hwy::SetSupportedTargetsForTest(0);
}

// Arguments: size, bytes per pixel copied (4: the raster's, 8: the buffer's).
void copy(benchmark::State& state) {
    const auto [width, height] = sizes[state.range(0)];
    const auto bytes = static_cast<std::size_t>(width * height * state.range(1));
    std::vector<std::uint8_t> from(bytes, 1), to(bytes, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    // Counts 4 bytes a pixel even when 8 are copied: at 1920x1080 that is 8,294,400 reported for
    // 16,588,800 moved.
    state.SetBytesProcessed(state.iterations() * width * height * 4);
}
}  // namespace

BENCHMARK(fillBuffer)
    ->ArgsProduct({{0, HWY_SCALAR}, {0, 1}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(readBuffer)
    ->ArgsProduct({{0, HWY_SCALAR}, {0, 1}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(copy)->ArgsProduct({{0, 1}, {4, 8}})->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
