#include "platform/superres/upscaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cpu/buffer.h"
#include "platform/cpu/pool.h"
#include "platform/imaging/half.h"
#include "platform/superres/shuffle.h"
#include "platform/superres/winograd/engine.h"
#include "platform/superres/winograd/layout.h"

namespace platform::superres {

namespace {

void cubicWeights(float t, float* w) {
    const float a = -0.75f;  // ncnn's bicubic
    const float t0 = t + 1, t1 = t, t2 = 1 - t;
    w[0] = a * t0 * t0 * t0 - 5 * a * t0 * t0 + 8 * a * t0 - 4 * a;
    w[1] = (a + 2) * t1 * t1 * t1 - (a + 3) * t1 * t1 + 1;
    w[2] = (a + 2) * t2 * t2 * t2 - (a + 3) * t2 * t2 + 1;
    w[3] = 1 - w[0] - w[1] - w[2];
}

int ceilDivide(int a, int b) { return (a + b - 1) / b; }

// The largest of 1..most that `fits` takes, or 0 for none; what fits at one size fits at any smaller.
template <class Fits>
int largest(int most, const Fits& fits) {
    int low = 0, high = most;  // fits(low) or low is 0; !fits(high + 1)
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (fits(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

}  // namespace

int Upscaler::window(int size, int most, int halo) {
    if (most >= size) return size;
    // n windows of w pixels cover n w - 2 halo (n - 1): the inner sides keep a halo, the frame's
    // edges need none, since the frame's own border is the network's border there.
    const int count = ceilDivide(size - 2 * halo, most - 2 * halo);
    return ceilDivide(size + 2 * halo * (count - 1), count);
}

std::vector<Upscaler::Span> Upscaler::spans(int size, int window, int halo) {
    if (window >= size) return {{0, 0, size}};
    const int count = ceilDivide(size - 2 * halo, window - 2 * halo);
    // Windows of one size, evenly placed from edge to edge; each writes from just past its inner
    // halo to where the next one starts writing, so every window's output has its full context.
    std::vector<Span> out;
    for (int i = 0; i < count; ++i) {
        const int start = int(std::int64_t(size - window) * i / (count - 1));
        out.push_back({start, i == 0 ? 0 : start + halo, size});
    }
    for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].end = out[i + 1].begin;
    return out;
}

Upscaler::Taps Upscaler::taps(int in, int out) {
    Taps t;
    t.first.resize(std::size_t(out));
    t.weights.resize(std::size_t(out) * 4);
    const double scale = double(in) / out;
    for (int d = 0; d < out; ++d) {
        const float f = float((d + 0.5) * scale - 0.5);
        const int s = int(std::floor(f));
        t.first[std::size_t(d)] = s - 1;
        cubicWeights(f - float(s), &t.weights[std::size_t(d) * 4]);
    }
    return t;
}

std::size_t Upscaler::heldBytes(const Network& network, int width, int height, int tileWidth, int tileHeight,
                                InferenceOptions options) {
    const std::size_t pixels = std::size_t(tileWidth) * tileHeight, r = std::size_t(network.shuffle);
    const std::size_t layers = network.convolutions.size();
    std::size_t bytes = Inference::fixedBytes(network, options);
    if (layers == 0) return bytes;
    if (Inference::activationBytes(options) == sizeof(winograd::Half)) {
        // The engine's Winograd, on its padded grid: its own input, then two buffers of half floats that
        // the layers between the first and the last write by turns, each as wide as the widest of their
        // outputs in whole blocks of 8; and the plans of the schedules it tries, at most three quarters
        // of a byte a pixel for each layer (in chunks of the fewest tiles, 12).
        const std::size_t grid = winograd::Grid{tileWidth, tileHeight}.pixels();
        int stride = 8;
        for (std::size_t k = 0; k + 1 < layers; ++k)
            stride = std::max(stride, winograd::roundUp(network.convolutions[k].outputs, 8));
        bytes += cpu::bufferBytes(grid * winograd::Engine::inputPixelFloats * sizeof(float));
        bytes += std::min<std::size_t>(2, layers - 1) *
                 cpu::bufferBytes(grid * std::size_t(stride) * sizeof(winograd::Half));
        bytes += layers * pixels * 3 / 4;
    } else {
        // oneDNN: two buffers of floats as wide as the widest layer, and about 3 floats a pixel of its
        // own (its input's layout, scratch).
        std::size_t widest = 3;
        for (const Convolution& c : network.convolutions) widest = std::max(widest, std::size_t(c.outputs));
        bytes += 2 * cpu::bufferBytes(pixels * widest * sizeof(float)) + 3 * sizeof(float) * pixels;
    }
    // The tile's input planes and the last convolution's outputs; with a reduction the enlarged tile's
    // rows filtered across (as wide as the result) and both axes' taps.
    bytes += 3 * sizeof(float) * pixels;
    bytes += cpu::bufferBytes(std::size_t(network.convolutions.back().outputs) * pixels * sizeof(float));
    if (network.reduction != 1) {
        const std::size_t outputWidth = std::size_t(outputSize(network, width));
        const std::size_t outputHeight = std::size_t(outputSize(network, height));
        bytes += 3 * (std::size_t(tileHeight) * r + 4) * outputWidth * sizeof(float);
        bytes += (outputWidth + outputHeight) * (sizeof(int) + 4 * sizeof(float));
    }
    return bytes;
}

std::optional<Error> Upscaler::make(const Network& network, int width, int height, UpscalerOptions options,
                                    std::unique_ptr<Upscaler>& out) {
    out.reset();
    if (width < 1 || height < 1 || network.shuffle < 1)
        return Error{errorDomain, errorCode::badFrame, "The frame size is empty."};
    std::unique_ptr<Upscaler> u(new Upscaler());
    u->width_ = width;
    u->height_ = height;
    u->shuffle_ = network.shuffle;
    u->reduces_ = network.reduction != 1;
    u->outputWidth_ = int(outputSize(network, width));
    u->outputHeight_ = int(outputSize(network, height));
    if (u->outputWidth_ < 1 || u->outputHeight_ < 1)
        return Error{errorDomain, errorCode::badFrame, "The frame is too small for this network."};
    const int r = network.shuffle;
    // Each 3x3 convolution sees one pixel further; the reduction's taps reach 2 enlarged pixels past a tile.
    const int halo = int(network.convolutions.size()) + (u->reduces_ ? ceilDivide(2, r) : 0);

    int tileWidth = width, tileHeight = height;
    const auto fits = [&](int w, int h) {
        return heldBytes(network, width, height, w, h, options.inference) <= options.memoryBudget;
    };
    if (options.tileWidth > 0 || options.tileHeight > 0) {
        if (options.tileWidth > 0) tileWidth = std::min(width, options.tileWidth);
        if (options.tileHeight > 0) tileHeight = std::min(height, options.tileHeight);
    } else if (!fits(width, height)) {
        // Full-width bands waste halo only above and below; narrower tiles only when a band must be.
        const int bandHeight = largest(height, [&](int h) { return fits(width, h); });
        if (bandHeight >= 4 * halo) {
            tileHeight = bandHeight;
        } else {
            const int side = std::max(4 * halo, largest(std::max(width, height), [&](int s) {
                                          return fits(std::min(s, width), std::min(s, height));
                                      }));
            tileWidth = std::min(side, width);
            tileHeight = std::min(side, height);
        }
    }
    if ((tileWidth < width && tileWidth <= 2 * halo) || (tileHeight < height && tileHeight <= 2 * halo))
        return Error{errorDomain, errorCode::badFrame,
                     "Tiles of " + std::to_string(tileWidth) + "x" + std::to_string(tileHeight) +
                         " are too small for the network's halo of " + std::to_string(halo) + " pixels."};
    // The same number of tiles in as little window as it takes: less halo to compute twice.
    tileWidth = window(width, tileWidth, halo);
    tileHeight = window(height, tileHeight, halo);
    u->columns_ = spans(width, tileWidth, halo);
    u->rows_ = spans(height, tileHeight, halo);
    if (auto error = Inference::make(network, tileWidth, tileHeight, options.inference, u->inference_)) return error;
    try {
        const std::size_t tilePixels = std::size_t(tileWidth) * tileHeight;
        u->input_.resize(3 * tilePixels);
        u->last_.allocate(std::size_t(network.convolutions.back().outputs) * tilePixels);
        if (u->reduces_) {
            u->across_ = taps(width * r, u->outputWidth_);
            u->down_ = taps(height * r, u->outputHeight_);
            u->filtered_.resize(std::size_t(3) * (tileHeight * r + 4) * u->outputWidth_);
        }
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::inference, "Not enough memory for the frame."};
    }
    out = std::move(u);
    return std::nullopt;
}

std::optional<Error> Upscaler::process(const std::uint8_t* source, std::size_t sourceStride, std::uint8_t* destination,
                                       std::size_t destinationStride, const std::atomic<bool>* cancel) {
    if (auto error = inference_->updateThreads()) return error;
    for (const Span& row : rows_)
        for (const Span& column : columns_) {
            const std::optional<InputLayout> layout = inference_->input();
            readTile(column, row, source, sourceStride, layout);
            if (auto error = inference_->run(layout ? nullptr : input_.data(), last_.data(), cancel)) return error;
            if (reduces_) {
                reduceTile(column, row, destination, destinationStride);
            } else {
                writeTile(column, row, destination, destinationStride);
            }
        }
    return std::nullopt;
}

void Upscaler::readTile(const Span& column, const Span& row, const std::uint8_t* source, std::size_t stride,
                        const std::optional<InputLayout>& layout) {
    const int tw = inference_->width(), th = inference_->height();
    const std::size_t plane = std::size_t(tw) * th;
    cpu::parallelFor(
        std::size_t(th), 16,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) {
                const auto* halves = reinterpret_cast<const std::uint16_t*>(source + (row.window + y) * stride);
                float* red = &input_[y * tw];
                const float *green = red + plane, *blue = green + plane;
                imaging::rgbaHalfToPlanes(halves + 4 * std::size_t(column.window), red, red + plane, red + 2 * plane,
                                          std::size_t(tw));
                if (!layout) continue;
                // The back-end's own input too, from the rows just made, while they are in cache.
                float* out = layout->data + y * layout->row;
                for (int x = 0; x < tw; ++x, out += layout->pixel) {
                    out[0] = red[x];
                    out[1] = green[x];
                    out[2] = blue[x];
                }
            }
        },
        inference_->threads());
}

