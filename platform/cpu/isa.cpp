/*
 * Picks one instruction-set level for the process as the lower of what CPUID reports and what the
 * environment allows. The choice is made on the first call and kept, so a later change to the
 * variable has no effect on it. Highway's target mask is then derived from that same choice.
 */
#include "platform/cpu/isa.h"

#include <cpuid.h>
#include <hwy/targets.h>

#include <cstdlib>
#include <string_view>

namespace platform::cpu {

namespace {

// F16C from CPUID leaf 1 (ECX bit 29): clang's __builtin_cpu_supports does not know the name.
bool hasF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
}

Isa detected() {
    __builtin_cpu_init();
    // All three are needed together: a CPU with AVX2 but no F16C counts as baseline.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !hasF16c()) return Isa::baseline;
#ifdef TARNVEL_EMULATE_AVX512
    return Isa::avx512;  // the 512-bit kernels are built on AVX2 (platform/superres/winograd/avx512_isa.h)
#endif
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return Isa::avx512;
    return Isa::avx2;
}

Isa limit() {
    const char* value = std::getenv("TARNVEL_MAX_ISA");
    // Unset or unrecognised values, such as "Avx2", set no limit.
    if (!value) return Isa::avx512;
    const std::string_view name(value);
    if (name == "AVX2" || name == "avx2") return Isa::avx2;
    if (name == "BASELINE" || name == "baseline") return Isa::baseline;
    return Isa::avx512;
}

}  // namespace

Isa isa() {
    static const Isa chosen = [] {
        const Isa cpu = detected(), most = limit();
        // Relies on Isa's enumerators running from narrowest to widest: an avx512 CPU limited to
        // avx2 gives avx2, an avx2 CPU with no limit stays avx2.
        return int(cpu) < int(most) ? cpu : most;
    }();
    return chosen;
}

bool isaNamed() {
    const char* value = std::getenv("TARNVEL_MAX_ISA");
    return value && *value;
}

void limitHighway() {
    static const bool applied = [] {
        std::int64_t disabled = 0;
        if (isa() != Isa::avx512) disabled |= HWY_AVX3 | HWY_AVX3_DL;
        // Baseline has passed the test above too, so its mask holds the AVX3 bits as well.
        if (isa() == Isa::baseline) disabled |= HWY_AVX2;
        if (disabled) hwy::DisableTargets(disabled);
        return true;
    }();
    (void)applied;
}

}  // namespace platform::cpu
