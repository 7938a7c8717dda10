#pragma once
// The layouts that every kernel of the engine reads and writes: a layer's transformed weights, and
// a frame's activations on a padded grid of pixels.
#include <cstddef>
#include <cstdint>

namespace platform::superres::winograd {

// v rounded up to a multiple of m: channels to whole registers, tiles to whole groups.
constexpr int roundUp(int v, int m) { return (v + m - 1) / m * m; }

struct LayerData {
    int outputs, inputStride, outputsPadded;  // inputStride: a multiple of 8; outputsPadded: of 16
    // U: 36 or 64 positions, each in panels of 16 outputs (outputsPadded / 16 of them, inputStride x
    // 16 floats each), so that a product reads each panel from one run of memory rather than a line
    // in every four.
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
    // The channels a next layer reads: the outputs rounded up to 8, its inputStride.
    int written() const { return roundUp(outputs, 8); }
};

// The grid of a frame's activations: (height + 8) rows of (width + 7) pixels. One row and column of
// zeros come before the frame for the convolution's padding; after it come the padding and the rows
// and columns that the last tiles of a row or column read when the frame's size is no multiple of
// the tile's: an F(4x4) tile reads 6 pixels from 4 x its index, up to 3 past the frame; an F(6x6)
// one reads 8 from 6 x its index, up to 6 past it (a frame of 6n + 1 columns or rows), and the
// grid keeps them all inside the row, so that no tile reads a pixel of the next row, which another
// chunk may be writing. The border is zeroed once and never written: outputs past the frame's edge
// are dropped.
struct Grid {
    int width, height;  // the frame's

    int columns() const { return width + 7; }
    std::size_t pixels() const { return std::size_t(height + 8) * columns(); }
    // The pixel of padded row y and column x (the frame's pixel (y - 1, x - 1)).
    std::size_t pixel(int y, int x) const { return std::size_t(y) * columns() + x; }
};

// IEEE half floats: the activations kept between layers, half the bytes to move between the caches
// and memory; every sum is formed in floats, which a half float converts to exactly.
using Half = std::uint16_t;

struct FrameData {
    Grid grid;
    const float* in;     // the layer's padded input as floats (the first layer's), or null
    const Half* halfIn;  // the layer's padded input as half floats (any later layer's), or null
    int inStride;        // values per input pixel
    Half* out;           // the next layer's padded input, or null for the last layer
    int outStride;       // values per output pixel: at least the outputs rounded up to 8
    float* planar;       // the last layer's outputs as planes of width x height, or null

    int width() const { return grid.width; }
    int height() const { return grid.height; }
    // The first value of the input's padded pixel (y, x), and the values from one row to the next.
    template <class T>
    const T* input(int y, int x) const;
    std::size_t inputRow() const { return std::size_t(grid.columns()) * inStride; }
    // The first value of the output's padded pixel for the frame's pixel (y, x).
    Half* output(int y, int x) const { return out + grid.pixel(y + 1, x + 1) * outStride; }
};

template <>
inline const float* FrameData::input<float>(int y, int x) const {
    return in + grid.pixel(y, x) * inStride;
}
template <>
inline const Half* FrameData::input<Half>(int y, int x) const {
    return halfIn + grid.pixel(y, x) * inStride;
}

}  // namespace platform::superres::winograd
