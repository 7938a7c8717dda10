#include "platform/superres/winograd/f4_avx512.h"

// First, before any other header that includes <immintrin.h> (avx512_isa.h says why).
#include "platform/superres/winograd/avx512_isa.h"

#include <algorithm>

// All of this file is compiled for AVX-512 by pragma, not by flags, so the rest of the engine runs
// on any CPU.
#pragma GCC push_options
TARNVEL_AVX512_REGION
#include "platform/superres/winograd/chunk.h"
#include "platform/superres/winograd/registers_avx512.h"
#include "platform/superres/winograd/tile4.h"

namespace platform::superres::winograd::avx512 {

namespace {

constexpr int tile = 4, patch = tile + 2;

inline void multiplyByBt(const __m512 d[6], __m512 t[6]) { tile4::multiplyByBt<Avx512>(d, t); }

// Two rows of B^T d for one column of d (rows of `row` values apart): rows 0 and 5, 1 and 2, or 3
// and 4, the pairs that share loads and terms. Each row pair of the tile is then finished across,
// so no more than a dozen partial sums are live and nothing spills.
template <int pair, bool full, class T>
inline void inputColumn(const T* d, std::size_t row, __mmask16 mask, __m512& first, __m512& second) {
#define at(r) loadLanes<full>(d + (r)*row, mask)
    if constexpr (pair == 0) {
        const __m512 four = _mm512_set1_ps(4), five = _mm512_set1_ps(5);
        first = _mm512_fmadd_ps(four, at(0), _mm512_fnmadd_ps(five, at(2), at(4)));
        second = _mm512_fmadd_ps(four, at(1), _mm512_fnmadd_ps(five, at(3), at(5)));
    } else if constexpr (pair == 1) {
        const __m512 four = _mm512_set1_ps(4), d1 = at(1), d2 = at(2), d3 = at(3), d4 = at(4);
        first = _mm512_fnmadd_ps(four, _mm512_add_ps(d1, d2), _mm512_add_ps(d3, d4));
        second = _mm512_fmadd_ps(four, _mm512_sub_ps(d1, d2), _mm512_sub_ps(d4, d3));
    } else {
        const __m512 two = _mm512_set1_ps(2), p = _mm512_sub_ps(at(3), at(1)), q = _mm512_sub_ps(at(4), at(2));
        first = _mm512_fmadd_ps(two, p, q);
        second = _mm512_fnmadd_ps(two, p, q);
    }
#undef at
}

template <int pair, bool full, class T>
inline void inputRows(const T* d, std::size_t row, std::size_t pixel, __mmask16 mask, float* v,
                      std::size_t positionStride) {
    constexpr int rows[3][2] = {{0, 5}, {1, 2}, {3, 4}};
    __m512 first[patch], second[patch], out[patch];
    for (int c = 0; c < patch; ++c) inputColumn<pair, full>(d + c * pixel, row, mask, first[c], second[c]);
    multiplyByBt(first, out);
    for (int c = 0; c < patch; ++c)
        storeLanes<full>(v + std::size_t(rows[pair][0] * patch + c) * positionStride, mask, out[c]);
    multiplyByBt(second, out);
    for (int c = 0; c < patch; ++c)
        storeLanes<full>(v + std::size_t(rows[pair][1] * patch + c) * positionStride, mask, out[c]);
}

inline void multiplyByAt(const __m512 m[6], __m512 y[4]) { tile4::multiplyByAt<Avx512>(m, y); }

// Rows 0 and 2 (sums) or 1 and 3 (differences) of A^T m for one column of m.
template <int pair>
inline void outputColumn(const float* m, std::size_t positionStride, __m512& first, __m512& second) {
#define at(r) _mm512_load_ps(m + std::size_t((r)*patch) * positionStride)
    if constexpr (pair == 0) {
        const __m512 four = _mm512_set1_ps(4), a = _mm512_add_ps(at(1), at(2)), b = _mm512_add_ps(at(3), at(4));
        first = _mm512_add_ps(_mm512_add_ps(at(0), a), b);
        second = _mm512_fmadd_ps(four, b, a);
    } else {
        const __m512 two = _mm512_set1_ps(2), eight = _mm512_set1_ps(8);
        const __m512 a = _mm512_sub_ps(at(1), at(2)), b = _mm512_sub_ps(at(3), at(4));
        first = _mm512_fmadd_ps(two, b, a);
        second = _mm512_add_ps(_mm512_fmadd_ps(eight, b, a), at(5));
    }
#undef at
}

// One row of a tile's outputs: A^T applied across, then bias and PReLU (a negative value times its slope).
inline void outputRow(const __m512 s[patch], __m512 b, const float* slopes, __m512 y[tile]) {
    multiplyByAt(s, y);
    for (int j = 0; j < tile; ++j) {
        y[j] = _mm512_add_ps(y[j], b);
        if (slopes) {
            const __mmask16 negative = _mm512_cmp_ps_mask(y[j], _mm512_setzero_ps(), _CMP_LT_OQ);
            y[j] = _mm512_mask_mul_ps(y[j], negative, y[j], _mm512_load_ps(slopes));
        }
    }
}

// How a tile's outputs are stored. `padded`: the whole 4x4 tile lies in the frame, goes to the next
// layer's padded pixels in whole blocks of 16 channels and has PReLU, as nearly every tile of the
// network does; `planes`: the whole tile lies in the frame and goes to the last layer's planes;
// `edge`: any tile. The first two are compiled on their own, without branches or spills.
enum class Store { edge, padded, planes };

// One row (y) of a tile's outputs, channels ob on, stored as `kind` says; outputs beyond the
// frame's edge are dropped.
template <Store kind>
inline void storeRow(const LayerData& l, const FrameData& f, int ob, __mmask16 mask, int y, int x0, int columns,
                     const __m512 row[tile]) {
    if constexpr (kind == Store::padded) {
        Half* out = f.output(y, x0) + ob;
        for (int j = 0; j < tile; ++j) storeLanes<true>(out + std::size_t(j) * f.outStride, mask, row[j]);
        return;
    } else if constexpr (kind == Store::planes) {
        const std::size_t plane = std::size_t(f.height()) * f.width();
        storeFour(f.planar + std::size_t(ob) * plane + std::size_t(y) * f.width() + x0, plane, l.outputs - ob, row);
        return;
    }
    storeEdgeRow(l, f, ob, mask, y, x0, columns, row);
}

// The output transform of one tile, stored as `kind` says.
template <Store kind>
void finishAs(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int y0, int x0) {
    const int written = l.written();
    const int columns = kind == Store::edge ? std::min(tile, f.width() - x0) : tile;
    for (int ob = 0; ob < written; ob += 16) {
        const __mmask16 mask = lanesMask(written - ob);
        const __m512 b = _mm512_load_ps(l.bias + ob);
        const float* slopes = kind == Store::padded || l.slopes ? l.slopes + ob : nullptr;
        __m512 first[patch], second[patch], y[tile];
        for (int c = 0; c < patch; ++c)
            outputColumn<0>(m + ob + std::size_t(c) * positionStride, positionStride, first[c], second[c]);
        outputRow(first, b, slopes, y);
        storeRow<kind>(l, f, ob, mask, y0 + 0, x0, columns, y);
        outputRow(second, b, slopes, y);
        storeRow<kind>(l, f, ob, mask, y0 + 2, x0, columns, y);
        for (int c = 0; c < patch; ++c)
            outputColumn<1>(m + ob + std::size_t(c) * positionStride, positionStride, first[c], second[c]);
        outputRow(first, b, slopes, y);
        storeRow<kind>(l, f, ob, mask, y0 + 1, x0, columns, y);
        outputRow(second, b, slopes, y);
        storeRow<kind>(l, f, ob, mask, y0 + 3, x0, columns, y);
    }
}

// The output transform of one tile, stored by the store that fits it.
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int y0, int x0,
                bool rowInside) {
    const bool inside = rowInside && x0 + tile <= f.width(), padded = f.out && l.slopes && l.outputs % 16 == 0;
    if (inside && padded)
        finishAs<Store::padded>(l, f, m, positionStride, y0, x0);
    else if (inside && f.planar)
        finishAs<Store::planes>(l, f, m, positionStride, y0, x0);
    else
        finishAs<Store::edge>(l, f, m, positionStride, y0, x0);
}

// 16 channels (or fewer) of one tile's 6x6 input pixels into V's 36 positions.
struct InputTransforms {
    template <class T>
    void transform(const T* d, std::size_t row, std::size_t pixel, int channels, float* v, std::size_t positionStride,
                   int, int) {
        if (channels >= 16)
            transform<true>(d, row, pixel, 0, v, positionStride);
        else
            transform<false>(d, row, pixel, lanesMask(channels), v, positionStride);
    }
    template <bool full, class T>
    void transform(const T* d, std::size_t row, std::size_t pixel, __mmask16 mask, float* v,
                   std::size_t positionStride) {
        inputRows<0, full>(d, row, pixel, mask, v, positionStride);
        inputRows<1, full>(d, row, pixel, mask, v, positionStride);
        inputRows<2, full>(d, row, pixel, mask, v, positionStride);
    }
};

}  // namespace

// The one driver (chunk.h) with F(4x4)'s transforms on 512-bit registers.
const Chunk chunk4 = runChunk<tile, Registers, Layout::apart, InputTransforms, finishTile>;

}  // namespace platform::superres::winograd::avx512
#pragma GCC pop_options
