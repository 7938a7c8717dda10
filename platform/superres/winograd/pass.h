#pragma once
// A pass of the pool's threads through a network's layers over a frame: its chunks of tiles in the
// order of a schedule, the chunks each must wait for, and running them on whatever threads come.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/cpu/buffer.h"
#include "platform/superres/winograd/layout.h"
#include "platform/superres/winograd/weights.h"

namespace platform::superres::winograd {

constexpr int wholeWidth = std::numeric_limits<int>::max();  // a strip as wide as any row

// How a pass orders the chunks and shares them among threads. Bands of `band` pixel rows go through
// every layer in turn, each layer's rows a little above the previous layer's (a 3x3 convolution
// reads one row past its own); within a band, strips of `strip` pixel columns do the same, each
// layer's columns a little left of the previous layer's. So the rows and columns that a layer
// writes are read by the next while still in the caches. The `sharing`: threads take the chunks in
// that order as they come free (`inOrder`), or, `byRows`, each keeps to its own share of every
// band's rows, which its own caches then hold from layer to layer. Or, `byStrips`, the nesting
// turns: each strip goes through all the frame's bands before the next strip starts, and each
// strip is one thread's (strip i is thread i's, modulo the threads), so a thread waits mostly on
// the strip to its left, which started earlier. A thread's own chunks are a preference, never a
// condition: chunks whose thread has not come, or has stalled, are taken by whoever is free, so a
// pass ends on any number of threads. Chunks are rows of up to `tiles` tiles (choice.h: chunkTiles).
enum class Sharing { inOrder, byRows, byStrips };

struct Schedule {
    int band, strip;
    Sharing sharing;
    int tiles;
};

// A chunk: `count` tiles of tile row `row` from tile `tx0`, in strip `strip` of the pass.
struct Item {
    int layer, row, tx0, count, strip;
};

// A pass through layers over the frame's first `rows` rows. A chunk runs once the chunks of the
// layer before that it reads are finished (`needs`): those with pixels in its tiles' rows and
// columns or one past an edge. They are also all the chunks that read what it overwrites (two
// layers back, in the same buffer), as each reads one pixel past its own outputs. Each comes
// earlier in `order`.
struct Pass {
    std::vector<const Layer*> layers;
    Schedule schedule{};
    std::vector<Item> order;
    std::vector<int> needs;                              // indices into `order`
    std::vector<int> needsBegin;                         // per chunk, and one more: its first in `needs`
    std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // per chunk: open, taken or finished
};

Pass plan(std::vector<const Layer*> layers, int width, int rows, Schedule schedule);

// Where a pass reads and writes: the first layer reads `first` (`firstStride` floats a pixel), the
// last writes `planar` or, when that is null, the buffer its place gives; the layers between
// alternate between ping and pong (`stride` half floats a pixel), all on the frame's grid.
struct Buffers {
    Grid grid;
    const float* first;
    int firstStride;
    Half* ping;
    Half* pong;
    int stride;
    float* planar;
};

// Each slot of the pool's own scratch for a chunk (kernels.h), large enough for any layer's.
struct Scratch {
    std::vector<cpu::Floats> slots;
    std::size_t positionStride = 0;  // floats per position
};

// Runs every chunk of the pass on up to `threads` threads (no more than the scratch has slots), on
// 512-bit registers when `wide`. False when cancel was set before the pass was done.
bool run(Pass& pass, const Buffers& buffers, Scratch& scratch, int threads, bool wide, const std::atomic<bool>* cancel);

}  // namespace platform::superres::winograd
