#pragma once
// What the inference asks of each way of running the network's convolutions (onednn.h,
// winograd_backend.h).
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::superres {

// Where a back-end keeps its input, for a caller to write it there: channel c of pixel (x, y) at
// data[y * row + x * pixel + c].
struct InputLayout {
    float* data;
    std::size_t pixel, row;
};

class Backend {
public:
    virtual ~Backend() = default;
    // input: 3 planes of the size it was made for, or null when the caller wrote it in place
    // (input()); last: the last convolution's outputs, planar. Runs on up to `threads` threads.
    // Stops early (and returns an error) once cancel is set.
    virtual std::optional<Error> run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) = 0;
    // Whether it can run on that many threads as it was made, or must be made again for them.
    virtual bool runsOn(int threads) const = 0;
    virtual bool winograd() const = 0;                             // any convolution runs as Winograd
    virtual std::vector<std::string> implementations() const = 0;  // one line per step, in order
    // Where it keeps its input, when a caller may write it there; none when it takes planes only.
    virtual std::optional<InputLayout> input() { return std::nullopt; }
};

}  // namespace platform::superres
