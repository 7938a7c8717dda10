#pragma once
// The network's convolutions as Winograd F(4x4, 3x3) on AVX2 with FMA, or on 512-bit registers
// where cpu::isa() is avx512 (winograd_avx512.h): 36 small matrix products per 4x4 output tile
// instead of 144 multiply-adds. The layers of 16 inputs or more may run as F(6x6, 3x3) instead
// (winograd6_avx512.h, winograd6_avx2.h), 64 products per 6x6 tile, where timing finds it faster.
// Bias and PReLU are folded into the output transform. A frame goes through all layers in one pass
// of the process's pool of threads (platform/cpu/pool.h), in bands of rows, each chunk waiting only
// for the rows it reads.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/superres/backend.h"
#include "platform/superres/network.h"

namespace platform::superres {

class WinogradNetwork final : public Backend {
public:
    ~WinogradNetwork() override;
    static bool available();  // the kernels may use AVX2 with FMA (platform/cpu/isa.h)
    // For inputs of width x height, run on up to `threads` threads (each has scratch of its own).
    // tiles: 4 or 6 holds the wide layers to F(4x4) or F(6x6); 0 times both (see winograd.cpp).
    static std::optional<Error> make(const Network& network, int width, int height, int threads,
                                     std::unique_ptr<Backend>& out, int tiles = 0);
    // The scratch that make takes for that many threads, whatever the input's size.
    static std::size_t scratchBytes(const Network& network, int threads);

    std::optional<Error> run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) override;
    bool runsOn(int threads) const override;
    bool winograd() const override { return true; }
    std::vector<std::string> implementations() const override;

private:
    WinogradNetwork();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::superres
