#pragma once
// The engine's Winograd F(6x6, 3x3) on AVX2 with FMA: as f6_avx512.h, on 256-bit registers,
// in the same layouts, for CPUs where cpu::isa() is avx2.
#include "platform/superres/winograd/kernels.h"

namespace platform::superres::winograd::avx2 {

// count tiles (6x6 outputs each) from tile (ty, tx0), with scratch as kernels.h asks: V and M in
// 65 of its 128 positions.
extern const Chunk chunk6;

}  // namespace platform::superres::winograd::avx2
