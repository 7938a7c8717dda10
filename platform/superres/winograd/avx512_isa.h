#pragma once
// The 512-bit kernels' intrinsics, and the instructions that they are compiled for: TARNVEL_AVX512_ISA
// in target attributes, TARNVEL_AVX512_REGION to open a `#pragma GCC push_options` region.
//
// Built with TARNVEL_EMULATE_AVX512, the intrinsics are SIMDe's portable forms, compiled for AVX2:
// the kernels then run, slowly but with the same arithmetic, on CPUs without AVX-512, so that a test
// program can check them on any machine that has AVX2.
#include <immintrin.h>

#ifdef TARNVEL_EMULATE_AVX512

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstring>

#define TARNVEL_AVX512_ISA "avx2,fma,prfchw"
#define TARNVEL_AVX512_REGION _Pragma("GCC target(\"avx2,fma,prfchw\")")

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
}  // namespace platform::superres::winograd::emulated
#define _mm512_maskz_loadu_ps(mask, p) ::platform::superres::winograd::emulated::maskzLoadu(mask, p)
#define _mm512_mask_storeu_ps(p, mask, value) ::platform::superres::winograd::emulated::maskStoreu(p, mask, value)

#else

#define TARNVEL_AVX512_ISA "avx512f,avx512bw,avx512dq,avx512vl,fma,prfchw"
#define TARNVEL_AVX512_REGION _Pragma("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl,fma,prfchw\")")

#endif
