#include "platform/png/unfilter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/imaging/targets.h"

namespace {

TEST(UnfilterRow, EveryTargetMatchesTheScalarReconstruction) {
    // Each filter type on pixels of 1 to 4 bytes (3 and 4 take the vector path), rows of one pixel, two, an odd
    // number and a wide one; samples near 0 and 255, where sums leave eight bits and Paeth's ties fall every way.
    std::mt19937 random(5);
    for (std::size_t pixel : {1, 2, 3, 4})
        for (std::size_t width : {1, 2, 5, 33, 641})
            for (std::uint8_t type = 0; type <= 4; ++type) {
                SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(pixel) + "-byte pixels, width " +
                             std::to_string(width));
                const std::size_t length = width * pixel;
                std::vector<std::uint8_t> row(length), above(length);
                for (std::size_t i = 0; i < length; ++i) {
                    const unsigned r = random();
                    row[i] = static_cast<std::uint8_t>(r % 3 == 0 ? (r & 8 ? 255 : 0) : r >> 8);
                    above[i] = static_cast<std::uint8_t>(r % 5 == 0 ? (r & 16 ? 255 : 1) : r >> 16);
                }
                std::vector<std::uint8_t> expected = row;
                ASSERT_TRUE(platform::png::unfilterRowScalar(type, expected.data(), above.data(), length, pixel));
                onEveryTarget([&] {
                    // The row inside a larger buffer, to show that nothing around it is written.
                    std::vector<std::uint8_t> buffer(length + 8, 0xa5);
                    std::copy(row.begin(), row.end(), buffer.begin() + 4);
                    ASSERT_TRUE(platform::png::unfilterRow(type, buffer.data() + 4, above.data(), length, pixel));
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + 4));
                    for (std::size_t i : {0, 1, 2, 3}) {
                        EXPECT_EQ(buffer[i], 0xa5);
                        EXPECT_EQ(buffer[length + 4 + i], 0xa5);
                    }
                });
            }
}

TEST(UnfilterRow, PaethOnSeveralRowsAtOnceMatchesRowByRow) {
    // Runs of rows shorter than, as long as and longer than the rows taken together, a gap of two bytes after
    // each row (as a filter type byte sits there) that must stay as it is.
    std::mt19937 random(9);
    for (std::size_t pixel : {1, 3, 4})
        for (std::size_t width : {1, 2, 5, 33, 641})
            for (std::size_t count : {1, 3, 4, 5, 9}) {
                SCOPED_TRACE(std::to_string(pixel) + "-byte pixels, width " + std::to_string(width) + ", " +
                             std::to_string(count) + " rows");
                const std::size_t length = width * pixel, stride = length + 2;
                std::vector<std::uint8_t> rows(count * stride), above(length);
                for (auto* part : {&rows, &above})
                    for (auto& v : *part) {
                        const unsigned r = random();
                        v = static_cast<std::uint8_t>(r % 4 == 0 ? (r & 8 ? 255 : 0) : r >> 8);
                    }
                std::vector<std::uint8_t> expected = rows;
                for (std::size_t k = 0; k < count; ++k)
                    platform::png::unfilterRowScalar(
                        4, &expected[k * stride], k == 0 ? above.data() : &expected[(k - 1) * stride], length, pixel);
                onEveryTarget([&] {
                    std::vector<std::uint8_t> out = rows;
                    platform::png::unfilterPaethRows(out.data(), stride, above.data(), length, pixel, count);
                    EXPECT_EQ(out, expected);
                });
            }
}

TEST(UnfilterRow, RefusesAnUnknownTypeAndLeavesTheRow) {
    std::vector<std::uint8_t> row = {1, 2, 3, 4, 5, 6}, above(6, 9);
    for (std::uint8_t type : {5, 255}) {
        EXPECT_FALSE(platform::png::unfilterRow(type, row.data(), above.data(), row.size(), 3));
        EXPECT_FALSE(platform::png::unfilterRowScalar(type, row.data(), above.data(), row.size(), 3));
        EXPECT_EQ(row, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    }
}

}  // namespace
