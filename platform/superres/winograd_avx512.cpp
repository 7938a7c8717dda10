#include "platform/superres/winograd_avx512.h"

// GCC 12's AVX-512 intrinsics start some results from a self-initialised __m512 (__Y = __Y),
// which its own flow analysis then reports once inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

// Compiled for AVX-512 by attribute, not by flags, so the rest of the engine runs on any CPU.
#define TARNVEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace platform::superres::avx512 {

namespace {

constexpr int tile = 4, patch = tile + 2, positions = patch * patch;

// The first `lanes` of 16 floats: channel blocks of 8 (an 8-channel layer) fill half a register.
TARNVEL_AVX512 inline __mmask16 lanesMask(int lanes) {
    return lanes >= 16 ? __mmask16(0xffff) : __mmask16((1u << lanes) - 1);
}

// One position's products for 6 tiles and 16 x columns outputs: m(6 x 16c) = V(6 x k) U(k x 16c).
// 24 accumulators at most, so U's row and the broadcast tile value fit the 32 registers as well.
template <int columns>
TARNVEL_AVX512 void product(const float* v, std::size_t vStride, const float* u, std::size_t uStride, int k, float* m,
                            std::size_t mStride) {
    __m512 a[6][columns];
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) a[r][j] = _mm512_setzero_ps();
    for (int i = 0; i < k; ++i, u += uStride) {
        __m512 w[columns];
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) w[j] = _mm512_load_ps(u + 16 * j);
#pragma GCC unroll 6
        for (int r = 0; r < 6; ++r) {
            const __m512 x = _mm512_set1_ps(v[std::size_t(r) * vStride + i]);
#pragma GCC unroll 4
            for (int j = 0; j < columns; ++j) a[r][j] = _mm512_fmadd_ps(x, w[j], a[r][j]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < 6; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) _mm512_storeu_ps(m + std::size_t(r) * mStride + 16 * j, a[r][j]);
}

// B^T d B, rows then columns:
//   B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1]
TARNVEL_AVX512 inline void transformInput(const __m512 d[6], __m512 t[6]) {
    const __m512 four = _mm512_set1_ps(4), five = _mm512_set1_ps(5), two = _mm512_set1_ps(2);
    t[0] = _mm512_fmadd_ps(four, d[0], _mm512_fnmadd_ps(five, d[2], d[4]));
    t[1] = _mm512_fnmadd_ps(four, _mm512_add_ps(d[1], d[2]), _mm512_add_ps(d[3], d[4]));
    t[2] = _mm512_fmadd_ps(four, _mm512_sub_ps(d[1], d[2]), _mm512_sub_ps(d[4], d[3]));
    t[3] = _mm512_fmadd_ps(two, _mm512_sub_ps(d[3], d[1]), _mm512_sub_ps(d[4], d[2]));
    t[4] = _mm512_fmadd_ps(two, _mm512_sub_ps(d[1], d[3]), _mm512_sub_ps(d[4], d[2]));
    t[5] = _mm512_fmadd_ps(four, d[1], _mm512_fnmadd_ps(five, d[3], d[5]));
}

// 16 channels (or the mask's) of one tile's 6x6 input pixels into V's 36 positions.
TARNVEL_AVX512 void inputTransform(const float* d, std::size_t row, std::size_t pixel, __mmask16 mask, float* v,
                                   std::size_t positionStride) {
    __m512 t[patch][patch];
    for (int c = 0; c < patch; ++c) {
        __m512 column[patch], out[patch];
        for (int r = 0; r < patch; ++r) column[r] = _mm512_maskz_loadu_ps(mask, d + r * row + c * pixel);
        transformInput(column, out);
        for (int r = 0; r < patch; ++r) t[r][c] = out[r];
    }
    for (int r = 0; r < patch; ++r) {
        __m512 out[patch];
        transformInput(t[r], out);
        for (int c = 0; c < patch; ++c)
            _mm512_mask_storeu_ps(v + std::size_t(r * patch + c) * positionStride, mask, out[c]);
    }
}

//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1]
TARNVEL_AVX512 inline void transformOutput(const __m512 m[6], __m512 y[4]) {
    const __m512 two = _mm512_set1_ps(2), four = _mm512_set1_ps(4), eight = _mm512_set1_ps(8);
    const __m512 sum12 = _mm512_add_ps(m[1], m[2]), difference12 = _mm512_sub_ps(m[1], m[2]);
    const __m512 sum34 = _mm512_add_ps(m[3], m[4]), difference34 = _mm512_sub_ps(m[3], m[4]);
    y[0] = _mm512_add_ps(_mm512_add_ps(m[0], sum12), sum34);
    y[1] = _mm512_fmadd_ps(two, difference34, difference12);
    y[2] = _mm512_fmadd_ps(four, sum34, sum12);
    y[3] = _mm512_add_ps(_mm512_fmadd_ps(eight, difference34, difference12), m[5]);
}

// A^T m A for 16 outputs of one tile, then bias and PReLU.
TARNVEL_AVX512 void outputTransform(const float* m, std::size_t positionStride, const float* bias, const float* slopes,
                                    __m512 y[tile][tile]) {
    __m512 s[tile][patch];
    for (int c = 0; c < patch; ++c) {
        __m512 column[patch], out[tile];
        for (int r = 0; r < patch; ++r) column[r] = _mm512_load_ps(m + std::size_t(r * patch + c) * positionStride);
        transformOutput(column, out);
        for (int i = 0; i < tile; ++i) s[i][c] = out[i];
    }
    const __m512 b = _mm512_load_ps(bias), zero = _mm512_setzero_ps();
    const __m512 a = slopes ? _mm512_load_ps(slopes) : zero;
    for (int i = 0; i < tile; ++i) {
        transformOutput(s[i], y[i]);
        for (int j = 0; j < tile; ++j) {
            y[i][j] = _mm512_add_ps(y[i][j], b);
            if (slopes) y[i][j] = _mm512_fmadd_ps(_mm512_min_ps(y[i][j], zero), a, _mm512_max_ps(y[i][j], zero));
        }
    }
}

// The output transform of one tile, stored into the next layer's padded pixels, or into planes
// for the last layer; outputs beyond the frame's edge are dropped.
TARNVEL_AVX512 void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride,
                               int y0, int x0) {
    const int written = (l.outputs + 7) / 8 * 8;  // the channels a next layer reads
    alignas(64) float lanes[16];
    for (int ob = 0; ob < written; ob += 16) {
        __m512 y[tile][tile];
        outputTransform(m + ob, positionStride, l.bias + ob, l.slopes ? l.slopes + ob : nullptr, y);
        const __mmask16 mask = lanesMask(written - ob);
        for (int i = 0; i < tile; ++i)
            for (int j = 0; j < tile; ++j) {
                const int yy = y0 + i, xx = x0 + j;
                if (yy >= f.height || xx >= f.width) continue;
                if (!f.planar) {
                    const std::size_t pixel = std::size_t(yy + 1) * (f.width + 5) + xx + 1;
                    _mm512_mask_storeu_ps(f.out + pixel * f.outStride + ob, mask, y[i][j]);
                    continue;
                }
                _mm512_store_ps(lanes, y[i][j]);
                for (int c = ob; c < std::min(ob + 16, l.outputs); ++c)
                    f.planar[(std::size_t(c) * f.height + yy) * f.width + xx] = lanes[c - ob];
            }
    }
}

}  // namespace

