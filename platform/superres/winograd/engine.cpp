#include "platform/superres/winograd/engine.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "platform/cpu/caches.h"
#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"
#include "platform/superres/winograd/choice.h"
#include "platform/superres/winograd/kernels.h"
#include "platform/superres/winograd/pass.h"

namespace platform::superres::winograd {

namespace {

// The widest channels of any layer: inputs rounded up to 8, outputs to 16.
int widest(const std::vector<Convolution>& convolutions) {
    int most = 16;
    for (const Convolution& c : convolutions) most = std::max({most, roundUp(c.outputs, 16), roundUp(c.inputs, 8)});
    return most;
}

// Tiles a chunk: `asked` (Options::chunk) when positive, else the rule for this CPU's L2.
int chunkTilesOf(const std::vector<Convolution>& convolutions, int asked) {
    return asked > 0 ? asked : chunkTiles(cpu::levelTwoBytes(), widest(convolutions));
}

// Floats per position of a thread's V and of its M: a chunk's tiles, rounded up to whole groups of
// 6, times the widest channels, and one cache line more: positions at a multiple of 1 KB would
// share a few of L1's sets. A multiple of 16, as kernels.h asks, since 6 times a multiple of 8 is.
std::size_t positionStride(const std::vector<Convolution>& convolutions, int tiles) {
    return std::size_t(roundUp(tiles, 6)) * widest(convolutions) + 16;
}

// The floats of a thread's scratch: F(6x6)'s where any layer may run so, with the wide layers'
// tiles held to `wideTiles` (Options::tiles) or, for 0, by the rule.
std::size_t scratchFloatsOf(const std::vector<Convolution>& convolutions, int wideTiles, std::size_t positionStride) {
    int largest = 4;
    for (const Convolution& c : convolutions) largest = std::max(largest, tileFor(c, wideTiles));
    return scratchFloats(largest, positionStride);
}

// Pixel rows a band: enough for each thread to have several chunks of every layer in a band, whose
// weights it fetches anew each band.
int bandRows(int threads) { return std::max(24, 8 * threads); }

}  // namespace

struct Engine::State {
    Grid grid{0, 0};
    int stride = 8;  // half floats per pixel of the activations between layers
    int tiles = 12;  // a chunk's
    bool wide = false;
    std::vector<Layer> layers;
    cpu::Floats input;             // on the grid: the first layer's
    cpu::Buffer<Half> ping, pong;  // on the grid: the layers' after it, by turns
    Scratch scratch;
    // The candidate schedules, all with the same arithmetic: which suits the caches best depends on
    // the CPU, its caches and the threads, so the frames time them (ScheduleTrial). Once one is
    // kept, the others are dropped.
    std::vector<Pass> passes;
    ScheduleTrial trial{1, 1};
    int kept = -1;  // the index among the candidates of the one kept
    int candidates = 1;
    std::function<double()> clock;

    // The candidate schedules for `threads`; only the one numbered `schedule` (Options::schedule)
    // when it names one, else all of them, for the frames to time.
    void planFrames(int threads, int schedule) {
        std::vector<const Layer*> all;
        for (const Layer& l : layers) all.push_back(&l);
        const int band = bandRows(threads), width = grid.width, height = grid.height;
        const auto bands = [&](int rows) {
            const Schedule inOrder{
                .band = std::min(rows, height), .strip = wholeWidth, .sharing = Sharing::inOrder, .tiles = tiles};
            return plan(all, width, height, inOrder);
        };
        passes.push_back(bands(band));
        // Each thread its share of the frame's rows, through strips one chunk wide.
        const Schedule byRows{.band = height, .strip = tiles * 6, .sharing = Sharing::byRows, .tiles = tiles};
        passes.push_back(plan(all, width, height, byRows));
        // Strips that are each one thread's, each through bands of four times bandRows before the
        // next strip: only where every thread has a strip.
        const Schedule byStrips{
            .band = std::min(4 * band, height), .strip = tiles * 6, .sharing = Sharing::byStrips, .tiles = tiles};
        Pass strips = plan(all, width, height, byStrips);
        if (!strips.order.empty() && strips.order.back().strip + 1 >= threads) passes.push_back(std::move(strips));
        // Taller bands, four times as tall and then the whole frame, as far as the shorter ones fall
        // short of it. Their times follow the first band's closely: they are not tried when that one
        // lost by far.
        std::vector<int> predictors(passes.size(), -1);
        for (const int rows : {band, 4 * band})
            if (rows < height) {
                passes.push_back(bands(rows == band ? 4 * band : height));
                predictors.push_back(0);
            }
        candidates = int(passes.size());
        if (schedule >= 0 && schedule < candidates) {
            Pass one = std::move(passes[std::size_t(schedule)]);
            passes.clear();
            passes.push_back(std::move(one));
            kept = schedule;
            predictors.clear();
        }
        trial = ScheduleTrial(int(passes.size()), threads, predictors);
        if (kept < 0 && trial.settled()) kept = 0;
    }

