#pragma once
// One chunk of a layer through whichever kernel serves its tile and register width.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd {

// count tiles of `tile` (4 or 6) from tile (ty, tx0), on 512-bit registers when `wide` (the CPU
// must have AVX-512) or 256-bit ones (AVX2 with FMA). v and m: scratch of scratchPositions(tile)
// x positionStride floats each, m right after v; positionStride at least count rounded up to 6,
// times the widest channel count.
void chunk(bool wide, int tile, const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* v,
           float* m, std::size_t positionStride);

// Positions of V and of M that a chunk with tiles of that size needs (the F(6x6) kernel on
// 256-bit registers keeps both in 65 of the 128).
constexpr int scratchPositions(int tile) { return (tile + 2) * (tile + 2); }

}  // namespace platform::superres::winograd
