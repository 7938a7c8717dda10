/*
 * Checks the resampler from three sides: the weight tables of lanczos3, the visible behaviour of
 * scale on ramps, flat colour and stripes, and its numbers against a slow filter in double. scaled
 * allocates a padded destination and runs scale; reference sums weights and source bytes for one
 * sample at a time. It takes its weights from lanczos3, so that comparison tests how weights are
 * applied, not the weights themselves. scaleTurnedBack is held to the bytes that a turn followed
 * by a scale produces.
 */
#include "platform/imaging/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/imaging/filter.h"
#include "platform/imaging/rotate.h"
#include "platform/imaging/targets.h"

namespace {
using platform::imaging::View;

// Padding is counted in bytes here, not pixels. rowBytes is declared before bytes because the
// vector's size is computed from it. The 0xEE fill later shows which bytes were left alone.
struct Picture {
    std::size_t width, height, rowBytes;
    std::vector<std::uint8_t> bytes;
    Picture(std::size_t w, std::size_t h, std::size_t padding = 0)
        : width(w), height(h), rowBytes(4 * w + padding), bytes(rowBytes * h, 0xEE) {}
    std::uint8_t& at(std::size_t x, std::size_t y, std::size_t c) { return bytes[y * rowBytes + 4 * x + c]; }
    View view() { return View{bytes.data(), height, width, rowBytes}; }
};

Picture scaled(Picture& source, std::size_t width, std::size_t height) {
    Picture result(width, height, 4);
    EXPECT_EQ(platform::imaging::scale(source.view(), result.view()), 0);
    return result;
}

// The separable filter evaluated in double, columns first, one pixel at a time.
double reference(Picture& source, const platform::imaging::Contributions& across,
                 const platform::imaging::Contributions& down, std::size_t x, std::size_t y, std::size_t c) {
    // Weights lie in runs of taps for each output position, and first gives the source index where
    // a run begins. The sum is neither rounded nor clamped, so it can leave 0..255.
    double sum = 0;
    for (std::size_t i = 0; i < across.taps; ++i) {
        double column = 0;
        for (std::size_t k = 0; k < down.taps; ++k)
            column += down.weights[y * down.taps + k] * source.at(across.first[x] + i, down.first[y] + k, c);
        sum += across.weights[x * across.taps + i] * column;
    }
    return sum;
}
}  // namespace

TEST(Lanczos3, WeighsEachOutputSampleToOneWithinTheInput) {
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 5}, {5, 1}, {2, 3}, {720, 1080}, {3840, 1920}, {16384, 3}};
    for (const auto& [in, out] : sizes) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        const auto contributions = platform::imaging::lanczos3(in, out);
        ASSERT_EQ(contributions.first.size(), out);
        ASSERT_EQ(contributions.weights.size(), out * contributions.taps);
        for (std::size_t i = 0; i < out; ++i) {
            // The window must end inside the input, which is what lets reference index the source
            // without checks. With one input sample there is room for a single tap, at index 0.
            EXPECT_LE(contributions.first[i] + contributions.taps, in);
            double sum = 0;
            for (std::size_t k = 0; k < contributions.taps; ++k)
                sum += contributions.weights[i * contributions.taps + k];
            // Weights that added up to anything else would brighten or darken a flat area.
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

// Ramps across and down: away from the edges the filter reproduces a straight line, so each output
// pixel shows the source position its centre maps to, with independent scales on the two axes. The
// fourth byte, a ramp too, is not filtered.
TEST(Scale, MapsTheWholeSourceOntoTheWholeDestination) {
    const std::size_t width = 64, height = 48;
    Picture source(width, height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            // The ramps stay within a byte, 4 * 63 + 2 = 254 and 5 * 47 + 3 = 238, so no wrap
            // breaks the straight line.
            source.at(x, y, 0) = static_cast<std::uint8_t>(4 * x + 2);
            source.at(x, y, 1) = static_cast<std::uint8_t>(5 * y + 3);
            source.at(x, y, 2) = 77;
            source.at(x, y, 3) = static_cast<std::uint8_t>(255 - 5 * y);
        }
    const std::pair<std::size_t, std::size_t> sizes[] = {{32, 96}, {100, 30}, {64, 20}, {150, 48}};
    onEveryTarget([&] {
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            Picture result = scaled(source, w, h);
            const double sx = double(width) / w, sy = double(height) / h;
            // The filter reaches three samples to each side when enlarging and three times the
            // ratio when reducing. From 64 to 32 columns sx is 2 and the margin 7, so only u from
            // 7 to 56 is checked; nearer the edge the window is cut short and the ramp no longer
            // holds.
            const double marginX = 3 * std::max(sx, 1.0) + 1, marginY = 3 * std::max(sy, 1.0) + 1;
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    // Centres map to centres: output x = 10 at sx = 2 lies at 10.5 * 2 - 0.5 =
                    // 20.5, where the first ramp has the value 84.
                    const double u = (x + 0.5) * sx - 0.5, v = (y + 0.5) * sy - 0.5;
                    if (u < marginX || u > width - 1 - marginX || v < marginY || v > height - 1 - marginY) continue;
                    ASSERT_NEAR(result.at(x, y, 0), 4 * u + 2, 1.0) << x << "," << y;
                    ASSERT_NEAR(result.at(x, y, 1), 5 * v + 3, 1.0) << x << "," << y;
                    ASSERT_EQ(result.at(x, y, 2), 77) << x << "," << y;
                    ASSERT_EQ(result.at(x, y, 3), 255) << x << "," << y;  // not filtered: the writer drops it
                }
        }
    });
}