// Pixel shuffle and the enlarged input, in the enlarged tile's coordinates:
//   result(c, Y, X) = last(c r r + (Y % r) r + X % r, Y / r, X / r) + input(c, Y / r, X / r).
// Without a reduction straight into the destination's halves, for the tile's own part.
void Upscaler::writeTile(const Span& column, const Span& row, std::uint8_t* destination, std::size_t stride) {
    const int r = shuffle_, tw = inference_->width(), th = inference_->height();
    const std::size_t plane = std::size_t(tw) * th;
    const int count = column.end - column.begin;      // input columns of the tile's own part
    const std::size_t wide = std::size_t(count) * r;  // enlarged pixels of a line
    cpu::parallelFor(
        std::size_t(row.end - row.begin) * r, std::size_t(r),
        [&](std::size_t begin, std::size_t end) {
            std::vector<float> planes(3 * wide);
            float* const lines[3] = {planes.data(), planes.data() + wide, planes.data() + 2 * wide};
            std::vector<const float*> shuffled(std::size_t(3) * r);
            for (std::size_t line = begin; line < end; ++line) {
                const int y = row.begin - row.window + int(line) / r, sy = int(line) % r;  // in the tile
                const std::size_t at = std::size_t(y) * tw + std::size_t(column.begin - column.window);
                const float* input[3] = {&input_[at], &input_[plane + at], &input_[2 * plane + at]};
                for (int c = 0; c < 3; ++c)
                    for (int sx = 0; sx < r; ++sx)
                        shuffled[std::size_t(c) * r + sx] =
                            last_.data() + ((std::size_t(c) * r + sy) * r + sx) * plane + at;
                shuffleLine(shuffled.data(), input, r, std::size_t(count), lines);
                auto* out =
                    reinterpret_cast<std::uint16_t*>(destination + (std::size_t(row.begin) * r + line) * stride) +
                    4 * std::size_t(column.begin) * r;
                imaging::planesToRgbaHalf(lines[0], lines[1], lines[2], out, wide);
            }
        },
        inference_->threads());
}

