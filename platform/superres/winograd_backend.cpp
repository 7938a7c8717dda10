/*
 * Presents the Winograd engine as a Backend: the network's convolutions are handed over as raw
 * pointers, and the engine's outcomes, whether a status, a false result or a thrown bad_alloc,
 * come back as Error values. make builds the engine that run later uses.
 */
#include "platform/superres/winograd_backend.h"

namespace platform::superres {

std::vector<winograd::Convolution> engineConvolutions(const Network& network) {
    std::vector<winograd::Convolution> out;
    // Bound by reference because the pointers stored below must refer to the network's own
    // vectors; a copy would leave them dangling. Empty slopes become null, the mark for a
    // convolution without PReLU.
    for (const Convolution& c : network.convolutions)
        out.push_back(
            {c.inputs, c.outputs, c.weights.data(), c.bias.data(), c.slopes.empty() ? nullptr : c.slopes.data()});
    return out;
}

bool WinogradNetwork::available() { return winograd::Engine::available(); }

std::size_t WinogradNetwork::scratchBytes(const Network& network, int threads) {
    return winograd::Engine::scratchBytes(engineConvolutions(network), threads);
}

std::optional<Error> WinogradNetwork::make(const Network& network, int width, int height, int threads,
                                           std::unique_ptr<Backend>& out, const winograd::Options& options) {
    // Cleared first, so the caller finds null after any failure.
    out.reset();
    std::unique_ptr<winograd::Engine> engine;
    // Building the convolution list or the wrapper object can throw as well, so that ends in the
    // same error as noMemory.
    try {
        switch (winograd::Engine::make(engineConvolutions(network), width, height, threads, options, engine)) {
            case winograd::Engine::Made::made:
                break;
            case winograd::Engine::Made::noKernels:
                return Error{errorDomain, errorCode::inference,
                             "The engine's Winograd convolution needs AVX2 and FMA."};
            case winograd::Engine::Made::noMemory:
                return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
        }
        // The constructor is private, which rules out std::make_unique.
        out.reset(new WinogradNetwork(std::move(engine)));
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
    }
    return std::nullopt;
}

std::optional<Error> WinogradNetwork::run(const float* input, float* last, int threads,
                                          const std::atomic<bool>* cancel) {
    if (!engine_->run(input, last, threads, cancel))
        return Error{errorDomain, errorCode::sessionEnded, "The processing session ended before the frame was done."};
    return std::nullopt;
}

}  // namespace platform::superres
