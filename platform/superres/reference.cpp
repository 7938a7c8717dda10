/*
 * Computes the network one sample at a time: referenceForward passes the planes through each
 * convolution, rearranges the last features into an image r times as wide and high while adding
 * the nearest input pixel, and resizes that image when the network reduces. Each step returns new
 * planes and leaves its input unchanged. Sums run in double, but cubic positions and weights are
 * float.
 */
#include "platform/superres/reference.h"

#include <algorithm>
#include <cmath>

namespace platform::superres {

Planes referenceConvolution(const Convolution& layer, const Planes& input) {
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
                            // Weights lie by output, input, kernel row and kernel column: with 16
                            // inputs, o = 1, i = 2, ky = 0, kx = 1 reads (18 * 3 + 0) * 3 + 1 =
                            // 163.
                            sum += double(layer.weights[((std::size_t(o) * layer.inputs + i) * 3 + ky) * 3 + kx]) *
                                   input.at(i, sy, sx);
                        }
                float v = float(sum);
                if (!layer.slopes.empty() && v < 0) v *= layer.slopes[o];
                out.at(o, y, x) = v;
            }
    return out;
}

namespace {
// Weights for the samples at distances t + 1, t, 1 - t and 2 - t, with t in [0, 1): t = 0.5 gives
// -0.09375, 0.59375, 0.59375, -0.09375.
void cubicWeights(float t, float w[4]) {
    const float a = -0.75f;
    const float t0 = t + 1, t1 = t, t2 = 1 - t;
    w[0] = a * t0 * t0 * t0 - 5 * a * t0 * t0 + 8 * a * t0 - 4 * a;
    w[1] = (a + 2) * t1 * t1 * t1 - (a + 3) * t1 * t1 + 1;
    w[2] = (a + 2) * t2 * t2 * t2 - (a + 3) * t2 * t2 + 1;
    // The remainder, so that the four add up to 1 and a flat area keeps its level.
    w[3] = 1 - w[0] - w[1] - w[2];
}
}  // namespace

Planes referenceBicubic(const Planes& input, int width, int height) {
    Planes out{input.channels, width, height, {}};
    out.data.resize(std::size_t(out.channels) * width * height);
    const double sx = double(input.width) / width, sy = double(input.height) / height;
    for (int y = 0; y < height; ++y) {
        float fy = float((y + 0.5) * sy - 0.5);
        // Floor, not truncation: -0.25 gives -1 and a fraction of 0.75, where truncation would
        // hand cubicWeights a negative t.
        const int y0 = int(std::floor(fy));
        float wy[4];
        cubicWeights(fy - float(y0), wy);
        for (int x = 0; x < width; ++x) {
            float fx = float((x + 0.5) * sx - 0.5);
            const int x0 = int(std::floor(fx));
            float wx[4];
            cubicWeights(fx - float(x0), wx);
            for (int c = 0; c < input.channels; ++c) {
                double sum = 0;
                for (int j = 0; j < 4; ++j) {
                    const int yy = std::clamp(y0 - 1 + j, 0, input.height - 1);
                    for (int i = 0; i < 4; ++i) {
                        const int xx = std::clamp(x0 - 1 + i, 0, input.width - 1);
                        sum += double(wy[j]) * wx[i] * input.at(c, yy, xx);
                    }
                }
                out.at(c, y, x) = float(sum);
            }
        }
    }
    return out;
}

Planes referenceForward(const Network& network, const Planes& input) {
    Planes features = input;
    for (const auto& layer : network.convolutions) features = referenceConvolution(layer, features);
    const int r = network.shuffle;
    Planes enlarged{3, input.width * r, input.height * r, {}};
    enlarged.data.resize(std::size_t(3) * enlarged.width * enlarged.height);
    // The last layer must give 3 * r * r channels. With r = 2, sample c = 1, y = 5, x = 2 reads
    // channel (2 + 1) * 2 + 0 = 6 at row 2, column 1.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < enlarged.height; ++y)
            for (int x = 0; x < enlarged.width; ++x)
                enlarged.at(c, y, x) = features.at((c * r + y % r) * r + x % r, y / r, x / r) + input.at(c, y / r, x / r);
    if (network.reduction == 1) return enlarged;
    return referenceBicubic(enlarged, int(outputSize(network, input.width)), int(outputSize(network, input.height)));
}

}  // namespace platform::superres
