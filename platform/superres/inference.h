#pragma once
// The network's convolutions in float32 for inputs of one fixed size (a whole frame or a tile),
// on the back-end that suits this CPU, chosen at run time: the engine's own Winograd
// (winograd_backend.h) wherever the CPU has AVX2 with FMA; without it, or when Winograd is not
// wanted, oneDNN (onednn.h): its Winograd for the wide square layers where it has one, direct
// convolution for the rest.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/superres/backend.h"
#include "platform/superres/network.h"

namespace platform::superres {

struct InferenceOptions {
    bool winograd = true;  // false: direct convolution everywhere
    int threads = 0;       // 0: the working cores for the engine's Winograd, for oneDNN the cores usable
                           // now (platform/cpu/cores.h), measured again each frame
    int tiles = 0;         // the engine's Winograd tiles for wide layers: 4 or 6 to hold them; 0: its rule
};

class Inference {
public:
    // For inputs of width x height; none and the inference, or why not.
    static std::optional<Error> make(const Network& network, int width, int height, InferenceOptions options,
                                     std::unique_ptr<Inference>& inference);
    // The memory a back-end takes beyond what grows with the input: the engine's Winograd keeps its
    // transformed weights and scratch for each thread it may run on (counted for every CPU of the
    // machine, whatever the process is held to); oneDNN its weights, twice.
    static std::size_t fixedBytes(const Network& network, InferenceOptions options);
    // The bytes of each activation the back-end keeps between layers: the engine's Winograd keeps
    // half floats, oneDNN floats.
    static std::size_t activationBytes(InferenceOptions options);

    // Takes the thread count for the next runs: the one given, or for oneDNN the cores usable now.
    // oneDNN's primitives are planned for one count, so a new count plans them again.
    std::optional<Error> updateThreads();

    // input: 3 planes of width x height, or null when written in place (input()); last: the last
    // convolution's outputs, planar, before the pixel shuffle. Stops early (and returns an error)
    // once cancel is set.
    std::optional<Error> run(const float* input, float* last, const std::atomic<bool>* cancel = nullptr);

    int width() const { return width_; }
    int height() const { return height_; }
    int threads() const { return threads_; }  // threads the runs take
    bool winograd() const { return backend_ && backend_->winograd(); }
    std::vector<std::string> implementations() const;  // every step, in order
    // Where the back-end keeps its input, for the next run to be written in place; none when it
    // takes planes. Valid until the next updateThreads().
    std::optional<InputLayout> input() { return backend_ ? backend_->input() : std::nullopt; }

private:
    Inference() = default;
    int threadsFor(int usable) const;

    Network network_;  // kept where the back-end may need planning again
    InferenceOptions options_;
    int width_ = 0, height_ = 0, threads_ = 1;
    bool own_ = false;                               // the engine's Winograd rather than oneDNN
    std::chrono::steady_clock::time_point planned_;  // when oneDNN's primitives were last planned
    std::unique_ptr<Backend> backend_;
};

}  // namespace platform::superres
