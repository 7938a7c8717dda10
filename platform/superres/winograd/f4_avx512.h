#pragma once
// The engine's Winograd F(4x4, 3x3) on 512-bit registers, for CPUs where cpu::isa() is avx512:
// one chunk of a tile row at a time, in the layouts of layout.h.
#include "platform/superres/winograd/kernels.h"

namespace platform::superres::winograd::avx512 {

// count tiles (4x4 outputs each) from tile (ty, tx0), with scratch as kernels.h asks.
extern const Chunk chunk4;

}  // namespace platform::superres::winograd::avx512
