/*
 * Exercises the path between 8-bit rasters and half-float pixel buffers: a pool makes a buffer,
 * buffers::fill converts a raster into it, and buffers::read converts it back. The helpers reach
 * the raw samples, so that each direction can be checked without the other. They touch a buffer's
 * memory only between lock and unlock and step by bytesPerRow, which can be more than the pixels
 * need. A null base address after a call is the sign that the buffer was unlocked again.
 */
#include "frames/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/failure_of.h"

using namespace platform::pixels;

namespace {
std::shared_ptr<Buffer> halfBuffer(std::int64_t width, std::int64_t height) {
    return makeBuffer(makePool({{pixelFormatKey, rgbaHalf}, {widthKey, width}, {heightKey, height}}));
}

// The buffer's samples, row by row, read while it is locked.
std::vector<std::uint16_t> samplesOf(Buffer& buffer) {
    buffer.lock(lockReadOnly);
    // Four samples of two bytes make a pixel, so a row is width * 4 samples or width * 8 bytes.
    // The result is packed: a 5-pixel row takes 20 samples whatever the buffer's padding.
    std::vector<std::uint16_t> samples(buffer.width() * 4 * buffer.height());
    for (std::size_t y = 0; y < buffer.height(); ++y)
        std::memcpy(&samples[y * buffer.width() * 4],
                    static_cast<std::uint8_t*>(buffer.baseAddress()) + y * buffer.bytesPerRow(), buffer.width() * 8);
    buffer.unlock(lockReadOnly);
    return samples;
}

// The counterpart of samplesOf: samples must hold width * 4 * height packed values. Padding at the
// end of the buffer's rows is left as it is.
void setSamples(Buffer& buffer, const std::vector<std::uint16_t>& samples) {
    buffer.lock(0);
    for (std::size_t y = 0; y < buffer.height(); ++y)
        std::memcpy(static_cast<std::uint8_t*>(buffer.baseAddress()) + y * buffer.bytesPerRow(),
                    &samples[y * buffer.width() * 4], buffer.width() * 8);
    buffer.unlock(0);
}
}  // namespace

TEST(Pools, FailuresNameThePlatformStatus) {
    // Two separate steps can fail: a width of 0 stops the pool, a null pool stops the buffer. Both
    // give code 6, each with its own wording and status.
    Failure pool = failureOf([] { makePool({{pixelFormatKey, rgbaHalf}, {widthKey, 0}, {heightKey, 2}}); });
    EXPECT_EQ(pool.code, 6);
    EXPECT_EQ(pool.message, "Could not allocate frame buffers (-6661).");
    Failure buffer = failureOf([] { makeBuffer(nullptr); });
    EXPECT_EQ(buffer.code, 6);
    EXPECT_EQ(buffer.message, "Could not allocate a frame buffer (-6663).");
}

TEST(Pools, HandBackTheMemoryOfBuffersGivenUp) {
    auto pool = makePool({{pixelFormatKey, rgbaHalf}, {widthKey, 5}, {heightKey, 3}});
    auto first = makeBuffer(pool);
    first->lock(0);
    void* memory = first->baseAddress();
    first->unlock(0);
    // Gives the buffer up while the pool lives on, so that its memory can be handed out again;
    // with first still held, the two addresses would have to differ.
    first.reset();
    auto second = makeBuffer(pool);
    second->lock(0);
    EXPECT_EQ(second->baseAddress(), memory);
    // With both the address and the stride on a multiple of 64, every row starts on one. Five
    // pixels need 40 bytes, so the stride here is at least 64.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
    EXPECT_EQ(second->bytesPerRow() % 64, 0u);
    second->unlock(0);
}

TEST(Fill, WritesTheNearestHalvesAndReadBringsEveryByteBack) {
    Raster raster = makeRaster(256, 2);
    auto* bytes = static_cast<std::uint8_t*>(raster.data);
    std::mt19937 random(9);
    // Over 256 columns each colour channel runs through all byte values. The offsets 85 * c and y
    // keep channels and rows apart, so that a mix-up shows; the fourth channel gets random bytes.
    for (std::int64_t y = 0; y < 2; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 4; ++c)
                bytes[y * raster.rowBytes + 4 * x + c] =
                    static_cast<std::uint8_t>(c == 3 ? random() : (x + 85 * c + y) % 256);
    std::memcpy(bytes, "\x00\xFF\x33\x33", 4);  // 0, 255, 51, 51
    auto buffer = halfBuffer(256, 2);
    buffers::fill(*buffer, raster);
    EXPECT_EQ(buffer->baseAddress(), nullptr);  // unlocked again
    const auto halves = samplesOf(*buffer);
    EXPECT_EQ(halves[0], 0x0000);  // 0.0
    EXPECT_EQ(halves[1], 0x3C00);  // 1.0
    // 51 / 255 is 0.2. 0x3266 has exponent 12 and fraction 614, which gives (1 + 614 / 1024) / 8 =
    // 0.199951171875.
    EXPECT_EQ(halves[2], 0x3266);  // 0.199951171875, the half nearest to 0.2
    Raster back = buffers::read(*buffer);
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    ASSERT_EQ(back.width, 256);
    ASSERT_EQ(back.height, 2);
    const auto* out = static_cast<const std::uint8_t*>(back.data);
    // Every byte can survive the trip: neighbouring bytes are 1/255 apart, about 0.0039, while
    // halves up to 1.0 are at most 2^-11 apart, about 0.0005.
    for (std::int64_t i = 0; i < 256 * 2 * 4; ++i) ASSERT_EQ(out[i], bytes[i]) << i;
}

