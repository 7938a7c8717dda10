#include "platform/png/paeth.h"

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
        platform::png::paethFilterScalar(row.data(), above.data(), length, expected.data());
        onEveryTarget([&] {
            SCOPED_TRACE(length);
            std::vector<std::uint8_t> out(length);
            platform::png::paethFilter(row.data(), above.data(), length, out.data());
            EXPECT_EQ(out, expected);
        });
    }
}

}  // namespace
