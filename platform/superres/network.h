#pragma once
// The network of an ncnn .param/.bin pair, reduced to what this engine runs: a chain of 3x3
// convolutions (pad 1, bias) with a PReLU after each but the last, a pixel shuffle by r, the input
// enlarged r times (nearest) added, and optionally a final bicubic reduction. Any depth and width
// of that shape loads; any other layer, parameter or graph is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/superres/errors.h"

namespace platform::superres {

struct Convolution {
    int inputs = 0, outputs = 0;
    std::vector<float> weights;  // outputs x inputs x 3 x 3 (OIHW)
    std::vector<float> bias;     // outputs
    std::vector<float> slopes;   // PReLU after it: outputs slopes; empty for the last convolution
};

struct Network {
    std::vector<Convolution> convolutions;
    int shuffle = 0;       // pixel shuffle and nearest enlargement factor r
    double reduction = 1;  // final bicubic scale (0.5 for x2, 0.75 for x3); 1 when there is none
    // Multiply-adds per input pixel of a direct convolution of every layer.
    double multiplyAddsPerPixel() const;
};

// Loads from memory; the names only label errors. None and the network, or why not.
std::optional<Error> loadNetwork(std::string_view paramText, std::string_view paramName,
                                 std::span<const std::uint8_t> bin, std::string_view binName, Network& network);
std::optional<Error> loadNetwork(const std::filesystem::path& param, const std::filesystem::path& bin,
                                 Network& network);

// The output size of a frame of width x height: ncnn's rule, r times, then times the reduction, truncated.
std::int64_t outputSize(const Network& network, std::int64_t size);

}  // namespace platform::superres
