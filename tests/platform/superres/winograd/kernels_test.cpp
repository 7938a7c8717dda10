// The kernels one by one, on the registers this CPU has: chunks of 1 to 13 tiles, outputs that fit
// in V and outputs that do not, each chunk held to the scratch that kernels.h promises is enough.
#include <gtest/gtest.h>

#include "kernel_check.h"
#include "platform/cpu/isa.h"
#include "platform/superres/winograd/engine.h"

TEST(WinogradKernels, MatchTheScalarConvolutionWithinTheirScratch) {
    if (!platform::superres::winograd::Engine::available()) GTEST_SKIP() << "the engine needs AVX2 and FMA";
    for (const kernel_check::Case& c : kernel_check::cases()) {
        kernel_check::check(false, c);
        if (platform::cpu::isa() == platform::cpu::Isa::avx512) kernel_check::check(true, c);
    }
}
