#include "platform/superres/winograd/f6_avx512.h"

// First, before any other header that includes <immintrin.h> (avx512_isa.h says why).
#include "platform/superres/winograd/avx512_isa.h"

#include <algorithm>
#include <cstring>

// All of this file is compiled for AVX-512 by pragma, not by flags, so the rest of the engine runs
// on any CPU; a pragma rather than attributes, so that the lambdas that load a tile's values are
// compiled for it too.
#pragma GCC push_options
TARNVEL_AVX512_REGION
#include "platform/superres/winograd/chunk.h"
#include "platform/superres/winograd/registers_avx512.h"
#include "platform/superres/winograd/tile6.h"

namespace platform::superres::winograd::avx512 {

namespace {

constexpr int tile = 6, patch = tile + 2;

// One row (y) of a tile's outputs, channels ob on, into the next layer's padded pixels or the last
// layer's planes; outputs beyond the frame's edge are dropped.
inline void storeRow(const LayerData& l, const FrameData& f, int ob, __mmask16 mask, int y, int x0, int columns,
                     const __m512 row[tile]) {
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
inline void outputRows(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int ob,
                       __mmask16 mask, int y0, int x0, int columns) {
    __m512 s[3][patch];
#pragma GCC unroll 8
    for (int c = 0; c < patch; ++c) {
        const float* column = m + ob + std::size_t(c) * positionStride;
        __m512 out[3];
        tile6::multiplyByAtGroup<group, Avx512>(
            [column, positionStride](int r) {
                return _mm512_load_ps(column + std::size_t(r * patch) * positionStride);
            },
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
void finishTile(const LayerData& l, const FrameData& f, const float* m, std::size_t positionStride, int y0, int x0,
                bool) {
    const int written = l.written();
    const int columns = std::min(tile, f.width() - x0);
    for (int ob = 0; ob < written; ob += 16) {
        const __mmask16 mask = lanesMask(written - ob);
        outputRows<0>(l, f, m, positionStride, ob, mask, y0, x0, columns);
        outputRows<1>(l, f, m, positionStride, ob, mask, y0, x0, columns);
    }
}

}  // namespace

// The one driver (chunk.h) with F(6x6)'s transforms on 512-bit registers.
const Chunk chunk6 = runChunk<tile, Registers, Layout::replacing, tile6::Inputs<Registers>, finishTile>;

}  // namespace platform::superres::winograd::avx512
#pragma GCC pop_options
