#pragma once
// The network's last layer writes planes, and each tile leaves only a few bytes in each line of
// each plane (16 or 24 per row and channel): here, fetching those lines ahead and storing four
// pixels at a time. Include inside a `#pragma GCC target` region that has prfchw, so that the
// prefetches are for writing.
#include <immintrin.h>

#include "platform/superres/winograd/avx512_isa.h"

#include <cstddef>

namespace platform::superres::winograd {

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

// Four pixels of a row (one 512-bit vector of 16 channels each) into the planes of channels first
// on, of which `channels` remain: turned in registers into 16 channels of four pixels (in each
// 128-bit lane L, r[i] holds channel 4L + i), one 4-float store a plane. Static and compiled for
// AVX-512 by attribute, as fetchPlanes is static, whatever region includes it.
__attribute__((target(TARNVEL_AVX512_ISA), always_inline)) static inline void storeFour(float* out, std::size_t plane,
                                                                                        int channels,
                                                                                        const __m512 row[4]) {
    const __m512 t0 = _mm512_unpacklo_ps(row[0], row[1]), t1 = _mm512_unpackhi_ps(row[0], row[1]);
    const __m512 t2 = _mm512_unpacklo_ps(row[2], row[3]), t3 = _mm512_unpackhi_ps(row[2], row[3]);
    const __m512 r[4] = {
        _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
        _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
    for (int i = 0; i < 4; ++i) {
        if (i < channels) _mm_storeu_ps(out + std::size_t(i) * plane, _mm512_extractf32x4_ps(r[i], 0));
        if (i + 4 < channels) _mm_storeu_ps(out + std::size_t(i + 4) * plane, _mm512_extractf32x4_ps(r[i], 1));
        if (i + 8 < channels) _mm_storeu_ps(out + std::size_t(i + 8) * plane, _mm512_extractf32x4_ps(r[i], 2));
        if (i + 12 < channels) _mm_storeu_ps(out + std::size_t(i + 12) * plane, _mm512_extractf32x4_ps(r[i], 3));
    }
}

}  // namespace platform::superres::winograd
