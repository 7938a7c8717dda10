#pragma once
// The engine's Winograd F(4x4, 3x3) on 512-bit registers, for CPUs where cpu::isa() is avx512:
// one chunk of a tile row at a time, in the layouts winograd.cpp keeps (padded pixels of
// `stride` floats, the transformed weights as 36 positions x inputs x outputs).
#include <cstddef>

namespace platform::superres::avx512 {

struct LayerData {
    int outputs, inputStride, outputsPadded;  // inputStride: a multiple of 8; outputsPadded: of 16
    const float* transformed;                 // U: 36 or 64 positions x inputStride x outputsPadded
    const float* bias;                        // outputsPadded
    const float* slopes;                      // outputsPadded, or null without PReLU
    // U's positions in panels of 16 outputs (outputsPadded / 16 x inputStride x 16 each), which
    // only the 256-bit kernels read; the 512-bit ones take whole rows of outputs.
    bool panels;

    // Where U's value for position p, input i and output o lies, in either layout.
    std::size_t offset(int p, int i, int o) const {
        const std::size_t position = std::size_t(p) * inputStride * outputsPadded;
        return position + (panels ? (std::size_t(o / 16) * inputStride + i) * 16 + o % 16 : std::size_t(i) * outputsPadded + o);
    }
    // The panel of U for position p and outputs from ob (a multiple of 16), and the floats from one
    // input's row of 16 outputs to the next input's.
    const float* panel(int p, int ob) const { return transformed + offset(p, 0, ob); }
    std::size_t panelStride() const { return panels ? 16 : std::size_t(outputsPadded); }
};

struct FrameData {
    int width, height;     // the frame; activations are (height + 8) x (width + 5) pixels, a zero border
    const float* in;       // the layer's padded input
    int inStride;          // floats per input pixel
    float* out;            // the next layer's padded input, or null for the last layer
    int outStride;         // floats per output pixel: at least the outputs rounded up to 8
    float* planar;         // the last layer's outputs as planes of width x height, or null
};

// count tiles (4x4 outputs each) from tile (ty, tx0): V and M are scratch of 36 x positionStride
// floats each, positionStride at least count rounded up to 6, times the widest channel count.
void chunk(const LayerData& layer, const FrameData& frame, int ty, int tx0, int count, float* v, float* m,
           std::size_t positionStride);

}  // namespace platform::superres::avx512
