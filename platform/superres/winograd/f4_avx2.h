#pragma once
// The engine's Winograd F(4x4, 3x3) on AVX2 with FMA, for CPUs where cpu::isa() is avx2: 36 small
// matrix products per 4x4 output tile instead of 144 multiply-adds, in the layouts of layout.h.
#include "platform/superres/winograd/kernels.h"

namespace platform::superres::winograd::avx2 {

// count tiles (4x4 outputs each) from tile (ty, tx0), with scratch as kernels.h asks.
extern const Chunk chunk4;

}  // namespace platform::superres::winograd::avx2
