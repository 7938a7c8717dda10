/*
 * Checks quarter turns of 32-bit pixels, first against small written-out tables and then against
 * the index mapping at awkward sizes. Picture owns padded rows and lends them out as a View;
 * turned makes the transposed destination, runs rotate90 and returns the result. Both of these
 * tests repeat on each target, and the second also turns a picture back to its source. The last
 * test covers views that must be refused.
 */
#include "platform/imaging/rotate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/imaging/targets.h"

namespace {
using platform::imaging::View;

// Pixels as 32-bit words in memory order, so a pixel is compared as its four bytes.
struct Picture {
    std::size_t width, height, stride;  // stride in pixels, at least width
    std::vector<std::uint32_t> pixels;
    // stride is declared before pixels, so it is already set when stride * h sizes the vector;
    // reordering the members would break that. The 0xEEEEEEEE fill marks pixels that were not
    // written.
    Picture(std::size_t w, std::size_t h, std::size_t padding = 0)
        : width(w), height(h), stride(w + padding), pixels(stride * h, 0xEEEEEEEE) {}
    std::uint32_t& at(std::size_t x, std::size_t y) { return pixels[y * stride + x]; }
    View view() { return View{pixels.data(), height, width, stride * 4}; }
};

// Width and height swap, and each row gets three pixels of padding. EXPECT is used because ASSERT
// needs a function that returns void.
Picture turned(Picture& source, bool clockwise) {
    Picture result(source.height, source.width, 3);
    EXPECT_EQ(platform::imaging::rotate90(source.view(), result.view(), clockwise), 0);
    return result;
}
}  // namespace

TEST(Rotate90, MapsPixelsOfSmallPicturesAsTheTablesSay) {
    // 4 x 2 with pixels named by their position: 0xRC, row R, column C.
    struct Case {
        bool clockwise;
        std::vector<std::vector<std::uint32_t>> rows;
    };
    const Case cases[] = {
        {true, {{0x10, 0x00}, {0x11, 0x01}, {0x12, 0x02}, {0x13, 0x03}}},
        {false, {{0x03, 0x13}, {0x02, 0x12}, {0x01, 0x11}, {0x00, 0x10}}},
    };
    onEveryTarget([&] {
        for (const auto& [clockwise, rows] : cases) {
            SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
            Picture source(4, 2);
            for (std::size_t y = 0; y < 2; ++y)
                for (std::size_t x = 0; x < 4; ++x) source.at(x, y) = static_cast<std::uint32_t>(y << 4 | x);
            Picture result = turned(source, clockwise);
            ASSERT_EQ(result.width, 2u);
            ASSERT_EQ(result.height, 4u);
            for (std::size_t y = 0; y < 4; ++y)
                for (std::size_t x = 0; x < 2; ++x) EXPECT_EQ(result.at(x, y), rows[y][x]) << x << "," << y;
        }
        // A 2 x 1 picture, A then B: clockwise A is on top, counter-clockwise B is.
        Picture pair(2, 1);
        // Four different bytes in each pixel would show a turn that also reorders the bytes inside
        // it.
        pair.at(0, 0) = 0x0A0B0C0D;
        pair.at(1, 0) = 0xF1F2F3F4;
        Picture cw = turned(pair, true), ccw = turned(pair, false);
        EXPECT_EQ(cw.at(0, 0), 0x0A0B0C0Du);
        EXPECT_EQ(cw.at(0, 1), 0xF1F2F3F4u);
        EXPECT_EQ(ccw.at(0, 0), 0xF1F2F3F4u);
        EXPECT_EQ(ccw.at(0, 1), 0x0A0B0C0Du);
    });
}

// Sizes around the 4 x 4 tiles and the 32-row bands; rows padded, and the padding left alone.
TEST(Rotate90, FollowsTheMappingAtOddSizesAndTurnsBackExactly) {
    std::mt19937 random(3);
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {7, 13}, {13, 7}, {1921, 5}, {5, 1921}, {67, 70}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        Picture source(width, height, 2);
        for (auto& p : source.pixels) p = static_cast<std::uint32_t>(random());
        onEveryTarget([&] {
            Picture cw = turned(source, true), ccw = turned(source, false);
            // The turned picture has width rows of height pixels; c runs three further to cover
            // the padding that turned adds.
            for (std::size_t r = 0; r < width; ++r)
                for (std::size_t c = 0; c < height + 3; ++c) {
                    if (c >= height) {
                        ASSERT_EQ(cw.at(c, r), 0xEEEEEEEEu);
                        ASSERT_EQ(ccw.at(c, r), 0xEEEEEEEEu);
                        continue;
                    }
                    // In the 4 x 2 picture above, the clockwise corner (0, 0) takes source (0, 1),
                    // which is 0x10, and the counter-clockwise one takes (3, 0), which is 0x03.
                    ASSERT_EQ(cw.at(c, r), source.at(r, height - 1 - c)) << c << "," << r;
                    ASSERT_EQ(ccw.at(c, r), source.at(width - 1 - r, c)) << c << "," << r;
                }
            Picture back = turned(cw, false);
            // Compared row by row because the strides differ: source has two pixels of padding and
            // back has three.
            for (std::size_t y = 0; y < height; ++y)
                ASSERT_EQ(std::memcmp(&back.at(0, y), &source.at(0, y), width * 4), 0) << y;
        });
    }
}

TEST(Rotate90, RefusesDestinationsOfAnotherShapeOrOverlapping) {
    std::vector<std::uint32_t> a(64), b(64);
    struct Case {
        const char* what;
        View source, destination;
    };
    // Views list height before width, so a source 2 high and 4 wide needs a destination 4 high and
    // 2 wide. The overlapping destination starts four pixels in, at the second row of the source.
    const Case cases[] = {
        {"not transposed", {a.data(), 2, 4, 16}, {b.data(), 2, 4, 16}},
        {"one side short", {a.data(), 2, 4, 16}, {b.data(), 4, 1, 4}},
        {"no memory", {nullptr, 2, 4, 16}, {b.data(), 4, 2, 8}},
        {"rows shorter than the pixels", {a.data(), 2, 4, 15}, {b.data(), 4, 2, 8}},
        {"empty", {a.data(), 0, 4, 16}, {b.data(), 4, 0, 0}},
        {"overlapping", {a.data(), 2, 4, 16}, {a.data() + 4, 4, 2, 8}},
    };
    for (const auto& [what, source, destination] : cases) {
        SCOPED_TRACE(what);
        EXPECT_NE(platform::imaging::rotate90(source, destination, true), 0);
    }
}
