#pragma once
// A convolution's weights as the kernels take them: U = G g G^T for every input and output
// channel, at the 36 positions of F(4x4, 3x3) or the 64 of F(6x6, 3x3), in panels (layout.h),
// with its bias and PReLU slopes padded to whole registers.
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/cpu/buffer.h"
#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd {

// One 3x3 convolution (pad 1) as the engine is given it; the arrays outlive the call that takes it.
struct Convolution {
    int inputs = 0, outputs = 0;
    const float* weights = nullptr;  // outputs x inputs x 3 x 3 (OIHW)
    const float* bias = nullptr;     // outputs
    const float* slopes = nullptr;   // PReLU after it: outputs slopes; null without
};

struct Layer {
    int inputs = 0, outputs = 0;
    int inputStride = 0, outputsPadded = 0;  // the inputs rounded up to 8, the outputs to 16
    int tile = 4;                            // 4 or 6: F(4x4, 3x3) or F(6x6, 3x3)
    cpu::Floats transformed, bias, slopes;   // slopes empty without PReLU

    LayerData data() const {
        return {outputs,       inputStride,
                outputsPadded, transformed.data(),
                bias.data(),   slopes.size() ? slopes.data() : nullptr};
    }
};

// The layers of the convolutions, each with its tile size (4 or 6), made on up to `threads`
// threads. Throws std::bad_alloc when memory is refused, on whichever thread.
std::vector<Layer> makeLayers(const std::vector<std::pair<Convolution, int>>& convolutions, int threads);

}  // namespace platform::superres::winograd
