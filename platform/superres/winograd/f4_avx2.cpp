#include "platform/superres/winograd/f4_avx2.h"

#include <immintrin.h>

#include <algorithm>

// All of this file is compiled for AVX2 and FMA by pragma, not by flags, so the rest of the engine
// runs on any CPU.
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,prfchw")
#include "platform/superres/winograd/chunk.h"
#include "platform/superres/winograd/registers_avx2.h"
#include "platform/superres/winograd/tile4.h"

namespace platform::superres::winograd::avx2 {

namespace {

constexpr int tile = 4, patch = tile + 2;

// A^T m A for 8 outputs of one tile, then bias and PReLU: y[i][j] of the tile's 4x4.
void outputTransform(const float* m, std::size_t positionStride, const float* bias, const float* slopes,
                     __m256 y[tile][tile]) {
    __m256 s[tile][patch];  // s[i][c]: rows reduced
    for (int c = 0; c < patch; ++c) {
        __m256 column[patch], out[tile];
        for (int r = 0; r < patch; ++r) column[r] = _mm256_load_ps(m + std::size_t(r * patch + c) * positionStride);
        tile4::multiplyByAt<Avx2>(column, out);
        for (int i = 0; i < tile; ++i) s[i][c] = out[i];
    }
    const __m256 b = _mm256_load_ps(bias), zero = _mm256_setzero_ps();
    const __m256 a = slopes ? _mm256_load_ps(slopes) : zero;
    for (int i = 0; i < tile; ++i) {
        tile4::multiplyByAt<Avx2>(s[i], y[i]);
        for (int j = 0; j < tile; ++j) {
            y[i][j] = _mm256_add_ps(y[i][j], b);
            if (slopes) y[i][j] = _mm256_fmadd_ps(_mm256_min_ps(y[i][j], zero), a, _mm256_max_ps(y[i][j], zero));
        }
    }
}

// The output transform of one tile, stored into the next layer's padded pixels, or into planes for
// the last layer; outputs beyond the frame's edge are dropped.
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int y0, int x0,
                bool) {
    alignas(32) float lanes[8];
    const int width = f.width(), height = f.height();
    const bool inside = y0 + tile <= height && x0 + tile <= width;
    for (int ob = 0; ob < l.written(); ob += 8) {
        __m256 y[tile][tile];
        outputTransform(m + ob, positionStride, l.bias + ob, l.slopes ? l.slopes + ob : nullptr, y);
        if (inside && !f.planar) {
            for (int i = 0; i < tile; ++i)
                for (int j = 0; j < tile; ++j) storeEight(f.output(y0 + i, x0 + j) + ob, y[i][j]);
            continue;
        }
        if (inside) {
            // 4 pixels x 8 channels turned into 8 channels x 4 pixels: r[c] holds channel ob + c
            // in its low half and ob + 4 + c in its high half, one 4-float store into each plane.
            const std::size_t plane = std::size_t(height) * width;
            for (int i = 0; i < tile; ++i) {
                const __m256 t0 = _mm256_unpacklo_ps(y[i][0], y[i][1]), t1 = _mm256_unpackhi_ps(y[i][0], y[i][1]);
                const __m256 t2 = _mm256_unpacklo_ps(y[i][2], y[i][3]), t3 = _mm256_unpackhi_ps(y[i][2], y[i][3]);
                const __m256 r[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                                     _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
                float* row = f.planar + std::size_t(y0 + i) * width + x0;
                for (int c = 0; c < 4; ++c) {
                    if (ob + c < l.outputs)
                        _mm_storeu_ps(row + std::size_t(ob + c) * plane, _mm256_castps256_ps128(r[c]));
                    if (ob + 4 + c < l.outputs)
                        _mm_storeu_ps(row + std::size_t(ob + 4 + c) * plane, _mm256_extractf128_ps(r[c], 1));
                }
            }
            continue;
        }
        for (int i = 0; i < tile; ++i)
            for (int j = 0; j < tile; ++j) {
                if (y0 + i >= height || x0 + j >= width) continue;
                if (!f.planar) {
                    storeEight(f.output(y0 + i, x0 + j) + ob, y[i][j]);
                    continue;
                }
                _mm256_store_ps(lanes, y[i][j]);
                for (int c = ob; c < std::min(ob + 8, l.outputs); ++c)
                    f.planar[(std::size_t(c) * height + y0 + i) * width + x0 + j] = lanes[c - ob];
            }
    }
}

// B^T d B for 8 channels of one tile; d at rows of `row` values, pixels of `pixel` values.
struct InputTransforms {
    template <class T>
    void transform(const T* d, std::size_t row, std::size_t pixel, int, float* v, std::size_t positionStride, int,
                   int) {
        __m256 t[patch][patch];  // t[r][c]: rows transformed
        for (int c = 0; c < patch; ++c) {
            __m256 column[patch], out[patch];
            for (int r = 0; r < patch; ++r) column[r] = loadEight(d + r * row + c * pixel);
            tile4::multiplyByBt<Avx2>(column, out);
            for (int r = 0; r < patch; ++r) t[r][c] = out[r];
        }
        for (int r = 0; r < patch; ++r) {
            __m256 out[patch];
            tile4::multiplyByBt<Avx2>(t[r], out);
            for (int c = 0; c < patch; ++c) _mm256_store_ps(v + std::size_t(r * patch + c) * positionStride, out[c]);
        }
    }
};

}  // namespace

// The one driver (chunk.h) with F(4x4)'s transforms on 256-bit registers.
const Chunk chunk4 = runChunk<tile, Registers, Layout::apart, InputTransforms, finishTile>;

}  // namespace platform::superres::winograd::avx2
#pragma GCC pop_options
