#pragma once
// The network's convolutions as Winograd F(4x4, 3x3) or F(6x6, 3x3) on AVX2 with FMA, or on
// 512-bit registers where cpu::isa() is avx512: 36 small matrix products per 4x4 output tile, or 64
// per 6x6, instead of 144 or 324 multiply-adds. Bias and PReLU are folded into the output
// transform. The activations between layers are kept as half floats, every sum formed in floats:
// half the bytes to move for each layer's reads and writes. A frame goes through all layers in one
// pass of the process's pool of threads (platform/cpu/pool.h), in bands of rows or strips of
// columns, each chunk waiting only for the chunks it reads (pass.h).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/superres/winograd/weights.h"

namespace platform::superres::winograd {

struct Options {
    int tiles = 0;                  // 4 or 6 holds the wide layers to F(4x4) or F(6x6); 0: the rule (choice.h)
    int schedule = -1;              // one of the candidate schedules for every frame; -1: the frames time them
    std::function<double()> clock;  // seconds on a monotonic clock for that timing; empty: steady_clock
    int chunk = 0;                  // tiles a chunk; 0: the rule for this CPU's L2 (choice.h)
    int planned = 0;                // threads the schedules are planned for and timed on, at most make's; 0: make's
};

class Engine {
public:
    enum class Made { made, noKernels, noMemory };

    ~Engine();
    static bool available();  // the kernels may use AVX2 with FMA (platform/cpu/isa.h)
    // For inputs of width x height, run on up to `threads` threads (each has scratch of its own).
    static Made make(const std::vector<Convolution>& convolutions, int width, int height, int threads,
                     const Options& options, std::unique_ptr<Engine>& out);
    // The scratch that make takes for that many threads, whatever the input's size.
    static std::size_t scratchBytes(const std::vector<Convolution>& convolutions, int threads);

    // input: 3 planes of width x height, or null when they were written in place (inputPixel);
    // last: the last convolution's outputs, planar. False when cancel was set before the frame was done.
    bool run(const float* input, float* last, int threads, const std::atomic<bool>* cancel);
    // Floats a pixel of the engine's own input: the first layer's 3 channels, then zeros to a whole
    // block of 8 channels, which its kernels read at once.
    static constexpr int inputPixelFloats = 8;
    // Where the frame's pixel (0, 0) goes in the engine's own input: its 3 channels first of
    // inputPixelFloats a pixel, the next row inputRow() floats on.
    float* inputPixel();
    std::size_t inputRow() const;
    bool runsOn(int threads) const;                    // no more threads than it has scratch for
    std::vector<std::string> implementations() const;  // one line per layer
    int schedules() const;                             // the candidates planned
    int schedule() const;                              // the one the frames keep, or -1 while they time them

private:
    Engine();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::superres::winograd
