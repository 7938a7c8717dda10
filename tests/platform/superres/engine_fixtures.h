/*
 * Supplies networks and pictures to the engine's tests and measures how far two results lie apart.
 * Networks are loaded from the model directory or generated from a seed; pictures are generated or
 * read from PNG files, held as float planes, and packed into RGBA half floats. Results go back
 * through toFloats or toBytes and end in maxDifference for floats or compare for 8-bit samples.
 * The functions keep no state between calls, and the loaders throw on failure, so a test never
 * goes on with a half-loaded input.
 */
#pragma once
// Shared by the engine's tests: model paths, small synthetic networks, PNG reading (libspng
// directly, independent of the worker's own reader) and half-float frames.
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging/half.h"
#include "platform/superres/network.h"
#include "scalar_network.h"

namespace engine_test {

using namespace platform::superres;

inline std::filesystem::path modelPath(int factor, const char* extension) {
    return std::filesystem::path(TARNVEL_MODEL_DIR) / ("realesr-animevideov3-x" + std::to_string(factor) + extension);
}

// realesr-general-x4v3's one x4 network.
inline std::filesystem::path generalPath(const char* extension) {
    return std::filesystem::path(TARNVEL_MODEL_DIR) / (std::string("realesrgan-x4fast") + extension);
}

// A file that cannot be opened gives an empty string and no error, so callers have to treat empty
// as failure, as readPng does.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    const std::string s = readText(path);
    return {s.begin(), s.end()};
}

inline Network realNetwork(int factor) {
    Network network;
    auto error = loadNetwork(modelPath(factor, ".param"), modelPath(factor, ".bin"), network);
    // GoogleTest's fatal assertions work only in functions that return void, so a helper that
    // returns a value reports failure by throwing.
    if (error) throw std::runtime_error(error->description);
    return network;
}

inline Network generalNetwork() {
    Network network;
    auto error = loadNetwork(generalPath(".param"), generalPath(".bin"), network);
    if (error) throw std::runtime_error(error->description);
    return network;
}

// The network's shape with random weights: depth convolutions of width channels, PReLU between.
inline Network randomNetwork(int depth, int width, int shuffle, double reduction, unsigned seed) {
    // One generator feeds weights, biases and slopes in turn, so changing the order or number of
    // draws changes every value after it for the same seed.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0, 1);
    std::uniform_real_distribution<float> slope(0, 0.3f);
    Network network;
    network.shuffle = shuffle;
    network.reduction = reduction;
    for (int k = 0; k < depth; ++k) {
        Convolution c;
        c.inputs = k == 0 ? 3 : width;
        // The last layer gives three colours for each of the shuffle * shuffle output pixels that
        // one input pixel becomes, so 12 channels for a shuffle of 2. With a depth of 1 the single
        // layer goes straight from 3 channels to that number.
        c.outputs = k + 1 == depth ? 3 * shuffle * shuffle : width;
        // Each output sums 9 * inputs products, so this scale keeps its spread near that of the
        // inputs and values neither explode nor fade over many layers. For 64 inputs it is 1 / 24.
        const float scale = 1.0f / std::sqrt(9.0f * c.inputs);
        for (int i = 0; i < c.outputs * c.inputs * 9; ++i) c.weights.push_back(normal(random) * scale);
        for (int i = 0; i < c.outputs; ++i) c.bias.push_back(0.1f * normal(random));
        // The last layer gets no slopes, so its list stays empty and its outputs are not followed
        // by a PReLU.
        if (k + 1 < depth)
            for (int i = 0; i < c.outputs; ++i) c.slopes.push_back(slope(random));
        network.convolutions.push_back(std::move(c));
    }
    return network;
}

// The largest absolute difference between two outputs of the same size.
inline double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

inline Planes randomImage(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    Planes p{3, width, height, {}};
    for (int i = 0; i < 3 * width * height; ++i) p.data.push_back(unit(random));
    return p;
}

