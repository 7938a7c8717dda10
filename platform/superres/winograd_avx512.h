#pragma once
// The engine's Winograd F(4x4, 3x3) on 512-bit registers, for CPUs where cpu::isa() is avx512:
// one chunk of a tile row at a time, in the layouts winograd.cpp keeps (padded pixels of
// `stride` floats, the transformed weights as 36 positions of panels of inputs x 16 outputs).
#include <cstddef>

namespace platform::superres::avx512 {

struct LayerData {
    int outputs, inputStride, outputsPadded;  // inputStride: a multiple of 8; outputsPadded: of 16
    // U: 36 or 64 positions, each in panels of 16 outputs (outputsPadded / 16 of them, inputStride x
    // 16 floats each), so that a product reads each panel from one run of memory rather than a line
    // in every four (a frame 6-9% faster on one and two threads of a Zen 3, 256-bit kernels).
    const float* transformed;
    const float* bias;    // outputsPadded
    const float* slopes;  // outputsPadded, or null without PReLU

    // Where U's value for position p, input i and output o lies.
    std::size_t offset(int p, int i, int o) const {
        return std::size_t(p) * inputStride * outputsPadded + (std::size_t(o / 16) * inputStride + i) * 16 + o % 16;
    }
    // The panel of U for position p and outputs from ob (a multiple of 16): each input's 16 outputs
    // follow the input before; the next 16 outputs' panel starts panelFloats() on.
    const float* panel(int p, int ob) const { return transformed + offset(p, 0, ob); }
    std::size_t panelFloats() const { return std::size_t(inputStride) * 16; }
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
