#include "platform/superres/convert.h"

#include <atomic>

#include <cpuid.h>
#include <immintrin.h>

#include "platform/superres/half.h"

namespace platform::superres {

namespace {

std::atomic<bool> forceScalar{false};

// NaN becomes 0, as the vector form's max/min order does.
inline float unit(float v) {
    v = v > 0 ? v : 0;
    return v < 1 ? v : 1;
}

void toPlanesScalar(const std::uint16_t* rgba, float* r, float* g, float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = halfToFloat(rgba[4 * i]);
        g[i] = halfToFloat(rgba[4 * i + 1]);
        b[i] = halfToFloat(rgba[4 * i + 2]);
    }
}

void toRgbaScalar(const float* r, const float* g, const float* b, std::uint16_t* rgba, std::size_t n) {
    constexpr std::uint16_t one = 0x3c00;
    for (std::size_t i = 0; i < n; ++i) {
        rgba[4 * i] = floatToHalf(unit(r[i]));
        rgba[4 * i + 1] = floatToHalf(unit(g[i]));
        rgba[4 * i + 2] = floatToHalf(unit(b[i]));
        rgba[4 * i + 3] = one;
    }
}

__attribute__((target("avx2,f16c"))) void toPlanesF16c(const std::uint16_t* rgba, float* r, float* g, float* b,
                                                        std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Eight pixels are four 128-bit lanes of two pixels each: (r0 g0 b0 a0 r1 g1 b1 a1) ...
        const __m256 p01 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i)));
        const __m256 p23 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i + 8)));
        const __m256 p45 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i + 16)));
        const __m256 p67 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i + 24)));
        // Pair up pixels (0,4) (1,5) (2,6) (3,7) per 128-bit half, then transpose 4x4 in each half.
        const __m256 a = _mm256_permute2f128_ps(p01, p45, 0x20);  // p0 p4
        const __m256 bq = _mm256_permute2f128_ps(p01, p45, 0x31); // p1 p5
        const __m256 c = _mm256_permute2f128_ps(p23, p67, 0x20);  // p2 p6
        const __m256 d = _mm256_permute2f128_ps(p23, p67, 0x31);  // p3 p7
        const __m256 t0 = _mm256_unpacklo_ps(a, bq);  // r0 r1 g0 g1 | r4 r5 g4 g5
        const __m256 t1 = _mm256_unpackhi_ps(a, bq);  // b0 b1 a0 a1 | b4 b5 a4 a5
        const __m256 t2 = _mm256_unpacklo_ps(c, d);   // r2 r3 g2 g3 | r6 r7 g6 g7
        const __m256 t3 = _mm256_unpackhi_ps(c, d);   // b2 b3 a2 a3 | ...
        const __m256 red = _mm256_shuffle_ps(t0, t2, 0x44);
        const __m256 green = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 blue = _mm256_shuffle_ps(t1, t3, 0x44);
        _mm256_storeu_ps(r + i, red);
        _mm256_storeu_ps(g + i, green);
        _mm256_storeu_ps(b + i, blue);
    }
    toPlanesScalar(rgba + 4 * i, r + i, g + i, b + i, n - i);
}

__attribute__((target("avx2,f16c"))) void toRgbaF16c(const float* r, const float* g, const float* b,
                                                      std::uint16_t* rgba, std::size_t n) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // max(v, 0) gives 0 for NaN, as the scalar form does.
        const __m256 red = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(r + i), zero), one);
        const __m256 green = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(g + i), zero), one);
        const __m256 blue = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(b + i), zero), one);
        const __m256 t0 = _mm256_unpacklo_ps(red, green);  // r0 g0 r1 g1 | r4 g4 r5 g5
        const __m256 t1 = _mm256_unpackhi_ps(red, green);  // r2 g2 r3 g3 | r6 g6 r7 g7
        const __m256 t2 = _mm256_unpacklo_ps(blue, one);   // b0 1 b1 1 | b4 1 b5 1
        const __m256 t3 = _mm256_unpackhi_ps(blue, one);
        const __m256 q0 = _mm256_shuffle_ps(t0, t2, 0x44);  // p0 | p4
        const __m256 q1 = _mm256_shuffle_ps(t0, t2, 0xee);  // p1 | p5
        const __m256 q2 = _mm256_shuffle_ps(t1, t3, 0x44);  // p2 | p6
        const __m256 q3 = _mm256_shuffle_ps(t1, t3, 0xee);  // p3 | p7
        const __m256 p01 = _mm256_permute2f128_ps(q0, q1, 0x20);
        const __m256 p23 = _mm256_permute2f128_ps(q2, q3, 0x20);
        const __m256 p45 = _mm256_permute2f128_ps(q0, q1, 0x31);
        const __m256 p67 = _mm256_permute2f128_ps(q2, q3, 0x31);
        constexpr int nearest = _MM_FROUND_TO_NEAREST_INT;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm256_cvtps_ph(p01, nearest));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i + 8), _mm256_cvtps_ph(p23, nearest));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i + 16), _mm256_cvtps_ph(p45, nearest));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i + 24), _mm256_cvtps_ph(p67, nearest));
    }
    toRgbaScalar(r + i, g + i, b + i, rgba + 4 * i, n - i);
}

bool hasF16c() {
    // F16C is CPUID leaf 1, ECX bit 29 (not every compiler's __builtin_cpu_supports knows it).
    static const bool has = [] {
        unsigned a, b, c, d;
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
    }();
    return has;
}

}  // namespace

void useScalarConversions(bool scalar) { forceScalar = scalar; }

void halfRgbaToPlanes(const std::uint16_t* rgba, float* red, float* green, float* blue, std::size_t n) {
    if (hasF16c() && !forceScalar) return toPlanesF16c(rgba, red, green, blue, n);
    toPlanesScalar(rgba, red, green, blue, n);
}

void planesToHalfRgba(const float* red, const float* green, const float* blue, std::uint16_t* rgba, std::size_t n) {
    if (hasF16c() && !forceScalar) return toRgbaF16c(red, green, blue, rgba, n);
    toRgbaScalar(red, green, blue, rgba, n);
}

}  // namespace platform::superres
