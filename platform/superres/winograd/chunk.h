#pragma once
// The one driver of every kernel (kernels.h): a chunk of tiles through the stages of a Winograd
// convolution, the same for each tile size and register width: each tile's input transform into V,
// the products of V and the layer's U into M position by position, each tile's output transform
// from M. A kernel is runChunk<tile, Registers, layout, Inputs, finish>:
//   tile        4 or 6: the outputs of a tile a side
//   Registers   the register width's parts (registers_avx2.h, registers_avx512.h): Ops, the tile
//               transforms' arithmetic; lanes, the channels of a register; products of up to
//               productOutputs outputs, product(rows, panels) for `rows` tiles (1 to 6) and
//               `panels` panels of 16 outputs; load, store and mask of a block of channels
//   layout      where V and M lie in the chunk's scratch (Layout)
//   Inputs      the input transforms of a chunk's tiles, with any state they carry from tile to
//               tile: transform(corner, row, pixel, channels, v, positionStride, t, block) takes
//               `lanes` channels (fewer at the end), block `block` of tile t, from its first pixel
//   finish      finish(layer, frame, m, positionStride, y0, x0, rowInside): one tile's output
//               transform, bias and PReLU, stored; rowInside when the chunk's tile row lies in the
//               frame
// Include inside the `#pragma GCC target` region of the kernel's instruction set; internal to each
// file that includes it.
#include <algorithm>
#include <cstddef>

#include "platform/superres/winograd/layout.h"
#include "platform/superres/winograd/planes.h"

namespace platform::superres::winograd {
namespace {

// V and M in a chunk's scratch: positions of positionStride floats, each with the chunk's tiles
// in turn, inputStride floats a tile in V and outputsPadded in M.
struct Workspace {
    float* v;
    float* m;
};

enum class Layout {
    // V in the scratch's first positions, M in the positions after them.
    apart,
    // V in positions 1 to 64, and each position's products written over the position before it,
    // whose V is no longer read: V and M in 65 positions instead of 128, so that the next chunk's
    // input transform writes over lines that the output transform has just read rather than lines
    // long pushed out of L2. A position's M fits in a position of V (kernels.h).
    shifted,
    // With no more outputs than inputs and one product call for them, each group's products
    // replace its own V: a product reads its V rows in full before it stores, and a group's M ends
    // before the next group's V begins. A chunk then needs half the scratch, which keeps more of
    // the layer's 1 MB of U in L2. Otherwise apart.
    replacing,
};

template <class Kernel>
Workspace workspace(const LayerData& l, float* scratch, std::size_t positionStride) {
    constexpr int positions = (Kernel::tile + 2) * (Kernel::tile + 2);
    if constexpr (Kernel::layout == Layout::shifted) return {scratch + positionStride, scratch};
    if (Kernel::layout == Layout::replacing && l.outputsPadded <= Kernel::productOutputs &&
        l.outputsPadded <= l.inputStride)
        return {scratch, scratch};
    return {scratch, scratch + positions * positionStride};
}

// The products' groups of a chunk's tiles: 6 tiles each, but a last one of fewer than 4 shares
// the tiles of the one before it evenly (7 as 4 and 3, 8 as 4 and 4, 9 as 5 and 4): a product of 1
// to 3 tiles keeps too few sums in flight to fill both FMA units. No product reaches past the
// chunk's last tile.
struct Groups {
    explicit Groups(int tiles)
        : count((tiles + 5) / 6),
          split(count > 1 && tiles - 6 * (count - 1) < 4 ? (tiles - 6 * (count - 1) + 7) / 2 : 6),
          last(tiles - start(count - 1)) {}
    int start(int g) const { return g + 1 < count ? 6 * g : 6 * (g - 1) + split; }

