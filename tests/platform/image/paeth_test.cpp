#include "platform/image/paeth.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/imaging/targets.h"

namespace {

TEST(PaethFilter, EveryTargetMatchesTheScalarFilter) {
    // Rows shorter than a vector, around a vector's length, and long; samples near 0 and 255, where the
    // predictor's sums leave eight bits, and random ones, where its ties fall every way.
    std::mt19937 random(11);
    for (std::size_t length : {1, 3, 5, 33, 64, 95, 96, 97, 3 * 641}) {
        std::vector<std::uint8_t> row(length), above(length);
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned r = random();
            row[i] = static_cast<std::uint8_t>(r % 3 == 0 ? (r & 8 ? 255 : 0) : r >> 8);
            above[i] = static_cast<std::uint8_t>(r % 5 == 0 ? (r & 16 ? 255 : 0) : r >> 16);
        }
        std::vector<std::uint8_t> expected(length);
        platform::image::paethFilterScalar(row.data(), above.data(), length, expected.data());
        onEveryTarget([&] {
            SCOPED_TRACE(length);
            std::vector<std::uint8_t> out(length);
            platform::image::paethFilter(row.data(), above.data(), length, out.data());
            EXPECT_EQ(out, expected);
        });
    }
}

}  // namespace

namespace {

// Widths around a vector's pixels on every target; the fourth bytes never reach the packed row, nor does
// anything past its end.
TEST(PackRgb, KeepsTheFirstThreeBytesOfEveryPixel) {
    std::mt19937 random(3);
    for (std::size_t width : {1, 7, 15, 16, 17, 63, 64, 65, 1921}) {
        std::vector<std::uint8_t> pixels(4 * width);
        for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> expected;
        for (std::size_t x = 0; x < width; ++x) expected.insert(expected.end(), &pixels[4 * x], &pixels[4 * x + 3]);
        onEveryTarget([&] {
            SCOPED_TRACE(width);
            std::vector<std::uint8_t> out(3 * width + 1, 0xA5);
            platform::image::packRgb(pixels.data(), width, out.data());
            EXPECT_EQ(out.back(), 0xA5);
            out.pop_back();
            EXPECT_EQ(out, expected);
        });
    }
}

}  // namespace

namespace {

// And back: three bytes become a pixel whose fourth byte is 255, nothing past the last pixel is written.
TEST(UnpackRgb, MakesOpaquePixelsOfEveryThreeBytes) {
    std::mt19937 random(4);
    for (std::size_t width : {1, 7, 15, 16, 17, 63, 64, 65, 1921}) {
        std::vector<std::uint8_t> row(3 * width);
        for (auto& byte : row) byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> expected;
        for (std::size_t x = 0; x < width; ++x) {
            expected.insert(expected.end(), &row[3 * x], &row[3 * x + 3]);
            expected.push_back(255);
        }
        onEveryTarget([&] {
            SCOPED_TRACE(width);
            std::vector<std::uint8_t> out(4 * width + 1, 0xA5);
            platform::image::unpackRgb(row.data(), width, out.data());
            EXPECT_EQ(out.back(), 0xA5);
            out.pop_back();
            EXPECT_EQ(out, expected);
        });
    }
}

}  // namespace
