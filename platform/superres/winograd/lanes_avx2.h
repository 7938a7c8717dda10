#pragma once
// Eight channels of a pixel's activations on 256-bit registers, from floats (the first layer's
// input) or half floats (the layers' after it, converted by F16C), and into half floats, rounded to
// the nearest. Static and compiled for AVX2 with F16C by attribute, whatever region includes it.
#include <immintrin.h>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd::avx2 {

#define TARNVEL_LANES __attribute__((target("avx2,fma,f16c"), always_inline)) static inline

TARNVEL_LANES __m256 loadEight(const float* p) { return _mm256_loadu_ps(p); }

TARNVEL_LANES __m256 loadEight(const Half* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TARNVEL_LANES void storeEight(Half* p, __m256 value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm256_cvtps_ph(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

#undef TARNVEL_LANES

}  // namespace platform::superres::winograd::avx2
