// Floats: zeroed and aligned on either side of the 2 MB line between heap and mapped pages, and
// moved or replaced without leaking or freeing twice (the sanitizer runs hold it to that).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/cpu/buffer.h"

using platform::cpu::Floats;

TEST(Floats, ZeroedAndAlignedOnEitherSideOfTwoMegabytes) {
    constexpr std::size_t page = std::size_t(2) << 20;
    for (const std::size_t n : {std::size_t(1), page / 4 - 1, page / 4, page / 4 + 1, 5 * page / 4 + 3}) {
        SCOPED_TRACE(n);
        Floats floats;
        floats.allocate(n);
        ASSERT_NE(floats.data(), nullptr);
        EXPECT_EQ(floats.size(), n);
        const auto at = reinterpret_cast<std::uintptr_t>(floats.data());
        EXPECT_EQ(at % (n * sizeof(float) >= page ? page : 64), 0u);
        EXPECT_TRUE(std::all_of(floats.data(), floats.data() + n, [](float v) { return v == 0; }));
        floats.data()[n - 1] = 1;  // every float is writable
        // Replaced by a buffer of the other kind, then moved away twice.
        floats.allocate(n >= page / 4 ? 16 : page / 4 + 16);
        Floats moved(std::move(floats));
        EXPECT_EQ(floats.data(), nullptr);
        Floats assigned;
        assigned.allocate(3);
        assigned = std::move(moved);
        EXPECT_TRUE(std::all_of(assigned.data(), assigned.data() + assigned.size(), [](float v) { return v == 0; }));
    }
}
