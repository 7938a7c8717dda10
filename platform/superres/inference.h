#pragma once
// The network in float32 for inputs of one fixed size (a whole frame or a tile). Its convolutions
// run as the engine's own Winograd (winograd.h) wherever the CPU has AVX2 with FMA; elsewhere the
// 64-to-64 ones as oneDNN's Winograd where it has one, the rest, or all when Winograd is not
// wanted, as oneDNN's direct convolution. The choice is made at run time, when the inference is made.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/superres/network.h"

namespace platform::superres {

struct InferenceOptions {
    bool winograd = true;  // false: direct convolution everywhere
    int threads = 0;       // OpenMP threads for oneDNN; 0: engineThreads()
};

class Inference {
public:
    ~Inference();
    // Primitives for inputs of width x height; none and the inference, or why not.
    static std::optional<Error> make(const Network& network, int width, int height, InferenceOptions options,
                                     std::unique_ptr<Inference>& inference);

    // input: 3 planes of width x height. result: 3 planes of r*width x r*height, the shuffled last
    // convolution plus the enlarged input, before any reduction. Stops early (and returns an
    // error) once cancel is set.
    std::optional<Error> run(const float* input, float* result, const std::atomic<bool>* cancel = nullptr);

    int width() const;
    int height() const;
    int threads() const;                         // OpenMP threads it runs on
    bool winograd() const;                       // whether any convolution runs as Winograd
    std::vector<std::string> implementations() const;  // impl_info_str of every primitive, in order
    std::size_t memoryBytes() const;             // activations and scratch held

private:
    Inference();
    struct State;
    std::unique_ptr<State> state_;
};

// Whether oneDNN has Winograd convolutions on this CPU; it takes them for square layers of 16
// channels or more where the engine's own Winograd has no kernels.
bool oneDnnWinograd();

// Threads oneDNN should use on this machine: the CPUs this process may run on, less those that
// other processes keep busy. Measured once and remembered.
int engineThreads();

// Sets oneDNN's (OpenMP's) thread count for parallel regions started from the calling thread.
void setEngineThreads(int threads);

}  // namespace platform::superres
