#pragma once
// The network computed the plain way, one multiply-add at a time in double: the yardstick the
// engine's fast paths are tested against. Slow (about 10^6 multiply-adds a pixel); meant for small
// inputs.
#include <cstdint>
#include <vector>

#include "platform/superres/network.h"

namespace platform::superres {

// Planar float images: channels x height x width, rows top to bottom.
struct Planes {
    int channels = 0, width = 0, height = 0;
    std::vector<float> data;
    float& at(int c, int y, int x) { return data[(std::size_t(c) * height + y) * width + x]; }
    float at(int c, int y, int x) const { return data[(std::size_t(c) * height + y) * width + x]; }
};

// 3x3 convolution, zero padding of 1, with bias; then the PReLU when the layer has slopes.
Planes scalarConvolution(const Convolution& layer, const Planes& input);

// Every convolution of the network in turn: the last one's outputs, before the pixel shuffle.
Planes scalarConvolutions(const Network& network, const Planes& input);

// The whole network on a 3-channel image: the enlarged result, reduced when the network reduces.
Planes scalarNetwork(const Network& network, const Planes& input);

// ncnn's bicubic resize (Keys' cubic with A = -0.75, half-pixel centres, edges repeated) to
// width x height.
Planes scalarBicubic(const Planes& input, int width, int height);

}  // namespace platform::superres
