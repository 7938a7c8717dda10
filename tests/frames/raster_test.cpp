#include "frames/raster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "support/failure_of.h"

namespace {

TEST(Raster, LaysOutFourBytesAPixelInAlignedMemory) {
    const Raster raster = makeRaster(3, 2);
    EXPECT_EQ(raster.width, 3);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.rowBytes, 12);
    ASSERT_NE(raster.data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raster.data) % 64, 0u);
    std::memset(raster.data, 0, 24);  // all 24 bytes are the raster's (AddressSanitizer checks the bounds)

    const platform::imaging::View view = raster.view();
    EXPECT_EQ(view.data, raster.data);
    EXPECT_EQ(view.height, 2u);
    EXPECT_EQ(view.width, 3u);
    EXPECT_EQ(view.rowBytes, 12u);

    // Pixel (2, 1) starts at byte 1 * 12 + 2 * 4 = 20; a copy reaches the same memory.
    const Raster copy = raster;
    static_cast<std::uint8_t*>(copy.data)[23] = 0x5a;
    EXPECT_EQ(static_cast<std::uint8_t*>(raster.data)[20 + 3], 0x5a);
    copy.free();
}

// Large blocks are kept for later rasters: every raster must still own all of its bytes, and rasters alive at
// once must never share memory, whatever sizes come and go.
TEST(Raster, RastersMadeAfterOthersWereFreedOwnAllTheirMemory) {
    struct Size { std::int64_t width, height; };
    const Size rounds[][3] = {
        {{1920, 1080}, {1080, 1920}, {1920, 1080}},  // a picture and its turned copy, of one byte count
        {{1920, 1081}, {1921, 1080}, {1920, 1080}},  // a little larger than the blocks freed
        {{960, 540}, {3840, 2160}, {480, 270}},      // a quarter, four times, a small one
        {{1920, 1080}, {1920, 1080}, {1920, 1080}},  // three at once, where two are kept
    };
    for (const auto& round : rounds) {
        Raster live[3];
        for (int i = 0; i < 3; ++i) {
            live[i] = makeRaster(round[i].width, round[i].height);
            // All of it is the raster's (AddressSanitizer checks the bounds), and the others keep their bytes.
            std::memset(live[i].data, i + 1, static_cast<std::size_t>(live[i].rowBytes * live[i].height));
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << round[i].width << "x" << round[i].height);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(live[i].data) % 64, 0u);
            const auto* bytes = static_cast<const std::uint8_t*>(live[i].data);
            const std::size_t count = static_cast<std::size_t>(live[i].rowBytes * live[i].height);
            EXPECT_EQ(bytes[0], i + 1);
            EXPECT_EQ(bytes[count - 1], i + 1);
        }
        for (const Raster& raster : live) raster.free();
    }
}

TEST(Raster, EmptyRastersStillHaveMemory) {
    for (auto [width, height] : {std::pair<std::int64_t, std::int64_t>{0, 5}, {7, 0}, {0, 0}}) {
        const Raster raster = makeRaster(width, height);
        EXPECT_NE(raster.data, nullptr);
        EXPECT_EQ(raster.rowBytes, width * 4);
        raster.free();
    }
}

TEST(Raster, RefusesSizesWhoseByteCountDoesNotFit) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case { std::int64_t width, height; int code; };
    const Case cases[] = {
        {-1, 2, EINVAL},
        {2, -1, EINVAL},
        {largest / 4 + 1, 1, EOVERFLOW},         // width * 4 overflows
        {1 << 20, largest / (1 << 21), EOVERFLOW},  // rowBytes * height overflows
        {largest / 4, 2, EOVERFLOW},
    };
    for (const auto& [width, height, code] : cases) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const Failure failure = failureOf([&] { makeRaster(width, height).free(); });
        EXPECT_EQ(failure.code, 6);
        EXPECT_EQ(failure.message, "Could not allocate a frame buffer (" + std::to_string(code) + ").");
    }
}

TEST(Raster, ReportsMemoryTheSystemRefuses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large instead of refusing it";
#else
    // 2^60 bytes fit the count but no machine's memory.
    const Failure failure = failureOf([] { makeRaster(std::int64_t{1} << 29, std::int64_t{1} << 29).free(); });
    EXPECT_EQ(failure.code, 6);
    EXPECT_EQ(failure.message, "Could not allocate a frame buffer (" + std::to_string(ENOMEM) + ").");
#endif
}

}  // namespace
