#pragma once
// A frame through the network: half-float RGBA in, half-float RGBA out (alpha 1), in tiles when a
// whole frame's activations would not fit the memory budget. Tiles overlap by a halo as wide as
// the network sees, so the result does not depend on the tiling.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cpu/buffer.h"
#include "platform/superres/inference.h"
#include "platform/superres/network.h"

namespace platform::superres {

struct UpscalerOptions {
    InferenceOptions inference;
    // What the network's working memory may take, from the caller, who knows what else it keeps;
    // the most: whole frames.
    std::size_t memoryBudget = SIZE_MAX;
    int tileWidth = 0, tileHeight = 0;  // largest tile (halo included); 0: from the budget
};

class Upscaler {
public:
    static std::optional<Error> make(const Network& network, int width, int height, UpscalerOptions options,
                                     std::unique_ptr<Upscaler>& upscaler);
    // What an upscaler of frames of width x height, in tiles of tileWidth x tileHeight, holds while it
    // runs: the back-end's fixed part, its buffers for a tile, and the upscaler's own. make() takes the
    // fewest tiles whose count is within the budget.
    static std::size_t heldBytes(const Network& network, int width, int height, int tileWidth, int tileHeight,
                                 InferenceOptions options);

    // source: rows of at least width RGBA halves; destination: rows of at least outputWidth().
    // Strides in bytes. Each tile's input is read from the halves straight into the network's
    // planes, and into the engine's own input in the same pass where it takes it in place; without a
    // reduction the shuffled result goes straight into the destination's.
    std::optional<Error> process(const std::uint8_t* source, std::size_t sourceStride, std::uint8_t* destination,
                                 std::size_t destinationStride, const std::atomic<bool>* cancel = nullptr);

    int outputWidth() const { return outputWidth_; }
    int outputHeight() const { return outputHeight_; }
    int tileWidth() const { return inference_->width(); }
    int tileHeight() const { return inference_->height(); }
    int tiles() const { return int(columns_.size() * rows_.size()); }
    const Inference& inference() const { return *inference_; }

private:
    // One band of tiles along an axis: the tile starts at window and writes [begin, end).
    struct Span {
        int window, begin, end;
    };
    // Bicubic taps along an axis of the enlarged image: first tap and four weights per output.
    struct Taps {
        std::vector<int> first;
        std::vector<float> weights;
    };
    // The smallest window, at most `most` pixels, that covers `size` with as few windows as those
    // of `most` would; and those windows laid out.
    static int window(int size, int most, int halo);
    static std::vector<Span> spans(int size, int window, int halo);
    static Taps taps(int in, int out);
    void readTile(const Span& column, const Span& row, const std::uint8_t* source, std::size_t stride,
                  const std::optional<InputLayout>& layout);
    void writeTile(const Span& column, const Span& row, std::uint8_t* destination, std::size_t stride);
    void reduceTile(const Span& column, const Span& row, std::uint8_t* destination, std::size_t stride);

    int width_ = 0, height_ = 0, outputWidth_ = 0, outputHeight_ = 0, shuffle_ = 0;
    bool reduces_ = false;
    std::unique_ptr<Inference> inference_;
    std::vector<Span> columns_, rows_;
    Taps across_, down_;
    // A tile's input planes, its last convolution's planes, and with a reduction its enlarged rows
    // filtered across.
    std::vector<float> input_, filtered_;
    cpu::Floats last_;  // tens of MB: pages first touched by the last layer's threads
};

}  // namespace platform::superres
