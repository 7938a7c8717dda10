/*
 * Checks overwriteChannel against a byte-by-byte prediction on the targets that onEveryTarget
 * runs, with random pixels and six padding bytes per row. It then expects a nonzero status for
 * channel 4 and for null memory.
 */
#include "platform/imaging/channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/imaging/targets.h"

TEST(OverwriteChannel, SetsOneByteOfEveryPixelAndKeepsTheRest) {
    std::mt19937 random(5);
    for (std::size_t width : {1u, 7u, 13u, 1921u}) {
        const std::size_t height = 3, rowBytes = 4 * width + 6;
        std::vector<std::uint8_t> original(rowBytes * height);
        for (auto& b : original) b = static_cast<std::uint8_t>(random());
        onEveryTarget([&] {
            for (std::size_t channel = 0; channel < 4; ++channel) {
                SCOPED_TRACE(testing::Message() << "width " << width << ", channel " << channel);
                std::vector<std::uint8_t> bytes = original;
                ASSERT_EQ(platform::imaging::overwriteChannel({bytes.data(), height, width, rowBytes}, channel, 255), 0);
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    // Offsets from 4 * width on are padding and must survive. At width 1 a row has
                    // 10 bytes: for channel 2 offset 2 changes, but offset 6, also with remainder
                    // 2, does not.
                    const bool set = i % rowBytes < 4 * width && i % rowBytes % 4 == channel;
                    ASSERT_EQ(bytes[i], set ? 255 : original[i]) << i;
                }
            }
        });
    }
    std::uint8_t pixel[4] = {};
    EXPECT_NE(platform::imaging::overwriteChannel({pixel, 1, 1, 4}, 4, 255), 0);
    EXPECT_NE(platform::imaging::overwriteChannel({nullptr, 1, 1, 4}, 3, 255), 0);
}
