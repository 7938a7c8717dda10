#include "platform/png/rgb_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/imaging/targets.h"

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
            platform::png::packRgb(pixels.data(), width, out.data());
            EXPECT_EQ(out.back(), 0xA5);
            out.pop_back();
            EXPECT_EQ(out, expected);
        });
    }
}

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
            platform::png::unpackRgb(row.data(), width, out.data());
            EXPECT_EQ(out.back(), 0xA5);
            out.pop_back();
            EXPECT_EQ(out, expected);
        });
    }
}

}  // namespace
