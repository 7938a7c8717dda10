#include "platform/superres/winograd/f6_avx2.h"

#include <immintrin.h>

#include <algorithm>

// All of this file is compiled for AVX2 and FMA by pragma, not by flags, so the rest of the engine
// runs on any CPU, and the lambdas that load a tile's values are compiled for it too.
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,prfchw")
#include "platform/superres/winograd/chunk.h"
#include "platform/superres/winograd/registers_avx2.h"
#include "platform/superres/winograd/tile6.h"

namespace platform::superres::winograd::avx2 {

namespace {

constexpr int tile = 6, patch = tile + 2;

// A^T m A for 8 outputs (channels ob on) of one tile, then bias and PReLU, stored into the next
// layer's padded pixels or the last layer's planes; outputs beyond the frame's edge are dropped.
void finishBlock(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int ob, int y0,
                 int x0) {
    const __m256 b = _mm256_load_ps(l.bias + ob), zero = _mm256_setzero_ps();
    const __m256 a = l.slopes ? _mm256_load_ps(l.slopes + ob) : zero;
    __m256 s[tile][patch];  // s[i][c]: columns reduced
    for (int c = 0; c < patch; ++c) {
        __m256 column[patch], out[tile];
        for (int r = 0; r < patch; ++r)
            column[r] = _mm256_load_ps(m + ob + std::size_t(r * patch + c) * positionStride);
        tile6::multiplyByAt<Avx2>(column, out);
        for (int i = 0; i < tile; ++i) s[i][c] = out[i];
    }
    const int columns = std::min(tile, f.width() - x0);
    const std::size_t plane = std::size_t(f.height()) * f.width();
    for (int i = 0; i < tile && y0 + i < f.height(); ++i) {
        __m256 y[tile];
        tile6::multiplyByAt<Avx2>(s[i], y);
#pragma GCC unroll 6
        for (int j = 0; j < tile; ++j) {
            y[j] = _mm256_add_ps(y[j], b);
            if (l.slopes) y[j] = _mm256_fmadd_ps(_mm256_min_ps(y[j], zero), a, _mm256_max_ps(y[j], zero));
        }
        if (!f.planar && columns == tile) {
            // A whole row of the tile, unrolled so that its pixels stay in registers.
            Half* out = f.output(y0 + i, x0) + ob;
#pragma GCC unroll 6
            for (int j = 0; j < tile; ++j) storeEight(out + std::size_t(j) * f.outStride, y[j]);
            continue;
        }
        if (!f.planar) {
            for (int j = 0; j < columns; ++j) storeEight(f.output(y0 + i, x0 + j) + ob, y[j]);
            continue;
        }
        float* row = f.planar + std::size_t(y0 + i) * f.width() + x0;
        const int channels = std::min(8, l.outputs - ob);
        if (columns == tile) {
            // 6 pixels x 8 channels turned into 8 channels x 6 pixels: pixels 0-3 as F(4x4)'s
            // (f4_avx2.cpp), r[c] holding channel c in its low half and 4 + c in its high half;
            // pixels 4 and 5 in pairs, p[0] holding channels 0, 1, 4 and 5, p[1] the others.
            const __m256 t0 = _mm256_unpacklo_ps(y[0], y[1]), t1 = _mm256_unpackhi_ps(y[0], y[1]);
            const __m256 t2 = _mm256_unpacklo_ps(y[2], y[3]), t3 = _mm256_unpackhi_ps(y[2], y[3]);
            const __m256 r[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                                 _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
            const __m256 p[2] = {_mm256_unpacklo_ps(y[4], y[5]), _mm256_unpackhi_ps(y[4], y[5])};
            for (int c = 0; c < 4; ++c) {
                const __m128 low = _mm256_castps256_ps128(p[c / 2]), high = _mm256_extractf128_ps(p[c / 2], 1);
                float* first = row + std::size_t(ob + c) * plane;
                if (c < channels) {
                    _mm_storeu_ps(first, _mm256_castps256_ps128(r[c]));
                    c % 2 ? _mm_storeh_pi(reinterpret_cast<__m64*>(first + 4), low)
                          : _mm_storel_pi(reinterpret_cast<__m64*>(first + 4), low);
                }
                if (c + 4 < channels) {
                    float* second = first + 4 * plane;
                    _mm_storeu_ps(second, _mm256_extractf128_ps(r[c], 1));
                    c % 2 ? _mm_storeh_pi(reinterpret_cast<__m64*>(second + 4), high)
                          : _mm_storel_pi(reinterpret_cast<__m64*>(second + 4), high);
                }
            }
            continue;
        }
        for (int j = 0; j < columns; ++j) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, y[j]);
            for (int c = 0; c < channels; ++c) row[std::size_t(ob + c) * plane + j] = lanes[c];
        }
    }
}

// The output transform of one tile, 8 outputs at a time.
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int y0, int x0,
                bool) {
    for (int ob = 0; ob < l.written(); ob += 8) finishBlock(l, f, m, positionStride, ob, y0, x0);
}

}  // namespace

// The one driver (chunk.h) with F(6x6)'s transforms on 256-bit registers.
const Chunk chunk6 = runChunk<tile, Registers, Layout::shifted, tile6::Inputs<Registers>, finishTile>;

}  // namespace platform::superres::winograd::avx2
#pragma GCC pop_options