TEST(Read, RoundsHalvesToBytesIntoRowsOfItsOwnWidth) {
    auto buffer = halfBuffer(3, 2);
    ASSERT_GT(buffer->bytesPerRow(), 3u * 8);  // padded rows
    // 0.0, 0.5, 1.0, 1.5, -0.25 and a tiny alpha sample.
    const std::vector<std::uint16_t> samples = {0x0000, 0x3800, 0x3C00, 0x1234, 0x3E00, 0xB400, 0x3C00, 0x0000,
                                                0x3800, 0x3800, 0x3800, 0x3800, 0,      0,      0,      0,
                                                0,      0,      0,      0,      0,      0,      0,      0};
    setSamples(*buffer, samples);
    Raster raster = buffers::read(*buffer);
    EXPECT_EQ(raster.rowBytes, 12);
    // 0.5 * 255 = 127.5 comes back as 128, 1.5 is held to 255 and -0.25 to 0. The sample 0x1234 is
    // about 0.00076, or 0.19 of a byte step, and becomes 0.
    const std::vector<std::uint8_t> expected = {0, 128, 255, 0, 255, 0, 255, 0, 128, 128, 128, 128,
                                                0, 0,   0,   0, 0,   0, 0,   0, 0,   0,   0,   0};
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(raster.data),
                                        static_cast<std::uint8_t*>(raster.data) + 24),
              expected);
}

TEST(Fill, ChangesOnlyTheRastersAreaOfALargerBuffer) {
    auto buffer = halfBuffer(5, 4);
    // A marker that the raster's 255s cannot produce, since they become 0x3C00.
    setSamples(*buffer, std::vector<std::uint16_t>(5 * 4 * 4, 0xABCD));
    Raster raster = makeRaster(3, 2);
    std::memset(raster.data, 255, 24);
    buffers::fill(*buffer, raster);
    const auto halves = samplesOf(*buffer);
    // The raster covers two rows and the first 3 * 4 = 12 samples of each 20-sample row;
    // everything else must keep the marker.
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(halves[y * 20 + i], y < 2 && i < 12 ? 0x3C00 : 0xABCD) << i << "," << y;

    Raster tooLarge = makeRaster(6, 2);
    std::memset(tooLarge.data, 0, 48);
    Failure failure = failureOf([&] { buffers::fill(*buffer, tooLarge); });
    EXPECT_EQ(failure.code, 6);
    EXPECT_EQ(failure.message, "Apple's video upscaler on this Mac uses a frame format Ossery does not support.");
    EXPECT_EQ(buffer->baseAddress(), nullptr);
}

// The one check before a picture is converted: any buffer that is not half-float RGBA, or too small for
// the raster in either direction, is refused before a byte of it is written.
TEST(Fill, RefusesABufferOfAnotherFormatOrTooSmall) {
    struct Case {
        std::uint32_t format;
        std::int64_t rasterWidth, rasterHeight;
        bool refused;
    };
    // Each refused row breaks one condition alone: 6x4 the width, 5x5 the height, 3x2 the format.
    const Case cases[] = {
        {rgbaHalf, 5, 4, false},  // control: exactly the buffer's size
        {rgbaHalf, 6, 4, true},
        {rgbaHalf, 5, 5, true},
        {bgra8, 3, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.rasterWidth << "x" << c.rasterHeight);
        auto buffer = makeBuffer(makePool({{pixelFormatKey, c.format}, {widthKey, 5}, {heightKey, 4}}));
        Raster raster = makeRaster(c.rasterWidth, c.rasterHeight);
        std::memset(raster.data, 0, static_cast<std::size_t>(raster.rowBytes * raster.height));
        if (c.refused) {
            const Failure failure = failureOf([&] { buffers::fill(*buffer, raster); });
            EXPECT_EQ(failure.code, 6);
            EXPECT_EQ(failure.message,
                      "Apple's video upscaler on this Mac uses a frame format Ossery does not support.");
            EXPECT_EQ(buffer->baseAddress(), nullptr);
        } else {
            buffers::fill(*buffer, raster);
        }
    }
}