// RGBA halves of an image in 0..1, rows of exactly width pixels (stride 8 x width bytes).
inline std::vector<std::uint16_t> toHalfRgba(const Planes& p) {
    std::vector<float> values(std::size_t(4) * p.width * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // Index of the pixel's red sample in the interleaved rows: with a width of 10, x 3 and
            // y 2 give (20 + 3) * 4 = 92. Alpha sits three further on and is set to fully opaque.
            const std::size_t at = (std::size_t(y) * p.width + x) * 4;
            for (int c = 0; c < 3; ++c) values[at + c] = p.at(c, y, x);
            values[at + 3] = 1;
        }
    std::vector<std::uint16_t> out(values.size());
    platform::imaging::unitToHalf(values.data(), out.data(), values.size());
    return out;
}

inline std::vector<float> toFloats(const std::vector<std::uint16_t>& halves) {
    std::vector<float> out(halves.size());
    platform::imaging::halfToFloat(halves.data(), out.data(), halves.size());
    return out;
}

// 8-bit samples (RGB, no alpha) of RGBA halves, rounded as an 8-bit writer rounds.
inline std::vector<std::uint8_t> toBytes(const std::vector<std::uint16_t>& rgba) {
    const std::vector<float> values = toFloats(rgba);
    std::vector<std::uint8_t> out;
    out.reserve(rgba.size() / 4 * 3);
    // Steps over whole pixels and leaves out alpha. Values are clamped before rounding, so an
    // overshoot such as 1.02 becomes 255 instead of wrapping, and 0.5 becomes 127.5 and rounds up
    // to 128.
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            out.push_back(std::uint8_t(std::lround(std::clamp(values[i + c], 0.0f, 1.0f) * 255)));
    return out;
}

struct Image8 {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

inline Image8 readPng(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> file = readBytes(path);
    Image8 image;
    spng_ctx* ctx = spng_ctx_new(0);
    // The context reads from file's memory while decoding, so the vector has to outlive it.
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr header;
    std::size_t size = 0;
    // A nonzero status from libspng means failure. The last call also sets size for three bytes a
    // pixel, whatever format the file is stored in.
    if (file.empty() || spng_get_ihdr(ctx, &header) || spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size)) {
        spng_ctx_free(ctx);
        throw std::runtime_error("cannot read " + path.string());
    }
    image.width = int(header.width);
    image.height = int(header.height);
    image.rgb.resize(size);
    // The status is kept so that the context is freed before the throw, on success and failure
    // alike.
    const int status = spng_decode_image(ctx, image.rgb.data(), size, SPNG_FMT_RGB8, 0);
    spng_ctx_free(ctx);
    if (status) throw std::runtime_error("cannot decode " + path.string());
    return image;
}

inline Planes toPlanes(const Image8& image) {
    Planes p{3, image.width, image.height, std::vector<float>(std::size_t(3) * image.width * image.height)};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c) p.at(c, y, x) = image.rgb[(std::size_t(y) * image.width + x) * 3 + c] / 255.0f;
    return p;
}

// How two 8-bit images differ: the share of samples more than `tolerance` apart, and the PSNR.
struct Difference {
    double beyond = 0;  // fraction of samples whose difference exceeds the tolerance
    double psnr = 0;
};

// Expects a to hold at least one sample and b to be no shorter, since both averages divide by a's
// length and b is indexed up to it.
inline Difference compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int tolerance) {
    Difference d;
    double squares = 0;
    std::size_t beyond = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int e = int(a[i]) - int(b[i]);
        squares += double(e) * e;
        // Adds 0 or 1. The comparison is strict, so a sample off by exactly the tolerance still
        // counts as within it.
        beyond += std::abs(e) > tolerance;
    }
    d.beyond = double(beyond) / double(a.size());
    const double mse = squares / double(a.size());
    // Identical images would divide by zero, so 1000 stands for a perfect match and passes any
    // ordinary lower bound. If every sample is off by one, the mean square is 1 and the result is
    // about 48.1 dB.
    d.psnr = mse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
}

}  // namespace engine_test
