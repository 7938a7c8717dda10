/*
 * Checks quarter turns and resampling of rasters with 4-byte pixels: the sizes, where pixels land,
 * which bytes must survive, and the failures for sizes that cannot be processed. Random pictures
 * come from fixed seeds, so a run can be repeated. Sources are used again after rotate but moved
 * into resample, which hands the same memory back when the size does not change.
 */
#include "frames/geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "support/failure_of.h"

namespace {
std::uint8_t* pixel(const Raster& raster, std::int64_t x, std::int64_t y) {
    return static_cast<std::uint8_t*>(raster.data) + y * raster.rowBytes + 4 * x;
}

Raster randomRaster(std::int64_t width, std::int64_t height, unsigned seed) {
    Raster raster = makeRaster(width, height);
    std::mt19937 random(seed);
    auto* bytes = static_cast<std::uint8_t*>(raster.data);
    for (std::int64_t i = 0; i < raster.rowBytes * height; ++i) bytes[i] = static_cast<std::uint8_t>(random());
    return raster;
}

// Both rasters must have the same rowBytes, because one length, a's, serves for both. The sizes
// are compared first, so memcmp is not reached when they differ.
bool sameBytes(const Raster& a, const Raster& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.data, b.data, static_cast<std::size_t>(a.rowBytes * a.height)) == 0;
}
}  // namespace

TEST(Rotate, TurnsEachWayIntoTheTransposedSize) {
    Raster source = randomRaster(4, 2, 1);
    // Pixel (0, 0) of the 4x2 source lands at (2 - 1, 0) = (1, 0) clockwise and at (0, 4 - 1) =
    // (0, 3) the other way.
    for (bool clockwise : {true, false}) {
        Raster turned = rotate(source, clockwise);
        EXPECT_EQ(turned.width, 2);
        EXPECT_EQ(turned.height, 4);
        EXPECT_EQ(turned.rowBytes, 8);
        // Clockwise the top-left pixel goes to the top-right corner, counter-clockwise to the bottom-left.
        EXPECT_EQ(std::memcmp(clockwise ? pixel(turned, 1, 0) : pixel(turned, 0, 3), pixel(source, 0, 0), 4), 0);
    }

    // Left pixel A, right pixel B: clockwise A is on top, counter-clockwise B is.
    Raster pair = makeRaster(2, 1);
    std::memcpy(pixel(pair, 0, 0), "AAAA", 4);
    std::memcpy(pixel(pair, 1, 0), "BBBB", 4);
    Raster cw = rotate(pair, true), ccw = rotate(pair, false);
    // The turned raster is one pixel wide and two high, so its 8 bytes are the top pixel followed
    // by the bottom one.
    EXPECT_EQ(std::string(static_cast<char*>(cw.data), 8), "AAAABBBB");
    EXPECT_EQ(std::string(static_cast<char*>(ccw.data), 8), "BBBBAAAA");
}

TEST(Rotate, ClockwiseThenBackRestoresEveryByte) {
    // Both sides are odd and unlike, so that swapped sides or a missed last row or column shows.
    Raster source = randomRaster(37, 19, 2);
    Raster turned = rotate(source, true);
    Raster back = rotate(turned, false);
    EXPECT_TRUE(sameBytes(back, source));
}

TEST(Resample, SameSizeReturnsTheSourceAndAnyOtherSizeANewRaster) {
    Raster source = randomRaster(6, 4, 3);
    // Taken before the move, because source is given away in the next call.
    const void* const sourceData = source.data;
    Raster same = resample(std::move(source), 6, 4);
    EXPECT_EQ(same.data, sourceData);
    struct Case {
        std::int64_t width, height;
    };
    // Wider only, lower only, and both sides changed: one differing side is enough to need a new
    // raster.
    for (const auto& [width, height] : {Case{9, 4}, Case{6, 3}, Case{2, 9}}) {
        // The new raster is made while the source still holds its memory.
        Raster result = resample(randomRaster(6, 4, 3), width, height);
        // same still holds its memory here, so a newly made raster cannot have that address.
        EXPECT_NE(result.data, same.data);
        EXPECT_EQ(result.width, width);
        EXPECT_EQ(result.height, height);
        EXPECT_EQ(result.rowBytes, width * 4);
    }
}

TEST(Resample, KeepsAConstantPictureConstant) {
    Raster source = makeRaster(20, 12);
    for (std::int64_t y = 0; y < 12; ++y)
        for (std::int64_t x = 0; x < 20; ++x) std::memcpy(pixel(source, x, y), "\x10\x80\xF0\xFF", 4);
    // 20x12 to 33x5 stretches one side and shrinks the other. Filter weights that do not add up to
    // one would shift the flat colour.
    Raster result = resample(std::move(source), 33, 5);
    for (std::int64_t y = 0; y < 5; ++y)
        for (std::int64_t x = 0; x < 33; ++x) ASSERT_EQ(std::memcmp(pixel(result, x, y), "\x10\x80\xF0\xFF", 4), 0);
}

// The address sanitizer's leak check shows a result not freed on the way out.
TEST(Geometry, FailuresCarryTheRoutinesStatusAndLeaveNothingAllocated) {
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // The last two rows start from a full 4x4 source, so the size asked for is the only cause of
    // failure; the first two have a source of width 0.
    const Case cases[] = {
        {"turning an empty raster", [] { rotate(makeRaster(0, 3), true); }, "Frame rotation failed (-21766)."},
        {"resampling an empty raster", [] { resample(makeRaster(0, 3), 4, 4); }, "Frame resampling failed (-21766)."},
        {"resampling to no width", [] { resample(randomRaster(4, 4, 4), 0, 4); }, "Frame resampling failed (-21766)."},
        {"resampling to a negative height", [] { resample(randomRaster(4, 4, 4), 4, -1); },
         "Frame resampling failed (-21766)."},
    };
    for (const auto& [what, call, message] : cases) {
        SCOPED_TRACE(what);
        Failure failure = failureOf(call);
        EXPECT_EQ(failure.code, 6);
        EXPECT_EQ(failure.message, message);
    }
}