TARNVEL_AVX512 void chunk(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v, float* m,
                          std::size_t positionStride) {
    const int k = l.inputStride;
    const std::size_t rowFloats = std::size_t(f.width + 5) * f.inStride, tileStride = std::size_t(k);
    for (int t = 0; t < count; ++t) {
        const float* corner = f.in + (std::size_t(tile * ty) * (f.width + 5) + tile * (tx0 + t)) * f.inStride;
        for (int c = 0; c < k; c += 16)
            inputTransform(corner + c, rowFloats, std::size_t(f.inStride), lanesMask(k - c), v + t * tileStride + c,
                           positionStride);
    }
    const int groups = (count + 5) / 6;
    const std::size_t mTile = std::size_t(l.outputsPadded);
    for (int p = 0; p < positions; ++p) {
        const float* vp = v + p * positionStride;
        float* mp = m + p * positionStride;
        const float* up = l.transformed + std::size_t(p) * k * l.outputsPadded;
        for (int ob = 0; ob < l.outputsPadded; ob += 64) {
            const int columns = std::min(4, (l.outputsPadded - ob) / 16);
            for (int g = 0; g < groups; ++g) {
                const float* vg = vp + std::size_t(g) * 6 * tileStride;
                float* mg = mp + std::size_t(g) * 6 * mTile + ob;
                switch (columns) {
                    case 4: product<4>(vg, tileStride, up + ob, mTile, k, mg, mTile); break;
                    case 3: product<3>(vg, tileStride, up + ob, mTile, k, mg, mTile); break;
                    case 2: product<2>(vg, tileStride, up + ob, mTile, k, mg, mTile); break;
                    default: product<1>(vg, tileStride, up + ob, mTile, k, mg, mTile); break;
                }
            }
        }
    }
    for (int t = 0; t < count; ++t)
        finishTile(l, f, m + std::size_t(t) * mTile, positionStride, tile * ty, tile * (tx0 + t));
}

}  // namespace platform::superres::avx512
