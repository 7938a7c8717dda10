#pragma once
// Prefetching for the network's last layer, which writes planes: each tile leaves only a few bytes
// in each line of each plane (16 or 24 per row and channel), and without help every one of those
// stores waits on memory (a third of that layer's time). Include inside a `#pragma GCC target`
// region that has prfchw, so that the prefetches are for writing.
#include <cstddef>

namespace platform::superres {

// Fetches for writing, share `step` of `steps`, the lines that a chunk will write: `pixels` outputs
// from x0 in each of the `tileRows` rows from y0 (fewer at the frame's foot), in every one of the
// `channels` planes of width x height. Called between a chunk's products, so the fetches overlap
// them. Static, so that each instruction set's file has its own copy, and always inlined: a call to
// a function that only prefetches is dropped as having no effect.
__attribute__((always_inline)) static inline void fetchPlanes(float* planes, int width, int height, int channels,
                                                              int tileRows, int y0, int x0, int pixels, int step,
                                                              int steps) {
    const int rows = height - y0 < tileRows ? height - y0 : tileRows, runs = channels * rows;
    const std::size_t plane = std::size_t(height) * width, bytes = std::size_t(pixels) * sizeof(float);
    for (int run = step * runs / steps; run < (step + 1) * runs / steps; ++run) {
        const char* at = reinterpret_cast<const char*>(planes + std::size_t(run / rows) * plane +
                                                       std::size_t(y0 + run % rows) * width + x0);
        for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset, 1, 3);
        __builtin_prefetch(at + bytes - 1, 1, 3);
    }
}

}  // namespace platform::superres
