#pragma once
// The network's convolutions as Winograd F(4x4, 3x3) on AVX2 with FMA, or on 512-bit registers
// where cpu::isa() is avx512 (winograd_avx512.h). 36 small matrix products per 4x4 output tile
// instead of 144 multiply-adds, with bias and PReLU folded into the output transform, on a pool of
// threads of its own.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/superres/network.h"

namespace platform::superres {

class WinogradNetwork {
public:
    ~WinogradNetwork();
    static bool available();  // the kernels may use AVX2 with FMA at least (platform/cpu/isa.h)
    static std::optional<Error> make(const Network& network, int width, int height, int threads,
                                     std::unique_ptr<WinogradNetwork>& out);
    // input: 3 planes of width x height; last: the last convolution's outputs, planar.
    std::optional<Error> run(const float* input, float* last, const std::atomic<bool>* cancel);
    std::size_t memoryBytes() const;

private:
    WinogradNetwork();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::superres
