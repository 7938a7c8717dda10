#pragma once
// One chunk of a layer through whichever kernel serves its tile and register width. Each kernel
// is the one driver (chunk.h) with the transforms of its tile and the arithmetic of its registers.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd {

// Positions of V (the tiles' transformed inputs) and of M (their products with U) at tiles of that
// size.
constexpr int scratchPositions(int tile) { return (tile + 2) * (tile + 2); }

// The floats of a chunk's scratch, in which a kernel lays out V and M as it likes: twice
// scratchPositions(tile) positions. A kernel reads and writes nothing else of it, nor past it.
constexpr std::size_t scratchFloats(int tile, std::size_t positionStride) {
    return 2 * std::size_t(scratchPositions(tile)) * positionStride;
}

// count tiles of `tile` (4 or 6) from tile (ty, tx0), on 512-bit registers when `wide` (the CPU
// must have AVX-512) or 256-bit ones (AVX2 with FMA). scratch: scratchFloats(tile, positionStride)
// floats on a 64-byte line; positionStride, the floats of a position of V or M: a multiple of 16, at
// least count times the layer's inputStride and count times its outputsPadded.
void chunk(bool wide, int tile, const LayerData& layer, const FrameData& frame, int ty, int tx0, int count,
           float* scratch, std::size_t positionStride);

// The kernel of one tile size and register width (f4_avx2.h, ...), as chunk() takes it.
using Chunk = void (*)(const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* scratch,
                       std::size_t positionStride);

}  // namespace platform::superres::winograd
