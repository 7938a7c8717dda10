#include "platform/cpu/isa.h"

#include <hwy/targets.h>

#include <cstdlib>
#include <string_view>

namespace platform::cpu {

namespace {

Isa detected() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c"))
        return Isa::baseline;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return Isa::avx512;
    return Isa::avx2;
}

Isa limit() {
    const char* value = std::getenv("TARNVEL_MAX_ISA");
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
        return int(cpu) < int(most) ? cpu : most;
    }();
    return chosen;
}

void limitHighway() {
    static const bool applied = [] {
        std::int64_t disabled = 0;
        if (isa() != Isa::avx512) disabled |= HWY_AVX3 | HWY_AVX3_DL;
        if (isa() == Isa::baseline) disabled |= HWY_AVX2;
        if (disabled) hwy::DisableTargets(disabled);
        return true;
    }();
    (void)applied;
}

}  // namespace platform::cpu