TEST(Scale, KeepsAConstantPictureConstant) {
    Picture source(37, 23, 8);
    for (std::size_t y = 0; y < 23; ++y)
        for (std::size_t x = 0; x < 37; ++x)
            for (std::size_t c = 0; c < 4; ++c)
                source.at(x, y, c) = static_cast<std::uint8_t>(c == 3 ? 255 : 60 * c + 13);
    // {111, 23} changes only the width, {37, 5} only the height, and {1, 1} folds everything into
    // one pixel. The source padding holds 0xEE, unlike the colours 13, 73 and 133, so reading it
    // would tint the result.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {111, 23}, {37, 5}, {200, 300}, {3, 70}};
    onEveryTarget([&] {
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            Picture result = scaled(source, w, h);
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    for (std::size_t c = 0; c < 4; ++c)
                        ASSERT_EQ(result.at(x, y, c), c == 3 ? 255 : 60 * c + 13) << x << "," << y << "," << c;
        }
    });
}

// One-pixel stripes alternate black and white; a reduction that only sampled would keep stripes
// (or turn them all black or white), a widened filter averages them to grey.
TEST(Scale, ReductionsAverageFineDetailInsteadOfAliasing) {
    // One picture varies only across and the other only down, so each direction of the filter is
    // tested by itself.
    Picture columns(301, 8), rows(8, 301);
    for (std::size_t i = 0; i < 301; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t c = 0; c < 3; ++c) {
                columns.at(i, j, c) = i % 2 ? 255 : 0;
                rows.at(j, i, c) = i % 2 ? 255 : 0;
            }
    onEveryTarget([&] {
        for (std::size_t size : {100u, 61u, 7u}) {
            SCOPED_TRACE(size);
            Picture narrow = scaled(columns, size, 8), low = scaled(rows, 8, size);
            for (std::size_t i = 0; i < size; ++i)
                for (std::size_t j = 0; j < 8; ++j)
                    for (std::size_t c = 0; c < 3; ++c) {
                        // Windows that reach past an edge (three output pixels) are cut short there.
                        const double tolerance = i < 3 || i + 3 >= size ? 16 : 1.5;
                        // 127.5 is the mean of 0 and 255, and a tolerance of 1.5 admits 126 to
                        // 129. At size 7 only i = 3 is held to that, as three pixels on each side
                        // count as edge.
                        ASSERT_NEAR(narrow.at(i, j, c), 127.5, tolerance) << i << "," << j;
                        ASSERT_NEAR(low.at(j, i, c), 127.5, tolerance) << i << "," << j;
                    }
        }
    });
}

