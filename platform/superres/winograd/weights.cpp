#include "platform/superres/winograd/weights.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "platform/cpu/pool.h"

namespace platform::superres::winograd {

namespace {

// F(4x4, 3x3)'s G (points 0, 1, -1, 2, -2, infinity) and F(6x6, 3x3)'s (0, 1, -1, 2, -2, 1/2,
// -1/2, infinity; tile6.h has its B^T and A^T).
constexpr double g4x4[6][3] = {{1.0 / 4, 0, 0},
                               {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                               {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                               {1.0 / 24, 1.0 / 12, 1.0 / 6},
                               {1.0 / 24, -1.0 / 12, 1.0 / 6},
                               {0, 0, 1}};
constexpr double g6x6[8][3] = {{1, 0, 0},
                               {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                               {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                               {1.0 / 90, 1.0 / 45, 2.0 / 45},
                               {1.0 / 90, -1.0 / 45, 2.0 / 45},
                               {32.0 / 45, 16.0 / 45, 8.0 / 45},
                               {32.0 / 45, -16.0 / 45, 8.0 / 45},
                               {0, 0, 1}};

// U = G g G^T in double. The 16 outputs of a panel row are worked side by side, so that the sums
// are made 4 at a time and each position's are stored as one row. Compiled for AVX2 without FMA,
// so that every sum is rounded as written and U is the same bit for bit wherever it is made; the
// engine runs only where AVX2 is.
template <int rows>
__attribute__((target("avx2"))) void transformWeights(const Convolution& c, const double (&gMatrix)[rows][3],
                                                      Layer& l) {
    l.transformed.allocate(std::size_t(rows * rows) * l.inputStride * l.outputsPadded);
    const LayerData layout = l.data();
    constexpr int lanes = 16;
    for (int ob = 0; ob < c.outputs; ob += lanes) {
        const int count = std::min(lanes, c.outputs - ob);
        for (int i = 0; i < c.inputs; ++i) {
            double g[9][lanes] = {}, gg[rows][3][lanes];
            for (int o = 0; o < count; ++o)
                for (int e = 0; e < 9; ++e) g[e][o] = c.weights[(std::size_t(ob + o) * c.inputs + i) * 9 + e];
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < 3; ++col)
                    for (int o = 0; o < lanes; ++o)
                        gg[r][col][o] =
                            gMatrix[r][0] * g[col][o] + gMatrix[r][1] * g[3 + col][o] + gMatrix[r][2] * g[6 + col][o];
            for (int r = 0; r < rows; ++r)
                for (int q = 0; q < rows; ++q) {
                    float* u = l.transformed.data() + layout.offset(r * rows + q, i, ob);
                    for (int o = 0; o < count; ++o)
                        u[o] = float(gg[r][0][o] * gMatrix[q][0] + gg[r][1][o] * gMatrix[q][1] +
                                     gg[r][2][o] * gMatrix[q][2]);
                }
        }
    }
}

Layer makeLayer(const Convolution& c, int size) {
    Layer l;
    l.inputs = c.inputs;
    l.outputs = c.outputs;
    l.inputStride = roundUp(c.inputs, 8);
    l.outputsPadded = roundUp(c.outputs, 16);
    l.tile = size;
    if (size == 6)
        transformWeights(c, g6x6, l);
    else
        transformWeights(c, g4x4, l);
    l.bias.allocate(std::size_t(l.outputsPadded));
    std::copy(c.bias, c.bias + c.outputs, l.bias.data());
    if (c.slopes) {
        l.slopes.allocate(std::size_t(l.outputsPadded));
        std::copy(c.slopes, c.slopes + c.outputs, l.slopes.data());
    }
    return l;
}

}  // namespace

std::vector<Layer> makeLayers(const std::vector<std::pair<Convolution, int>>& convolutions, int threads) {
    // A layer's weight transform takes 1-3 ms of one core: shared out over the pool, the start of a
    // job waits for a few of them rather than all.
    std::vector<std::optional<Layer>> layers(convolutions.size());
    std::atomic<bool> refused{false};
    cpu::parallelFor(
        convolutions.size(), 1,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end && !refused; ++k) try {
                    layers[k].emplace(makeLayer(convolutions[k].first, convolutions[k].second));
                } catch (const std::bad_alloc&) {
                    refused = true;
                }
        },
        std::max(1, threads));
    if (refused) throw std::bad_alloc();
    std::vector<Layer> out;
    out.reserve(layers.size());
    for (auto& l : layers) out.push_back(std::move(*l));
    return out;
}

}  // namespace platform::superres::winograd
