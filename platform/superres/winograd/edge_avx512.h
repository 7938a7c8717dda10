#pragma once
// What the 512-bit F(4x4) and F(6x6) kernels (f4_avx512.cpp, f6_avx512.cpp) share to load and
// store blocks of channels: the mask of a block, loads and stores with it or without, and the store
// of a row at the frame's edge. Include inside a `#pragma GCC target` region for AVX-512; internal
// to each file that includes it.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd::avx512 {
namespace {

// The first `lanes` of 16 floats: channel blocks of 8 (an 8-channel layer) fill half a register.
inline __mmask16 lanesMask(int lanes) { return lanes >= 16 ? __mmask16(0xffff) : __mmask16((1u << lanes) - 1); }

// A masked load or store costs an extra operation on the arithmetic ports that the transforms
// saturate, so whole blocks of 16 channels (`full`) go without.
template <bool full>
inline __m512 loadLanes(const float* p, __mmask16 mask) {
    if constexpr (full)
        return _mm512_loadu_ps(p);
    else
        return _mm512_maskz_loadu_ps(mask, p);
}

template <bool full>
inline void storeLanes(float* p, __mmask16 mask, __m512 value) {
    if constexpr (full)
        _mm512_storeu_ps(p, value);
    else
        _mm512_mask_storeu_ps(p, mask, value);
}

// The same for activations kept as half floats: converted as they are loaded, and rounded to the
// nearest as they are stored.
template <bool full>
inline __m512 loadLanes(const Half* p, __mmask16 mask) {
    if constexpr (full)
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    else
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

template <bool full>
inline void storeLanes(Half* p, __mmask16 mask, __m512 value) {
    const __m256i halves = _mm512_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    if constexpr (full)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), halves);
    else
        _mm256_mask_storeu_epi16(p, mask, halves);
}

// The first `columns` pixels of one row (y) of a tile's outputs, channels ob on (those of `mask`),
// into the next layer's padded pixels or the last layer's planes, value by value there; nothing of
// a row below the frame's edge. For tiles that the edge cuts: whole tiles have stores of their own.
inline void storeEdgeRow(const LayerData& l, const FrameData& f, int ob, __mmask16 mask, int y, int x0, int columns,
                         const __m512* row) {
    if (y >= f.height()) return;
    for (int j = 0; j < columns; ++j) {
        if (!f.planar) {
            storeLanes<false>(f.output(y, x0 + j) + ob, mask, row[j]);
            continue;
        }
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, row[j]);
        for (int c = ob; c < std::min(ob + 16, l.outputs); ++c)
            f.planar[(std::size_t(c) * f.height() + y) * f.width() + x0 + j] = lanes[c - ob];
    }
}

}  // namespace
}  // namespace platform::superres::winograd::avx512
