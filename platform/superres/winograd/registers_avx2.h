#pragma once
// What a kernel on 256-bit registers takes from them (chunk.h): their arithmetic for the tile
// transforms, blocks of 8 channels loaded and stored, products of 16 outputs. Include inside a
// `#pragma GCC target` region for AVX2 with FMA; internal to each file that includes it.
#include <immintrin.h>

#include <cstddef>

#include "platform/superres/winograd/lanes_avx2.h"
#include "platform/superres/winograd/product_avx2.h"
#include "platform/superres/winograd/vector_ops.h"

namespace platform::superres::winograd::avx2 {
namespace {

struct Registers {
    using Ops = Avx2;
    using Mask = int;  // none: every layer's channels come in whole blocks of 8
    static constexpr int lanes = 8, productOutputs = 16;
    static constexpr auto product = productFor;

    static Mask mask(int) { return 0; }
    template <bool full, class T>
    static __m256 load(const T* p, Mask) {
        return loadEight(p);
    }
    template <bool full>
    static void store(float* p, Mask, __m256 value) {
        _mm256_store_ps(p, value);
    }
};

}  // namespace
}  // namespace platform::superres::winograd::avx2
