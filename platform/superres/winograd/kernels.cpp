/*
 * Picks one of four kernels by tile size and register width and passes the arguments on unchanged.
 */
#include "platform/superres/winograd/kernels.h"

#include "platform/superres/winograd/f4_avx2.h"
#include "platform/superres/winograd/f4_avx512.h"
#include "platform/superres/winograd/f6_avx2.h"
#include "platform/superres/winograd/f6_avx512.h"

namespace platform::superres::winograd {

void chunk(bool wide, int tile, const LayerData& layer, const FrameData& frame, int ty, int tx0, int count,
           float* scratch, std::size_t positionStride) {
    // Any size but 6 takes the 4x4 kernels, so weights and scratch must fit: 64 positions for 6,
    // 36 for 4.
    if (tile == 6)
        (wide ? avx512::chunk6 : avx2::chunk6)(layer, frame, ty, tx0, count, scratch, positionStride);
    else
        (wide ? avx512::chunk4 : avx2::chunk4)(layer, frame, ty, tx0, count, scratch, positionStride);
}

}  // namespace platform::superres::winograd