// Vector bodies, four-sample tails and one-lane tails against the filter in double precision.
TEST(Scale, MatchesTheFilterInDoublePrecisionAtOddSizes) {
    std::mt19937 random(11);
    const std::size_t sizes[][4] = {{1, 1, 7, 13}, {7, 13, 1, 1}, {13, 7, 1921, 3}, {1921, 3, 13, 7}, {5, 9, 9, 5}};
    for (const auto& [w, h, ow, oh] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " -> " << ow << "x" << oh);
        Picture source(w, h, 12);
        // This fills the padding and the fourth byte too, so mixing either into a colour would
        // show.
        for (auto& b : source.bytes) b = static_cast<std::uint8_t>(random());
        const auto across = platform::imaging::lanczos3(w, ow), down = platform::imaging::lanczos3(h, oh);
        onEveryTarget([&] {
            Picture result = scaled(source, ow, oh);
            for (std::size_t y = 0; y < oh; ++y) {
                for (std::size_t x = 0; x < ow; ++x) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        // Lanczos weights can be negative, so beside a sharp edge the sum may fall
                        // below 0 or pass 255, which a byte cannot hold.
                        const double expected = std::clamp(reference(source, across, down, x, y, c), 0.0, 255.0);
                        // Rounding to a whole byte costs up to 0.5; the other 0.01 is room for
                        // arithmetic less exact than double.
                        ASSERT_NEAR(result.at(x, y, c), expected, 0.51) << x << "," << y << "," << c;
                    }
                    ASSERT_EQ(result.at(x, y, 3), 255) << x << "," << y;
                }
                for (std::size_t b = 4 * ow; b < result.rowBytes; ++b)
                    ASSERT_EQ(result.bytes[y * result.rowBytes + b], 0xEE);
            }
        });
    }
}

// The sideways path resamples the scaler's landscape result straight into the upright picture: it must give the
// bytes that turning first and scaling the turned copy gives, every tap in the same order.
TEST(Scale, TurnedBackMatchesScalingTheTurnedCopyByteForByte) {
    std::mt19937 random(5);
    // w and h are the source as stored, ow and oh the result after the turn. In the last case 64 x
    // 36 turns into 36 x 64, and both sides shrink to three quarters, 27 x 48.
    const std::size_t sizes[][4] = {{13, 7, 5, 21}, {7, 13, 1, 1}, {1, 9, 3, 4}, {40, 24, 48, 80}, {64, 36, 27, 48}};
    for (const auto& [w, h, ow, oh] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " turned -> " << ow << "x" << oh);
        Picture source(w, h, 8);
        for (auto& b : source.bytes) b = static_cast<std::uint8_t>(random());
        Picture turned(h, w);
        ASSERT_EQ(platform::imaging::rotate90(source.view(), turned.view(), false), 0);
        onEveryTarget([&] {
            const Picture expected = scaled(turned, ow, oh);
            // The padding is the same as scaled uses, so the whole byte vectors, untouched padding
            // included, can be compared at once.
            Picture result(ow, oh, 4);
            ASSERT_EQ(platform::imaging::scaleTurnedBack(source.view(), result.view()), 0);
            EXPECT_EQ(result.bytes, expected.bytes);
        });
    }
    Picture small(1, 1);
    EXPECT_NE(platform::imaging::scaleTurnedBack({nullptr, 2, 4, 16}, small.view()), 0);
}

TEST(Scale, RefusesViewsThatCannotBeScaled) {
    std::vector<std::uint8_t> a(256), b(256);
    struct Case {
        const char* what;
        View source, destination;
    };
    // Four pixels need 16 bytes a row, so 15 is refused. The overlapping destination begins at
    // byte 16 of a 32-byte source, which is its second row.
    const Case cases[] = {
        {"empty source", {a.data(), 0, 4, 16}, {b.data(), 2, 2, 8}},
        {"empty destination", {a.data(), 2, 4, 16}, {b.data(), 2, 0, 8}},
        {"no source memory", {nullptr, 2, 4, 16}, {b.data(), 2, 2, 8}},
        {"no destination memory", {a.data(), 2, 4, 16}, {nullptr, 2, 2, 8}},
        {"rows shorter than the pixels", {a.data(), 2, 4, 15}, {b.data(), 2, 2, 8}},
        {"overlapping", {a.data(), 2, 4, 16}, {a.data() + 16, 2, 2, 8}},
    };
    for (const auto& [what, source, destination] : cases) {
        SCOPED_TRACE(what);
        EXPECT_NE(platform::imaging::scale(source, destination), 0);
    }
}