    double now() const {
        if (clock) return clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    bool runFrame(float* planar, int threads, const std::atomic<bool>* cancel) {
        const bool timing = !trial.settled();
        const int pick = timing ? trial.next() : 0;
        const double began = timing ? now() : 0;
        const Buffers buffers{grid, input.data(), inputPixelFloats, ping.data(), pong.data(), stride, planar};
        if (!winograd::run(passes[std::size_t(pick)], buffers, scratch, threads, wide, cancel)) return false;
        if (!timing) return true;
        trial.finished(threads, now() - began);
        if (trial.settled()) {
            // The kept schedule alone stays, at the front.
            kept = trial.chosen();
            Pass chosen = std::move(passes[std::size_t(kept)]);
            passes.clear();
            passes.push_back(std::move(chosen));
        }
        return true;
    }
};

Engine::Engine() : state_(std::make_unique<State>()) {}
Engine::~Engine() = default;

bool Engine::available() { return cpu::isa() != cpu::Isa::baseline; }

std::size_t Engine::scratchBytes(const std::vector<Convolution>& convolutions, int threads) {
    const std::size_t stride = positionStride(convolutions, chunkTilesOf(convolutions, 0));
    return std::size_t(std::max(1, threads)) * scratchFloatsOf(convolutions, 0, stride) * sizeof(float);
}

Engine::Made Engine::make(const std::vector<Convolution>& convolutions, int width, int height, int threads,
                          const Options& options, std::unique_ptr<Engine>& out) {
    out.reset();
    if (!available() || convolutions.empty() || width < 1 || height < 1) return Made::noKernels;
    std::unique_ptr<Engine> engine(new Engine());
    State& s = *engine->state_;
    s.grid = {width, height};
    s.wide = wideRegisters(cpu::isa());
    s.clock = options.clock;
    threads = std::max(1, threads);
    try {
        std::vector<std::pair<Convolution, int>> made;
        for (std::size_t k = 0; k < convolutions.size(); ++k) {
            const Convolution& c = convolutions[k];
            if (k + 1 < convolutions.size()) s.stride = std::max(s.stride, roundUp(c.outputs, 8));
            made.emplace_back(c, tileFor(c, options.tiles));
        }
        const int planned = options.planned > 0 ? std::min(options.planned, threads) : threads;
        s.layers = makeLayers(made, planned);
        const std::size_t pixels = s.grid.pixels();
        s.input.allocate(pixels * inputPixelFloats);
        if (s.layers.size() > 1) s.ping.allocate(pixels * std::size_t(s.stride));
        if (s.layers.size() > 2) s.pong.allocate(pixels * std::size_t(s.stride));
        s.tiles = chunkTilesOf(convolutions, options.chunk);
        s.scratch.positionStride = positionStride(convolutions, s.tiles);
        const std::size_t slotFloats = scratchFloatsOf(convolutions, options.tiles, s.scratch.positionStride);
        s.scratch.slots.resize(std::size_t(threads));
        for (cpu::Floats& slot : s.scratch.slots) slot.allocate(slotFloats);
        s.planFrames(planned, options.schedule);
    } catch (const std::bad_alloc&) {
        return Made::noMemory;
    }
    out = std::move(engine);
    return Made::made;
}

float* Engine::inputPixel() { return state_->input.data() + state_->grid.pixel(1, 1) * inputPixelFloats; }

std::size_t Engine::inputRow() const { return std::size_t(state_->grid.columns()) * inputPixelFloats; }

bool Engine::run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) {
    State& s = *state_;
    if (input) {
        const int w = s.grid.width, h = s.grid.height;
        const std::size_t plane = std::size_t(w) * h;
        cpu::parallelFor(
            std::size_t(h), 16,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t y = begin; y < end; ++y) {
                    float* out = inputPixel() + y * inputRow();
                    const float* red = input + y * std::size_t(w);
                    for (int x = 0; x < w; ++x, out += inputPixelFloats) {
                        out[0] = red[x];
                        out[1] = red[plane + std::size_t(x)];
                        out[2] = red[2 * plane + std::size_t(x)];
                    }
                }
            },
            std::max(1, std::min(threads, int(s.scratch.slots.size()))));
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    return s.runFrame(last, threads, cancel);
}

bool Engine::runsOn(int threads) const { return threads <= int(state_->scratch.slots.size()); }

std::vector<std::string> Engine::implementations() const {
    std::vector<std::string> names;
    for (const Layer& l : state_->layers)
        names.push_back(std::string("convolution winograd ") + (l.tile == 6 ? "6x6 " : "4x4 ") +
                        (state_->wide ? "avx512" : "avx2") + " (engine), " + std::to_string(l.inputs) + " to " +
                        std::to_string(l.outputs) + (l.slopes.size() ? " with prelu" : ""));
    return names;
}

int Engine::schedules() const { return state_->candidates; }

int Engine::schedule() const { return state_->kept; }

}  // namespace platform::superres::winograd
