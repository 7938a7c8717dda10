#pragma once
// The engine's Winograd F(6x6, 3x3) on 512-bit registers, for CPUs where cpu::isa() is avx512: 64
// products per 6x6 output tile where F(4x4, 3x3) (f4_avx512.h) needs 36 per 4x4, a fifth
// fewer multiply-adds. The layouts of layout.h, but the transformed weights have 64
// positions.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd::avx512 {

// count tiles (6x6 outputs each) from tile (ty, tx0): V and M are scratch of 64 x positionStride
// floats each, positionStride at least count rounded up to 6, times the widest channel count.
// A tile reads 8x8 pixels from 6 x its index (padded coordinates), so the activations need
// height + 8 rows of width + 5 pixels: zero rows down to the last tile's, and one row more for the
// read below. Where the width is 6n + 1 the last tile's 8th column lies past its padded row and
// the read runs into the next row's second pixel; that column reaches only the tile's last output
// column, which lies past the frame and is dropped (tile6.h).
void chunk6(const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* v, float* m,
            std::size_t positionStride);

}  // namespace platform::superres::winograd::avx512
