#include "platform/superres/winograd/f6_avx2.h"

#include <immintrin.h>

#include <algorithm>

// All of this file is compiled for AVX2 and FMA by pragma, not by flags, so the rest of the engine
// runs on any CPU, and the lambdas that load a tile's values are compiled for it too.
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,prfchw")
#include "platform/superres/winograd/lanes_avx2.h"
#include "platform/superres/winograd/tile6.h"
#include "platform/superres/winograd/planes.h"
#include "platform/superres/winograd/vector_ops.h"

namespace platform::superres::winograd::avx2 {

namespace {

constexpr int tile = 6, patch = tile + 2, positions = patch * patch;

// One position's products for up to 6 tiles and 16 outputs: m(rows x 16) = V(rows x k) U(k x 16),
// as F(4x4)'s on AVX2 (f4_avx2.cpp). Twelve accumulators and U's row fill 14 of the 16 registers.
template <int rows>
void product(const float* v, std::size_t vStride, const float* u, int k, float* m, std::size_t mStride) {
    __m256 a[rows][2];
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) a[r][0] = a[r][1] = _mm256_setzero_ps();
    for (int i = 0; i < k; ++i, u += 16) {
        const __m256 u0 = _mm256_load_ps(u), u1 = _mm256_load_ps(u + 8);
#pragma GCC unroll 6
        for (int r = 0; r < rows; ++r) {
            const __m256 x = _mm256_broadcast_ss(v + std::size_t(r) * vStride + i);
            a[r][0] = _mm256_fmadd_ps(x, u0, a[r][0]);
            a[r][1] = _mm256_fmadd_ps(x, u1, a[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r) {
        _mm256_storeu_ps(m + std::size_t(r) * mStride, a[r][0]);
        _mm256_storeu_ps(m + std::size_t(r) * mStride + 8, a[r][1]);
    }
}

using Product = void (*)(const float*, std::size_t, const float*, int, float*, std::size_t);

Product productFor(int rows) {
    switch (rows) {
        case 1: return product<1>;
        case 2: return product<2>;
        case 3: return product<3>;
        case 4: return product<4>;
        case 5: return product<5>;
        default: return product<6>;
    }
}

// B^T d B for 8 channels of one tile's 8x8 pixels (rows of `row` values, pixels of `pixel`) into
// V's 64 positions, columns carried over in `ring` (tile6::multiplyByBtRing).
template <class T>
void inputTransform(const T* d, std::size_t row, std::size_t pixel, float* v, std::size_t positionStride,
                    __m256* ring, int shift, bool fresh) {
    tile6::multiplyByBtRing<Avx2>(
        [=](int r, int c) { return loadEight(d + r * row + c * pixel); },
        [=](int p, __m256 t) { _mm256_store_ps(v + std::size_t(p) * positionStride, t); }, ring, shift, fresh);
}

// A^T m A for 8 outputs (channels ob on) of one tile, then bias and PReLU, stored into the next
// layer's padded pixels or the last layer's planes; outputs beyond the frame's edge are dropped.
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int ob, int y0,
                int x0) {
    const __m256 b = _mm256_load_ps(l.bias + ob), zero = _mm256_setzero_ps();
    const __m256 a = l.slopes ? _mm256_load_ps(l.slopes + ob) : zero;
    __m256 s[tile][patch];  // s[i][c]: columns reduced
    for (int c = 0; c < patch; ++c) {
        __m256 column[patch], out[tile];
        for (int r = 0; r < patch; ++r) column[r] = _mm256_load_ps(m + ob + std::size_t(r * patch + c) * positionStride);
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

// The input transforms of a chunk's tiles, from the layer's input of floats or half floats.
template <class T>
void inputTransforms(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v,
                     std::size_t positionStride) {
    const int k = l.inputStride;
    const std::size_t rowValues = f.inputRow(), tileStride = std::size_t(k);
    constexpr int ringed = 8;  // groups of 8 channels whose columns carry over to the next tile
    __m256 rings[ringed + 1][patch * patch];
    for (int t = 0; t < count; ++t) {
        const T* corner = f.input<T>(tile * ty, tile * (tx0 + t));
        for (int c = 0; c < k; c += 8)
            inputTransform(corner + c, rowValues, std::size_t(f.inStride), v + t * tileStride + c, positionStride,
                           rings[std::min(c / 8, ringed)], tile * t % patch, t == 0 || c / 8 >= ringed);
    }
}

}  // namespace

void chunk6(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v, float*,
            std::size_t positionStride) {
    // V takes positions 1 to 64 of v, and each position's products are written over the position
    // before it, whose V is no longer read: V and M in 65 positions instead of 128, so that the next
    // chunk's input transform writes over lines the output transform has just read rather than
    // lines long pushed out of L2.
    float* const m = v;
    v += positionStride;
    const int k = l.inputStride;
    const std::size_t tileStride = std::size_t(k);
    if (f.halfIn) inputTransforms<Half>(l, f, ty, tx0, count, v, positionStride);
    else inputTransforms<float>(l, f, ty, tx0, count, v, positionStride);
    const int groups = (count + 5) / 6;
    const std::size_t mTile = std::size_t(l.outputsPadded);
    // Groups of 6 tiles; a last one of fewer than 4 shares the tiles of the one before it evenly
    // (7 as 4 and 3, 8 as 4 and 4, 9 as 5 and 4): a product of 1 to 3 tiles keeps too few sums in
    // flight to fill both FMA units.
    const int tail = count - 6 * (groups - 1), split = groups > 1 && tail < 4 ? (6 + tail + 1) / 2 : 6;
    const auto start = [&](int g) { return g + 1 < groups ? 6 * g : 6 * (g - 1) + split; };
    const auto product = [&, full = productFor(6), before = productFor(split), last = productFor(count - start(groups - 1))](int g) {
        return g + 2 < groups ? full : g + 1 < groups ? before : last;
    };
    for (int p = 0; p < positions; ++p) {
        if (f.planar)
            fetchPlanes(f.planar, f.width(), f.height(), l.outputs, tile, tile * ty, tile * tx0,
                        std::min(tile * count, f.width() - tile * tx0), p, positions);
        const float* vp = v + p * positionStride;
        float* mp = m + p * positionStride;
        for (int ob = 0; ob < l.outputsPadded; ob += 16)
            for (int g = 0; g < groups; ++g)
                product(g)(vp + std::size_t(start(g)) * tileStride, tileStride, l.panel(p, ob), k,
                           mp + std::size_t(start(g)) * mTile + ob, mTile);
    }
    const int written = (l.outputs + 7) / 8 * 8;  // the channels a next layer reads
    for (int t = 0; t < count; ++t)
        for (int ob = 0; ob < written; ob += 8)
            finishTile(l, f, m + std::size_t(t) * mTile, positionStride, ob, tile * ty, tile * (tx0 + t));
}

}  // namespace platform::superres::winograd::avx2
#pragma GCC pop_options
