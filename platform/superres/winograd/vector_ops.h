#pragma once
// The vector arithmetic that the tile transforms (tile4.h, tile6.h) are written
// in, once for each width: the Ops types those headers take. Each is compiled for its own
// instructions by attribute and always inlined, so it serves any kernel compiled for those
// instructions or more; internal to each file that includes it.
#include <immintrin.h>

#include "platform/superres/winograd/avx512_isa.h"

namespace platform::superres::winograd {
namespace {

#define TARNVEL_OPS(isa) __attribute__((target(isa), always_inline)) static inline

struct Avx2 {
    TARNVEL_OPS("avx2,fma") __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    TARNVEL_OPS("avx2,fma") __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
    TARNVEL_OPS("avx2,fma") __m256 fmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    TARNVEL_OPS("avx2,fma") __m256 fnmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
    TARNVEL_OPS("avx2,fma") __m256 broadcast(float v) { return _mm256_set1_ps(v); }
};

#define TARNVEL_OPS512 TARNVEL_OPS(TARNVEL_AVX512_ISA)
struct Avx512 {
    TARNVEL_OPS512 __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
    TARNVEL_OPS512 __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
    TARNVEL_OPS512 __m512 fmadd(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
    TARNVEL_OPS512 __m512 fnmadd(__m512 a, __m512 b, __m512 c) { return _mm512_fnmadd_ps(a, b, c); }
    TARNVEL_OPS512 __m512 broadcast(float v) { return _mm512_set1_ps(v); }
};
#undef TARNVEL_OPS512
#undef TARNVEL_OPS

}  // namespace
}  // namespace platform::superres::winograd
