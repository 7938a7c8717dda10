#pragma once
// The network computed the plain way, one multiply-add at a time in double: the yardstick the
// engine's fast paths are tested against. Slow (about 10^6 multiply-adds a pixel); meant for small
// inputs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/superres/network.h"

namespace engine_test {

using namespace platform::superres;

// Planar float images: channels x height x width, rows top to bottom.
struct Planes {
    int channels = 0, width = 0, height = 0;
    std::vector<float> data;
    float& at(int c, int y, int x) { return data[(std::size_t(c) * height + y) * width + x]; }
    float at(int c, int y, int x) const { return data[(std::size_t(c) * height + y) * width + x]; }
};

// 3x3 convolution, zero padding of 1, with bias; then the PReLU when the layer has slopes.
inline Planes scalarConvolution(const Convolution& layer, const Planes& input) {
    Planes out{layer.outputs, input.width, input.height, {}};
    out.data.resize(std::size_t(out.channels) * out.width * out.height);
    for (int o = 0; o < layer.outputs; ++o)
        for (int y = 0; y < input.height; ++y)
            for (int x = 0; x < input.width; ++x) {
                double sum = layer.bias[o];
                for (int i = 0; i < layer.inputs; ++i)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int sy = y + ky - 1, sx = x + kx - 1;
                            if (sy < 0 || sy >= input.height || sx < 0 || sx >= input.width) continue;
                            sum += double(layer.weights[((std::size_t(o) * layer.inputs + i) * 3 + ky) * 3 + kx]) *
                                   input.at(i, sy, sx);
                        }
                float v = float(sum);
                if (!layer.slopes.empty() && v < 0) v *= layer.slopes[o];
                out.at(o, y, x) = v;
            }
    return out;
}

// Keys' cubic convolution kernel at distance d from the sample, with A = -0.75.
inline double keys(double d) {
    constexpr double a = -0.75;
    d = std::abs(d);
    if (d <= 1) return ((a + 2) * d - (a + 3)) * d * d + 1;
    if (d < 2) return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a;
    return 0;
}

// ncnn's bicubic resize (Keys' cubic with A = -0.75, half-pixel centres, edges repeated) to
// width x height.
inline Planes scalarBicubic(const Planes& input, int width, int height) {
    Planes out{input.channels, width, height, {}};
    out.data.resize(std::size_t(out.channels) * width * height);
    const double sx = double(input.width) / width, sy = double(input.height) / height;
    for (int y = 0; y < height; ++y) {
        // The output's centre in input coordinates; the four nearest samples each weigh by their distance.
        const double fy = (y + 0.5) * sy - 0.5;
        const int y0 = int(std::floor(fy));
        for (int x = 0; x < width; ++x) {
            const double fx = (x + 0.5) * sx - 0.5;
            const int x0 = int(std::floor(fx));
            for (int c = 0; c < input.channels; ++c) {
                double sum = 0;
                for (int j = -1; j <= 2; ++j) {
                    const int yy = std::clamp(y0 + j, 0, input.height - 1);
                    for (int i = -1; i <= 2; ++i) {
                        const int xx = std::clamp(x0 + i, 0, input.width - 1);
                        sum += keys(fy - (y0 + j)) * keys(fx - (x0 + i)) * input.at(c, yy, xx);
                    }
                }
                out.at(c, y, x) = float(sum);
            }
        }
    }
    return out;
}

// Every convolution of the network in turn: the last one's outputs, before the pixel shuffle.
inline Planes scalarConvolutions(const Network& network, const Planes& input) {
    Planes features = input;
    for (const auto& layer : network.convolutions) features = scalarConvolution(layer, features);
    return features;
}

// The whole network on a 3-channel image: the enlarged result, reduced when the network reduces.
inline Planes scalarNetwork(const Network& network, const Planes& input) {
    const Planes features = scalarConvolutions(network, input);
    const int r = network.shuffle;
    Planes enlarged{3, input.width * r, input.height * r, {}};
    enlarged.data.resize(std::size_t(3) * enlarged.width * enlarged.height);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < enlarged.height; ++y)
            for (int x = 0; x < enlarged.width; ++x)
                enlarged.at(c, y, x) =
                    features.at((c * r + y % r) * r + x % r, y / r, x / r) + input.at(c, y / r, x / r);
    if (network.reduction == 1) return enlarged;
    return scalarBicubic(enlarged, int(outputSize(network, input.width)), int(outputSize(network, input.height)));
}

}  // namespace engine_test
