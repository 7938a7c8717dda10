#pragma once
// The 512-bit kernels' intrinsics, and the instructions that they are compiled for: TARNVEL_AVX512_ISA
// in target attributes, TARNVEL_AVX512_REGION to open a `#pragma GCC push_options` region.
//
// Built with TARNVEL_EMULATE_AVX512, the intrinsics are SIMDe's portable forms, compiled for AVX2:
// the kernels then run, slowly but with the same arithmetic, on CPUs without AVX-512, so that a test
// program can check them on any machine that has AVX2.
//
// Include this before any other header that includes <immintrin.h>: GCC 12's AVX-512 intrinsics
// start some results from a self-initialised __m512 (__Y = __Y), which its own flow analysis
// reports once they are inlined into a kernel. Their lines, and only theirs, are kept from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#ifdef TARNVEL_EMULATE_AVX512

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>

#define TARNVEL_AVX512_ISA "avx2,fma,f16c,prfchw"
#define TARNVEL_AVX512_REGION _Pragma("GCC target(\"avx2,fma,f16c,prfchw\")")

// Masked loads and stores, which this SIMDe lacks: lanes outside the mask are neither read nor
// written, as by the instructions, so that a kernel reaching past its buffer is caught here too.
namespace platform::superres::winograd::emulated {
inline simde__m512 maskzLoadu(simde__mmask16 mask, const void* p) {
    float lanes[16] = {};
    for (int i = 0; i < 16; ++i)
        if (mask >> i & 1) std::memcpy(lanes + i, static_cast<const float*>(p) + i, sizeof(float));
    return simde_mm512_loadu_ps(lanes);
}
inline void maskStoreu(void* p, simde__mmask16 mask, simde__m512 value) {
    float lanes[16];
    simde_mm512_storeu_ps(lanes, value);
    for (int i = 0; i < 16; ++i)
        if (mask >> i & 1) std::memcpy(static_cast<float*>(p) + i, lanes + i, sizeof(float));
}
// Half floats, which this SIMDe does not convert: lane by lane through F16C, rounded to the nearest
// as the instructions are told to; masked as above.
__attribute__((target("avx2,f16c"))) inline simde__m512 halvesToFloats(simde__m256i halves) {
    std::uint16_t in[16];
    float out[16];
    std::memcpy(in, &halves, sizeof in);
    for (int i = 0; i < 16; ++i) out[i] = _cvtsh_ss(in[i]);
    return simde_mm512_loadu_ps(out);
}
__attribute__((target("avx2,f16c"))) inline simde__m256i floatsToHalves(simde__m512 value) {
    float in[16];
    std::uint16_t out[16];
    simde_mm512_storeu_ps(in, value);
    for (int i = 0; i < 16; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
    simde__m256i halves;
    std::memcpy(&halves, out, sizeof out);
    return halves;
}
inline simde__m256i maskzLoaduHalves(simde__mmask16 mask, const void* p) {
    std::uint16_t lanes[16] = {};
    for (int i = 0; i < 16; ++i)
        if (mask >> i & 1) std::memcpy(lanes + i, static_cast<const std::uint16_t*>(p) + i, sizeof(std::uint16_t));
    simde__m256i halves;
    std::memcpy(&halves, lanes, sizeof lanes);
    return halves;
}
inline void maskStoreuHalves(void* p, simde__mmask16 mask, simde__m256i halves) {
    std::uint16_t lanes[16];
    std::memcpy(lanes, &halves, sizeof lanes);
    for (int i = 0; i < 16; ++i)
        if (mask >> i & 1) std::memcpy(static_cast<std::uint16_t*>(p) + i, lanes + i, sizeof(std::uint16_t));
}
}  // namespace platform::superres::winograd::emulated
#define _mm512_maskz_loadu_ps(mask, p) ::platform::superres::winograd::emulated::maskzLoadu(mask, p)
#define _mm512_mask_storeu_ps(p, mask, value) ::platform::superres::winograd::emulated::maskStoreu(p, mask, value)
#define _mm512_cvtph_ps(halves) ::platform::superres::winograd::emulated::halvesToFloats(halves)
#define _mm512_cvtps_ph(value, rounding) ::platform::superres::winograd::emulated::floatsToHalves(value)
#define _mm256_maskz_loadu_epi16(mask, p) ::platform::superres::winograd::emulated::maskzLoaduHalves(mask, p)
#define _mm256_mask_storeu_epi16(p, mask, halves) \
    ::platform::superres::winograd::emulated::maskStoreuHalves(p, mask, halves)

#else

#define TARNVEL_AVX512_ISA "avx512f,avx512bw,avx512dq,avx512vl,fma,prfchw"
#define TARNVEL_AVX512_REGION _Pragma("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl,fma,prfchw\")")

#endif
