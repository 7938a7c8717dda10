#pragma once
// The engine's Winograd F(6x6, 3x3) on AVX2 with FMA: as f6_avx512.h, on 256-bit registers,
// in the same layouts, for CPUs where cpu::isa() is avx2.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd::avx2 {

// As avx512::chunk6: count tiles from tile (ty, tx0), but V and M share v, which must hold 65 x
// positionStride floats; m is not used.
void chunk6(const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* v, float* m,
            std::size_t positionStride);

}  // namespace platform::superres::winograd::avx2
