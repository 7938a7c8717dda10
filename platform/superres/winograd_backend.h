#pragma once
// The engine's own Winograd convolutions (winograd/engine.h) as a back-end of the inference.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/superres/backend.h"
#include "platform/superres/network.h"
#include "platform/superres/winograd/engine.h"

namespace platform::superres {

// The network's convolutions as the engine takes them, pointing into the network's arrays.
std::vector<winograd::Convolution> engineConvolutions(const Network& network);

class WinogradNetwork final : public Backend {
public:
    static bool available();  // the kernels may use AVX2 with FMA (platform/cpu/isa.h)
    // For inputs of width x height, run on up to `threads` threads (each has scratch of its own).
    static std::optional<Error> make(const Network& network, int width, int height, int threads,
                                     std::unique_ptr<Backend>& out, const winograd::Options& options = {});
    // The scratch that make takes for that many threads, whatever the input's size.
    static std::size_t scratchBytes(const Network& network, int threads);

    std::optional<Error> run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) override;
    bool runsOn(int threads) const override { return engine_->runsOn(threads); }
    bool winograd() const override { return true; }
    std::vector<std::string> implementations() const override { return engine_->implementations(); }
    std::optional<InputLayout> input() override {
        return InputLayout{engine_->inputPixel(), winograd::Engine::inputPixelFloats, engine_->inputRow()};
    }
    const winograd::Engine& engine() const { return *engine_; }

private:
    explicit WinogradNetwork(std::unique_ptr<winograd::Engine> engine) : engine_(std::move(engine)) {}
    std::unique_ptr<winograd::Engine> engine_;
};

}  // namespace platform::superres
