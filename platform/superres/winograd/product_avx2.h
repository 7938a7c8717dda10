#pragma once
// The Winograd kernels' matrix products on 256-bit registers, shared by F(4x4) and F(6x6). Include
// inside a `#pragma GCC target` region for AVX2 with FMA; internal to each file that includes it.
#include <immintrin.h>

#include <cstddef>

namespace platform::superres::winograd::avx2 {
namespace {

// One position's products for up to 6 tiles and 16 outputs: m(rows x 16) = V(rows x k) U(k x 16).
// Twelve accumulators and U's row fill 14 of the 16 registers. panelFloats is the 512-bit
// products' (product_avx512.h), which take several panels of U at once: here, one.
template <int rows>
void product(const float* v, std::size_t vStride, const float* u, std::size_t, int k, float* m, std::size_t mStride) {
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

using Product = void (*)(const float*, std::size_t, const float*, std::size_t, int, float*, std::size_t);

// product<rows> for 1 to 6 rows, of one panel of 16 outputs whatever `panels`.
Product productFor(int rows, int) {
    switch (rows) {
        case 1:
            return product<1>;
        case 2:
            return product<2>;
        case 3:
            return product<3>;
        case 4:
            return product<4>;
        case 5:
            return product<5>;
        default:
            return product<6>;
    }
}

}  // namespace
}  // namespace platform::superres::winograd::avx2
