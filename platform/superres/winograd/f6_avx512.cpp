#include "platform/superres/winograd/f6_avx512.h"

// GCC 12's AVX-512 intrinsics start some results from a self-initialised __m512 (__Y = __Y),
// which its own flow analysis then reports once inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "platform/superres/winograd/avx512_isa.h"

#include <algorithm>
#include <cstring>

// All of this file is compiled for AVX-512 by pragma, not by flags, so the rest of the engine runs
// on any CPU; a pragma rather than attributes, so that the lambdas that load a tile's values are
// compiled for it too.
#pragma GCC push_options
TARNVEL_AVX512_REGION
#include "platform/superres/winograd/tile6.h"
#include "platform/superres/winograd/planes.h"
#include "platform/superres/winograd/vector_ops.h"
#include "platform/superres/winograd/product_avx512.h"
#include "platform/superres/winograd/edge_avx512.h"

namespace platform::superres::winograd::avx512 {

namespace {


constexpr int tile = 6, patch = tile + 2, positions = patch * patch;

// B^T d B for 16 channels (or the mask's) of one tile's 8x8 pixels (rows of `row` values, pixels
// of `pixel`) into V's 64 positions, columns carried over in `ring` (tile6::multiplyByBtRing).
template <bool full, class T>
void inputTransform(const T* d, std::size_t row, std::size_t pixel, __mmask16 mask, float* v,
                    std::size_t positionStride, __m512* ring, int shift, bool fresh) {
    tile6::multiplyByBtRing<Avx512>(
        [=](int r, int c) { return loadLanes<full>(d + r * row + c * pixel, mask); },
        [=](int p, __m512 t) { storeLanes<full>(v + std::size_t(p) * positionStride, mask, t); }, ring, shift, fresh);
}

// One row (y) of a tile's outputs, channels ob on, into the next layer's padded pixels or the last
// layer's planes; outputs beyond the frame's edge are dropped.
inline void storeRow(const LayerData& l, const FrameData& f, int ob, __mmask16 mask, int y, int x0,
                                    int columns, const __m512 row[tile]) {
    if (y >= f.height()) return;
    if (f.planar && columns == tile) {
        // The first four pixels turned in registers, the last two interleaved: lane L of p[0] holds
        // channels ob + 4L and + 1 of the two, of p[1] + 2 and + 3, one 2-float store a plane.
        const std::size_t plane = std::size_t(f.height()) * f.width();
        float* out = f.planar + std::size_t(ob) * plane + std::size_t(y) * f.width() + x0;
        storeFour(out, plane, l.outputs - ob, row);
        alignas(64) float p[2][16];
        _mm512_store_ps(p[0], _mm512_unpacklo_ps(row[4], row[5]));
        _mm512_store_ps(p[1], _mm512_unpackhi_ps(row[4], row[5]));
        for (int c = 0; c < std::min(16, l.outputs - ob); ++c)
            std::memcpy(out + std::size_t(c) * plane + 4, &p[c % 4 / 2][c / 4 * 4 + 2 * (c % 2)], 2 * sizeof(float));
        return;
    }
    if (!f.planar && columns == tile && mask == __mmask16(0xffff)) {
        // A whole tile's row into the next layer's padded pixels, a whole block of 16 channels each.
        Half* out = f.output(y, x0) + ob;
        for (int j = 0; j < tile; ++j) storeLanes<true>(out + std::size_t(j) * f.outStride, mask, row[j]);
        return;
    }
    storeEdgeRow(l, f, ob, mask, y, x0, columns, row);
}

// Rows 0, 2, 4 (group 0) or 1, 3, 5 (group 1) of a tile's outputs: A^T down each column, then
// across each row, bias and PReLU (a negative value times its slope), stored.
template <int group>
inline void outputRows(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride,
                                      int ob, __mmask16 mask, int y0, int x0, int columns) {
    __m512 s[3][patch];
#pragma GCC unroll 8
    for (int c = 0; c < patch; ++c) {
        const float* column = m + ob + std::size_t(c) * positionStride;
        __m512 out[3];
        tile6::multiplyByAtGroup<group, Avx512>(
            [column, positionStride](int r) { return _mm512_load_ps(column + std::size_t(r * patch) * positionStride); },
            out);
        for (int i = 0; i < 3; ++i) s[i][c] = out[i];
    }
    const __m512 b = _mm512_load_ps(l.bias + ob);
    for (int i = 0; i < 3; ++i) {
        __m512 y[tile];
        tile6::multiplyByAt<Avx512>(s[i], y);
        for (int j = 0; j < tile; ++j) {
            y[j] = _mm512_add_ps(y[j], b);
            if (l.slopes) {
                const __mmask16 negative = _mm512_cmp_ps_mask(y[j], _mm512_setzero_ps(), _CMP_LT_OQ);
                y[j] = _mm512_mask_mul_ps(y[j], negative, y[j], _mm512_load_ps(l.slopes + ob));
            }
        }
        storeRow(l, f, ob, mask, y0 + 2 * i + group, x0, columns, y);
    }
}

// The output transform of one tile, stored.
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride,
                               int y0, int x0) {
    const int written = (l.outputs + 7) / 8 * 8;  // the channels a next layer reads
    const int columns = std::min(tile, f.width() - x0);
    for (int ob = 0; ob < written; ob += 16) {
        const __mmask16 mask = lanesMask(written - ob);
        outputRows<0>(l, f, m, positionStride, ob, mask, y0, x0, columns);
        outputRows<1>(l, f, m, positionStride, ob, mask, y0, x0, columns);
    }
}

// The input transforms of a chunk's tiles, from the layer's input of floats or half floats.
template <class T>
void inputTransforms(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v,
                     std::size_t positionStride) {
    const int k = l.inputStride;
    const std::size_t rowValues = f.inputRow(), tileStride = std::size_t(k);
    constexpr int ringed = 4;  // blocks of 16 channels whose columns carry over to the next tile
    __m512 rings[ringed + 1][patch * patch];
    for (int t = 0; t < count; ++t) {
        const T* corner = f.input<T>(tile * ty, tile * (tx0 + t));
        for (int c = 0; c < k; c += 16) {
            __m512* ring = rings[std::min(c / 16, ringed)];
            const int shift = tile * t % patch;
            const bool fresh = t == 0 || c / 16 >= ringed;
            if (k - c >= 16)
                inputTransform<true>(corner + c, rowValues, std::size_t(f.inStride), 0, v + t * tileStride + c,
                                     positionStride, ring, shift, fresh);
            else
                inputTransform<false>(corner + c, rowValues, std::size_t(f.inStride), lanesMask(k - c),
                                      v + t * tileStride + c, positionStride, ring, shift, fresh);
        }
    }
}

}  // namespace