    int count;
    int split;  // the tiles of the group before the last
    int last;   // the tiles of the last group
};

// The transforms of the chunk's tiles, from the layer's input of floats or half floats.
template <class Kernel, class T>
void inputTransforms(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* v,
                     std::size_t positionStride) {
    const int k = l.inputStride;
    typename Kernel::Inputs inputs;
    for (int t = 0; t < count; ++t) {
        const T* corner = f.input<T>(Kernel::tile * ty, Kernel::tile * (tx0 + t));
        for (int c = 0; c < k; c += Kernel::lanes)
            inputs.transform(corner + c, f.inputRow(), std::size_t(f.inStride), k - c, v + std::size_t(t) * k + c,
                             positionStride, t, c / Kernel::lanes);
    }
}

// Each position's products, M = V U, tiles in groups (Groups) and outputs in as few calls as the
// kernel's products take; on the last layer, the lines of the planes it will write are fetched
// meanwhile (planes.h).
template <class Kernel>
void products(const LayerData& l, const FrameData& f, int ty, int tx0, int count, const float* v, float* m,
              std::size_t positionStride) {
    constexpr int tile = Kernel::tile, positions = (tile + 2) * (tile + 2);
    const int k = l.inputStride;
    const std::size_t vTile = std::size_t(k), mTile = std::size_t(l.outputsPadded);
    const Groups groups(count);
    // The products for each group, chosen once a chunk: for the calls of productOutputs outputs,
    // and for a last call of fewer.
    struct Chosen {
        decltype(Kernel::product(6, 1)) full, before, last;
    };
    const auto choose = [&](int panels) {
        return Chosen{Kernel::product(6, panels), Kernel::product(groups.split, panels),
                      Kernel::product(groups.last, panels)};
    };
    const int whole = Kernel::productOutputs / 16, rest = l.outputsPadded % Kernel::productOutputs / 16;
    const Chosen wholes = choose(whole), rests = choose(rest > 0 ? rest : whole);
    for (int p = 0; p < positions; ++p) {
        if (f.planar)
            fetchPlanes(f.planar, f.width(), f.height(), l.outputs, tile, tile * ty, tile * tx0,
                        std::min(tile * count, f.width() - tile * tx0), p, positions);
        const float* vp = v + p * positionStride;
        float* mp = m + p * positionStride;
        for (int ob = 0; ob < l.outputsPadded; ob += Kernel::productOutputs) {
            const Chosen& chosen = l.outputsPadded - ob >= Kernel::productOutputs ? wholes : rests;
            for (int g = 0; g < groups.count; ++g) {
                const std::size_t start = std::size_t(groups.start(g));
                (g + 2 < groups.count   ? chosen.full
                 : g + 1 < groups.count ? chosen.before
                                        : chosen.last)(vp + start * vTile, vTile, l.panel(p, ob), l.panelFloats(), k,
                                                       mp + start * mTile + ob, mTile);
            }
        }
    }
}

template <int tileSize, class RegistersOf, Layout layoutOf, class InputsOf, auto finishOf>
struct Kernel : RegistersOf {
    static constexpr int tile = tileSize;
    static constexpr Layout layout = layoutOf;
    using Inputs = InputsOf;
    static constexpr auto finish = finishOf;
};

template <class Kernel>
void runKernel(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* scratch,
               std::size_t positionStride) {
    constexpr int tile = Kernel::tile;
    const Workspace w = workspace<Kernel>(l, scratch, positionStride);
    if (f.halfIn)
        inputTransforms<Kernel, Half>(l, f, ty, tx0, count, w.v, positionStride);
    else
        inputTransforms<Kernel, float>(l, f, ty, tx0, count, w.v, positionStride);
    products<Kernel>(l, f, ty, tx0, count, w.v, w.m, positionStride);
    const bool rowInside = tile * (ty + 1) <= f.height();
    for (int t = 0; t < count; ++t)
        Kernel::finish(l, f, w.m + std::size_t(t) * l.outputsPadded, positionStride, tile * ty, tile * (tx0 + t),
                       rowInside);
}

template <int tile, class Registers, Layout layout, class Inputs, auto finish>
void runChunk(const LayerData& l, const FrameData& f, int ty, int tx0, int count, float* scratch,
              std::size_t positionStride) {
    runKernel<Kernel<tile, Registers, layout, Inputs, finish>>(l, f, ty, tx0, count, scratch, positionStride);
}

}  // namespace
}  // namespace platform::superres::winograd
