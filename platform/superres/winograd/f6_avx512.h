#pragma once
// The engine's Winograd F(6x6, 3x3) on 512-bit registers, for CPUs where cpu::isa() is avx512: 64
// products per 6x6 output tile where F(4x4, 3x3) (f4_avx512.h) needs 36 per 4x4, a fifth
// fewer multiply-adds. The layouts of layout.h, but the transformed weights have 64
// positions.
#include "platform/superres/winograd/kernels.h"

namespace platform::superres::winograd::avx512 {

// count tiles (6x6 outputs each) from tile (ty, tx0), with scratch as kernels.h asks. A tile reads
// 8x8 pixels from 6 x its index (padded coordinates), which the grid holds (layout.h).
extern const Chunk chunk6;

}  // namespace platform::superres::winograd::avx512