void chunk6(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v, float* m,
                           std::size_t positionStride) {
    const int k = l.inputStride;
    const std::size_t tileStride = std::size_t(k);
    if (f.halfIn) inputTransforms<Half>(l, f, ty, tx0, count, v, positionStride);
    else inputTransforms<float>(l, f, ty, tx0, count, v, positionStride);
    const int groups = (count + 5) / 6;
    const std::size_t mTile = std::size_t(l.outputsPadded);
    // With no more outputs than inputs and one block of them, a group's products may replace its
    // own V: each product reads its V rows in full before it stores, and a group's M ends before
    // the next group's V begins. A chunk then needs half the scratch, which keeps more of the
    // layer's 1 MB of U in L2.
    if (l.outputsPadded <= 64 && l.outputsPadded <= k) m = v;
    // Groups of 6 tiles; a last one of fewer than 4 shares the tiles of the one before it evenly
    // (7 as 4 and 3, 8 as 4 and 4, 9 as 5 and 4), as on 256-bit registers (winograd6_avx2.cpp):
    // a product of 1 to 3 tiles keeps few sums in flight.
    const int tail = count - 6 * (groups - 1), split = groups > 1 && tail < 4 ? (6 + tail + 1) / 2 : 6;
    const auto start = [&](int g) { return g + 1 < groups ? 6 * g : 6 * (g - 1) + split; };
    for (int p = 0; p < positions; ++p) {
        if (f.planar)
            fetchPlanes(f.planar, f.width(), f.height(), l.outputs, tile, tile * ty, tile * tx0,
                        std::min(tile * count, f.width() - tile * tx0), p, positions);
        const float* vp = v + p * positionStride;
        float* mp = m + p * positionStride;
        for (int ob = 0; ob < l.outputsPadded; ob += 64) {
            const int columns = std::min(4, (l.outputsPadded - ob) / 16);
            const Product full = productFor(6, columns), before = productFor(split, columns),
                          last = productFor(count - start(groups - 1), columns);
            for (int g = 0; g < groups; ++g)
                (g + 2 < groups ? full : g + 1 < groups ? before : last)(
                    vp + std::size_t(start(g)) * tileStride, tileStride, l.panel(p, ob), l.panelFloats(), k,
                    mp + std::size_t(start(g)) * mTile + ob, mTile);
        }
    }
    for (int t = 0; t < count; ++t)
        finishTile(l, f, m + std::size_t(t) * mTile, positionStride, tile * ty, tile * (tx0 + t));
}

}  // namespace platform::superres::winograd::avx512
#pragma GCC pop_options
