#pragma once
// What a kernel on 512-bit registers takes from them (chunk.h): their arithmetic for the tile
// transforms, blocks of 16 channels loaded and stored, with a mask where fewer remain, products
// of up to 64 outputs. Include inside a `#pragma GCC target` region for AVX-512; internal to each
// file that includes it.
#include <immintrin.h>

#include <cstddef>

#include "platform/superres/winograd/edge_avx512.h"
#include "platform/superres/winograd/product_avx512.h"
#include "platform/superres/winograd/vector_ops.h"

namespace platform::superres::winograd::avx512 {
namespace {

struct Registers {
    using Ops = Avx512;
    using Mask = __mmask16;
    static constexpr int lanes = 16, productOutputs = 64;
    static constexpr auto product = productFor;

    static Mask mask(int channels) { return lanesMask(channels); }
    template <bool full, class T>
    static __m512 load(const T* p, Mask mask) {
        return loadLanes<full>(p, mask);
    }
    template <bool full>
    static void store(float* p, Mask mask, __m512 value) {
        storeLanes<full>(p, mask, value);
    }
};

}  // namespace
}  // namespace platform::superres::winograd::avx512
