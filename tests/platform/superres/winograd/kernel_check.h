#pragma once
// One layer through one of the engine's kernels chunk by chunk on one thread, each chunk given no
// more scratch than kernels.h asks for and the smallest position stride it allows, against the
// scalar convolution. Shared by the engine's tests and the 512-bit kernels' program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cpu/buffer.h"
#include "platform/imaging/half.h"
#include "platform/superres/engine_fixtures.h"
#include "platform/superres/winograd/kernels.h"
#include "platform/superres/winograd/weights.h"
#include "platform/superres/winograd_backend.h"

namespace kernel_check {

using namespace engine_test;
namespace winograd = platform::superres::winograd;

struct Case {
    const char* name;
    int tile, inputs, outputs;
    bool first;                // reads floats, as the first layer does, rather than half floats
    bool last;                 // writes planes, as the last layer does, rather than the next layer's half floats
    int width, height, count;  // count: tiles a chunk
};

// Tile sizes and channels whose products fill V's positions less or more than M's: outputs that
// fit in V (one product call or two on 512-bit registers) and outputs that do not; chunks of 1 to 13
// tiles, and frames whose sizes are no multiple of the tile.
inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"first layer", 4, 3, 64, true, false, 13, 9, 5},
        {"F(4x4), outputs fit in V, planes", 4, 24, 24, false, true, 11, 10, 7},
        {"F(4x4), more outputs than inputs", 4, 16, 48, false, false, 9, 6, 12},
        {"last layer, outputs fit in V", 6, 64, 48, false, true, 14, 13, 7},
        {"F(6x6), outputs fit in V", 6, 16, 16, false, false, 19, 8, 13},
        {"F(6x6), more outputs than inputs", 6, 16, 32, false, false, 7, 7, 1},
        {"F(6x6), more outputs than one product takes", 6, 16, 80, false, false, 13, 6, 2},
    };
    return all;
}

inline void check(bool wide, const Case& c) {
    SCOPED_TRACE(std::string(c.name) + (wide ? " on 512-bit registers" : " on 256-bit registers"));
    Network network;
    Convolution& convolution = network.convolutions.emplace_back();
    convolution.inputs = c.inputs;
    convolution.outputs = c.outputs;
    for (int i = 0; i < c.outputs * c.inputs * 9; ++i)
        convolution.weights.push_back(std::sin(float(i)) / std::sqrt(9.0f * c.inputs));
    for (int o = 0; o < c.outputs; ++o) {
        convolution.bias.push_back(0.1f * std::cos(float(o)));
        if (!c.last) convolution.slopes.push_back(0.25f);
    }
    const std::vector<winograd::Layer> layers = winograd::makeLayers({{engineConvolutions(network)[0], c.tile}}, 1);
    const winograd::LayerData layer = layers[0].data();

    // The input on the padded grid, its border zero; as half floats unless it is the first layer's.
    const winograd::Grid grid{c.width, c.height};
    const int inStride = c.first ? 8 : winograd::roundUp(c.inputs, 8);
    Planes image{c.inputs, c.width, c.height, std::vector<float>(std::size_t(c.inputs) * c.width * c.height)};
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = float((i * 37) % 101) / 101;
    std::vector<float> floats(grid.pixels() * std::size_t(inStride));
    std::vector<std::uint16_t> halves(floats.size());
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            for (int ch = 0; ch < c.inputs; ++ch) {
                const std::size_t at = grid.pixel(y + 1, x + 1) * inStride + std::size_t(ch);
                float& value = image.at(ch, y, x);
                if (!c.first) {
                    platform::imaging::unitToHalf(&value, &halves[at], 1);
                    platform::imaging::halfToFloat(&halves[at], &value, 1);
                }
                floats[at] = value;
            }
    const Planes expected = scalarConvolution(convolution, image);

    const int outStride = winograd::roundUp(c.outputs, 8);
    std::vector<std::uint16_t> out(c.last ? 0 : grid.pixels() * std::size_t(outStride));
    std::vector<float> planes(c.last ? expected.data.size() : 0, NAN);
    const winograd::FrameData frame{grid,
                                    c.first ? floats.data() : nullptr,
                                    c.first ? nullptr : halves.data(),
                                    inStride,
                                    c.last ? nullptr : out.data(),
                                    outStride,
                                    c.last ? planes.data() : nullptr};

    // The least that kernels.h allows, and a guard after the scratch that nothing may touch.
    const std::size_t positionStride =
        std::size_t(winograd::roundUp(c.count * std::max(layer.inputStride, layer.outputsPadded), 16));
    const std::size_t scratchFloats = winograd::scratchFloats(c.tile, positionStride), guard = 64;
    platform::cpu::Floats scratch;
    scratch.allocate(scratchFloats + guard);
    std::fill(scratch.data() + scratchFloats, scratch.data() + scratchFloats + guard, 12345.0f);
    const int columns = (c.width + c.tile - 1) / c.tile, rows = (c.height + c.tile - 1) / c.tile;
    for (int ty = 0; ty < rows; ++ty)
        for (int tx0 = 0; tx0 < columns; tx0 += c.count)
            winograd::chunk(wide, c.tile, layer, frame, ty, tx0, std::min(c.count, columns - tx0), scratch.data(),
                            positionStride);
    EXPECT_TRUE(std::all_of(scratch.data() + scratchFloats, scratch.data() + scratchFloats + guard, [](float v) {
        return v == 12345.0f;
    })) << "written past the scratch";

    std::vector<float> got(expected.data.size());
    if (c.last) {
        got = planes;
    } else {
        std::vector<float> values(out.size());
        platform::imaging::halfToFloat(out.data(), values.data(), out.size());
        for (int y = -1; y <= c.height; ++y)
            for (int x = -1; x <= c.width; ++x) {
                const float* pixel = &values[grid.pixel(y + 1, x + 1) * outStride];
                const bool inside = y >= 0 && y < c.height && x >= 0 && x < c.width;
                for (int ch = 0; ch < outStride; ++ch) {
                    if (inside && ch < c.outputs) {
                        got[(std::size_t(ch) * c.height + y) * c.width + x] = pixel[ch];
                        continue;
                    }
                    // The grid's border, and the channels past the outputs, stay as they were.
                    ASSERT_EQ(pixel[ch], 0.0f) << "pixel " << x << "," << y << " channel " << ch;
                }
            }
    }
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst =
            std::max(worst, std::abs(got[i] - expected.data[i]) / std::max(1.0, std::abs(double(expected.data[i]))));
    EXPECT_LT(worst, 2e-3);
}

}  // namespace kernel_check
