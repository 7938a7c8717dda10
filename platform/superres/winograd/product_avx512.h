#pragma once
// The Winograd kernels' matrix products on 512-bit registers, shared by F(4x4) and F(6x6)
// (f4_avx512.cpp, f6_avx512.cpp). Include inside a `#pragma GCC target` region for AVX-512;
// internal to each file that includes it.
#include <immintrin.h>

#include <cstddef>

namespace platform::superres::winograd::avx512 {
namespace {

// One position's products for up to 6 tiles and 16 x columns outputs: m(rows x 16c) = V(rows x k)
// U(k x 16c), U in `columns` panels of k x 16 (layout.h), panelFloats apart, for F(4x4) and F(6x6)
// alike. 24 accumulators at most, so U's row and the broadcast tile value fit the 32 registers as
// well. Fewer rows serve a chunk's last tiles (chunk.h: Groups): a row of 80 tiles in chunks of 12
// would otherwise compute 84.
template <int rows, int columns>
void product(const float* v, std::size_t vStride, const float* u, std::size_t panelFloats, int k, float* m,
             std::size_t mStride) {
    __m512 a[rows][columns];
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) a[r][j] = _mm512_setzero_ps();
    for (int i = 0; i < k; ++i, u += 16) {
        __m512 w[columns];
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) w[j] = _mm512_load_ps(u + j * panelFloats);
#pragma GCC unroll 6
        for (int r = 0; r < rows; ++r) {
            const __m512 x = _mm512_set1_ps(v[std::size_t(r) * vStride + i]);
#pragma GCC unroll 4
            for (int j = 0; j < columns; ++j) a[r][j] = _mm512_fmadd_ps(x, w[j], a[r][j]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < rows; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) _mm512_storeu_ps(m + std::size_t(r) * mStride + 16 * j, a[r][j]);
}

using Product = void (*)(const float*, std::size_t, const float*, std::size_t, int, float*, std::size_t);

template <int rows>
constexpr Product productOf(int columns) {
    return columns >= 4   ? product<rows, 4>
           : columns == 3 ? product<rows, 3>
           : columns == 2 ? product<rows, 2>
                          : product<rows, 1>;
}

// product<rows, columns> for 1 to 6 rows and 1 to 4 columns.
Product productFor(int rows, int columns) {
    switch (rows) {
        case 1:
            return productOf<1>(columns);
        case 2:
            return productOf<2>(columns);
        case 3:
            return productOf<3>(columns);
        case 4:
            return productOf<4>(columns);
        case 5:
            return productOf<5>(columns);
        default:
            return productOf<6>(columns);
    }
}

}  // namespace
}  // namespace platform::superres::winograd::avx512