void Upscaler::reduceTile(const Span& column, const Span& row, std::uint8_t* destination, std::size_t stride) {
    const int r = shuffle_, threads = inference_->threads(), inputWidth = inference_->width();
    // The tile's planes as the network gives them, and the tile's origin in the enlarged frame.
    const std::size_t plane = std::size_t(inputWidth) * inference_->height();
    const int x0 = column.window * r, y0 = row.window * r;
    // Outputs belong to the tile whose part of the enlarged frame holds their second tap.
    const int bigWidth = width_ * r, bigHeight = height_ * r;
    auto range = [&](const std::vector<int>& first, int begin, int end, int& from, int& to) {
        from = int(std::lower_bound(first.begin(), first.end(), begin * r - 1) - first.begin());
        to = int(std::lower_bound(first.begin(), first.end(), end * r - 1) - first.begin());
    };
    int dx0, dx1, dy0, dy1;
    range(across_.first, column.begin, column.end, dx0, dx1);
    range(down_.first, row.begin, row.end, dy0, dy1);
    if (dx0 >= dx1 || dy0 >= dy1) return;
    const int columns = dx1 - dx0;
    // Where each output's taps across fall in the tile: the input column, and the shuffled plane's offset
    // from the first of its row's r planes.
    std::vector<std::size_t> tapAt(std::size_t(columns) * 4), tapPlane(std::size_t(columns) * 4);
    for (int dx = dx0; dx < dx1; ++dx)
        for (int i = 0; i < 4; ++i) {
            const int x = std::clamp(across_.first[std::size_t(dx)] + i, 0, bigWidth - 1) - x0;
            tapAt[std::size_t(dx - dx0) * 4 + i] = std::size_t(x / r);
            tapPlane[std::size_t(dx - dx0) * 4 + i] = std::size_t(x % r) * plane;
        }
    // Rows of the enlarged frame that the vertical taps reach, filtered across first. An enlarged sample is
    // the shuffled result plus the input, made where a tap reads it.
    const int ya = std::clamp(down_.first[std::size_t(dy0)], 0, bigHeight - 1);
    const int yz = std::clamp(down_.first[std::size_t(dy1 - 1)] + 3, 0, bigHeight - 1);
    const int lines = yz - ya + 1;
    const std::size_t filteredPlane = std::size_t(lines) * columns;
    cpu::parallelFor(
        std::size_t(3) * lines, 8,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t cy = begin; cy < end; ++cy) {
                const int c = int(cy) / lines, y = ya + int(cy) % lines;
                const int ty = (y - y0) / r, sy = (y - y0) % r;  // the tile's row and the shuffle's
                const float* in = &input_[std::size_t(c) * plane + std::size_t(ty) * inputWidth];
                const float* shuffled =
                    last_.data() + std::size_t((c * r + sy) * r) * plane + std::size_t(ty) * inputWidth;
                float* out = &filtered_[c * filteredPlane + std::size_t(y - ya) * columns];
                for (int dx = dx0; dx < dx1; ++dx) {
                    const float* weights = &across_.weights[std::size_t(dx) * 4];
                    const std::size_t* at = &tapAt[std::size_t(dx - dx0) * 4];
                    const std::size_t* planeOf = &tapPlane[std::size_t(dx - dx0) * 4];
                    float sum = 0;
                    for (int i = 0; i < 4; ++i) {
                        const float enlarged = shuffled[planeOf[i] + at[i]] + in[at[i]];
                        sum += weights[i] * enlarged;
                    }
                    out[dx - dx0] = sum;
                }
            }
        },
        threads);
    cpu::parallelFor(
        std::size_t(dy1 - dy0), 4,
        [&](std::size_t begin, std::size_t end) {
            std::vector<float> line(std::size_t(3) * columns);  // three planes
            float* red = line.data();
            float* green = red + columns;
            float* blue = green + columns;
            float* planes[3] = {red, green, blue};
            for (int dy = dy0 + int(begin); dy < dy0 + int(end); ++dy) {
                const int f = down_.first[std::size_t(dy)];
                const float* w = &down_.weights[std::size_t(dy) * 4];
                for (int c = 0; c < 3; ++c) {
                    const float* rows[4];
                    for (int j = 0; j < 4; ++j)
                        rows[j] = &filtered_[c * filteredPlane +
                                             std::size_t(std::clamp(f + j, 0, bigHeight - 1) - ya) * columns];
                    float* out = planes[c];
                    for (int x = 0; x < columns; ++x)
                        out[x] = w[0] * rows[0][x] + w[1] * rows[1][x] + w[2] * rows[2][x] + w[3] * rows[3][x];
                }
                auto* out = reinterpret_cast<std::uint16_t*>(destination + dy * stride) + 4 * std::size_t(dx0);
                imaging::planesToRgbaHalf(red, green, blue, out, std::size_t(columns));
            }
        },
        threads);
}

}  // namespace platform::superres
