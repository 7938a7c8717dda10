// Resampling 3840x2160 -> 1920x1080 and 1280x720 -> 1920x1080, ours against libswscale's Lanczos
// on the same picture. Ours splits rows over every core; libswscale runs once with its own slice
// threads on every core (the "threads" option) and once single-threaded, so both the all-core and
// the per-core comparison are in one run. Time is wall-clock; "CPU" is the whole process's CPU
// time, the work a frame costs summed over every core.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "frames/geometry.h"
#include "platform/imaging/scale.h"

namespace {
struct Size {
    int width, height;
};
constexpr Size sizes[][2] = {{{3840, 2160}, {1920, 1080}}, {{1280, 720}, {1920, 1080}}};

// A picture with edges, gradients and noise; the content does not change either side's speed.
void paint(std::uint8_t* data, int width, int height, std::size_t rowBytes) {
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* p = data + y * rowBytes + 4 * x;
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) * 200 + 20);
            p[2] = static_cast<std::uint8_t>(seed >> 24);
            p[3] = 255;
        }
}

void ours(benchmark::State& state) {
    const Size from = sizes[state.range(1)][0], to = sizes[state.range(1)][1];
    hwy::SetSupportedTargetsForTest(state.range(0));
    Raster source = makeRaster(from.width, from.height);
    Raster result = makeRaster(to.width, to.height);
    paint(static_cast<std::uint8_t*>(source.data), from.width, from.height, source.rowBytes);
    for (auto _ : state) {
        if (platform::imaging::scale(source.view(), result.view())) state.SkipWithError("scale failed");
        benchmark::DoNotOptimize(result.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * to.width * to.height);
    hwy::SetSupportedTargetsForTest(0);
}

// Through resample, with the new raster's allocation that the frame loop pays for.
void oursResample(benchmark::State& state) {
    const Size from = sizes[state.range(0)][0], to = sizes[state.range(0)][1];
    Raster source = makeRaster(from.width, from.height);
    paint(static_cast<std::uint8_t*>(source.data), from.width, from.height, source.rowBytes);
    for (auto _ : state) {
        // A raster over the source's memory that leaves it to the source: each round resamples the same picture.
        Raster result =
            resample(Raster{source.width, source.height, source.rowBytes, source.data, {}}, to.width, to.height);
        benchmark::DoNotOptimize(result.data);
    }
    state.SetItemsProcessed(state.iterations() * to.width * to.height);
}

void swscale(benchmark::State& state) {
    const Size from = sizes[state.range(1)][0], to = sizes[state.range(1)][1];
    const auto threads = state.range(0) ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
    SwsContext* context = sws_alloc_context();
    av_opt_set_int(context, "srcw", from.width, 0);
    av_opt_set_int(context, "srch", from.height, 0);
    av_opt_set_int(context, "src_format", AV_PIX_FMT_RGBA, 0);
    av_opt_set_int(context, "dstw", to.width, 0);
    av_opt_set_int(context, "dsth", to.height, 0);
    av_opt_set_int(context, "dst_format", AV_PIX_FMT_RGBA, 0);
    av_opt_set_int(context, "sws_flags", SWS_LANCZOS, 0);
    av_opt_set_int(context, "threads", threads, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        state.SkipWithError("sws_init_context failed");
        return;
    }
    AVFrame* source = av_frame_alloc();
    AVFrame* result = av_frame_alloc();
    for (auto [frame, size] : {std::pair{source, from}, std::pair{result, to}}) {
        frame->width = size.width;
        frame->height = size.height;
        frame->format = AV_PIX_FMT_RGBA;
        av_frame_get_buffer(frame, 64);
    }
    paint(source->data[0], from.width, from.height, source->linesize[0]);
    for (auto _ : state) {
        if (sws_scale_frame(context, result, source) < 0) state.SkipWithError("sws_scale_frame failed");
        benchmark::DoNotOptimize(result->data[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * to.width * to.height);
    state.SetLabel(std::to_string(threads) + " threads");
    av_frame_free(&source);
    av_frame_free(&result);
    sws_freeContext(context);
}
}  // namespace

// Arguments: Highway target (0: chosen at run time), size pair (0: 3840x2160 -> 1920x1080, 1: 1280x720 -> 1920x1080).
BENCHMARK(ours)
    ->ArgsProduct({{0, HWY_SCALAR}, {0, 1}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(oursResample)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
// Arguments: all cores (1) or one thread (0), size pair.
BENCHMARK(swscale)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
