#include "frames/raster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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

    // Pixel (2, 1) starts at byte 1 * 12 + 2 * 4 = 20.
    static_cast<std::uint8_t*>(raster.data)[23] = 0x5a;
    EXPECT_EQ(static_cast<std::uint8_t*>(view.data)[20 + 3], 0x5a);
}

// A raster's memory goes once, when the raster goes or another is moved into it, and not before: a moved raster
// hands it on, and a raster over memory it does not own frees nothing (AddressSanitizer reports a double free, a
// leak, or a vector's memory freed). A large block freed comes back to the next raster of its size, which shows
// when it was freed; no other test here makes rasters of 4 to 8 MB.
TEST(Raster, FreesItsMemoryOnceWhenItGoesOrIsReplaced) {
    Raster first = makeRaster(1000, 1001);
    const void* const block = first.data;
    Raster moved = std::move(first);
    EXPECT_EQ(moved.data, block);
    const Raster other = makeRaster(1000, 1001);
    EXPECT_NE(other.data, block);  // still the moved raster's
    moved = makeRaster(3, 2);      // the block goes now, once the new raster exists
    Raster next = makeRaster(1000, 1001);
    EXPECT_EQ(next.data, block);

    std::vector<std::uint8_t> memory(24, 7);
    {
        const Raster borrowed{3, 2, 12, memory.data(), {}};
        EXPECT_EQ(borrowed.view().data, memory.data());
    }
    EXPECT_EQ(memory[23], 7);
}

// Large blocks are kept for later rasters: every raster must still own all of its bytes, and rasters alive at
// once must never share memory, whatever sizes come and go.
TEST(Raster, RastersMadeAfterOthersWereFreedOwnAllTheirMemory) {
    struct Size {
        std::int64_t width, height;
    };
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
    }
}

TEST(Raster, EmptyRastersStillHaveMemory) {
    for (auto [width, height] : {std::pair<std::int64_t, std::int64_t>{0, 5}, {7, 0}, {0, 0}}) {
        const Raster raster = makeRaster(width, height);
        EXPECT_NE(raster.data, nullptr);
        EXPECT_EQ(raster.rowBytes, width * 4);
    }
}

TEST(Raster, RefusesSizesWhoseByteCountDoesNotFit) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t width, height;
        int code;
    };
    const Case cases[] = {
        {-1, 2, EINVAL},
        {2, -1, EINVAL},
        {largest / 4 + 1, 1, EOVERFLOW},            // width * 4 overflows
        {1 << 20, largest / (1 << 21), EOVERFLOW},  // rowBytes * height overflows
        {largest / 4, 2, EOVERFLOW},
    };
    for (const auto& [width, height, code] : cases) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const Failure failure = failureOf([&] { makeRaster(width, height); });
        EXPECT_EQ(failure.code, 6);
        EXPECT_EQ(failure.message, "Could not allocate a frame buffer (" + std::to_string(code) + ").");
    }
}

TEST(Raster, ReportsMemoryTheSystemRefuses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large instead of refusing it";
#else
    // 2^60 bytes fit the count but no machine's memory.
    const Failure failure = failureOf([] { makeRaster(std::int64_t{1} << 29, std::int64_t{1} << 29); });
    EXPECT_EQ(failure.code, 6);
    EXPECT_EQ(failure.message, "Could not allocate a frame buffer (" + std::to_string(ENOMEM) + ").");
#endif
}

}  // namespace
