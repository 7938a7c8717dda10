#pragma once
// The engine's Winograd F(4x4, 3x3) on AVX2 with FMA, for CPUs where cpu::isa() is avx2: 36 small
// matrix products per 4x4 output tile instead of 144 multiply-adds, in the layouts of layout.h.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd::avx2 {

// count tiles (4x4 outputs each) from tile (ty, tx0): V and M are scratch of 36 x positionStride
// floats each, positionStride at least count rounded up to 6, times the widest channel count.
void chunk4(const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* v, float* m,
            std::size_t positionStride);

}  // namespace platform::superres::winograd::avx2
