/*
 * Checks a pool that hands out pixel buffers: which attributes it refuses, how rows are laid out,
 * when memory is reused and how locks govern access. Attributes go into createPool, the pool gives
 * out shared buffers, and a buffer must be locked before baseAddress yields its memory. Dropping
 * the last reference to a buffer frees its block for a later createBuffer, which the reuse and
 * thread tests depend on.
 */
#include "platform/pixels/pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

using namespace platform::pixels;

namespace {
std::shared_ptr<Pool> poolOf(const Attributes& attributes) {
    std::shared_ptr<Pool> pool;
    EXPECT_EQ(createPool(attributes, pool), 0);
    return pool;
}
const Attributes halfRgba = {{pixelFormatKey, rgbaHalf}, {widthKey, 3}, {heightKey, 2}};
}  // namespace

TEST(CreatePool, RefusesAttributesThatDescribeNoBuffer) {
    struct Case {
        const char* what;
        Attributes attributes;
    };
    // The last case asks for 2^40 * 2^20 pixels of 8 bytes, 2^63 bytes in all, one more than a
    // signed 64-bit count can hold. 48 is a multiple of 16 but still not a power of two.
    const Case cases[] = {
        {"no format", {{widthKey, 3}, {heightKey, 2}}},
        {"unknown format", {{pixelFormatKey, 0x34323076}, {widthKey, 3}, {heightKey, 2}}},
        {"format beyond 32 bits", {{pixelFormatKey, std::int64_t{rgbaHalf} << 32}, {widthKey, 3}, {heightKey, 2}}},
        {"no width", {{pixelFormatKey, rgbaHalf}, {heightKey, 2}}},
        {"height 0", {{pixelFormatKey, rgbaHalf}, {widthKey, 3}, {heightKey, 0}}},
        {"negative width", {{pixelFormatKey, rgbaHalf}, {widthKey, -3}, {heightKey, 2}}},
        {"alignment not a power of two",
         {{pixelFormatKey, rgbaHalf}, {widthKey, 3}, {heightKey, 2}, {rowAlignmentKey, 48}}},
        {"alignment 0", {{pixelFormatKey, rgbaHalf}, {widthKey, 3}, {heightKey, 2}, {rowAlignmentKey, 0}}},
        {"more bytes than memory",
         {{pixelFormatKey, rgbaHalf}, {widthKey, std::int64_t{1} << 40}, {heightKey, 1 << 20}}},
    };
    for (const auto& [what, attributes] : cases) {
        SCOPED_TRACE(what);
        std::shared_ptr<Pool> pool;
        EXPECT_EQ(createPool(attributes, pool), invalidAttributes);
        EXPECT_EQ(pool, nullptr);
    }
}

TEST(Pool, HandsOutBuffersOfItsSizeWithAlignedRows) {
    struct Case {
        Attributes attributes;
        std::size_t alignment, pixelBytes;
    };
    // alignment is the expected result, not the request: 64 holds without a request and also when
    // 16 is asked for, while 256 is honoured. A bgra8 row of 17 pixels is 68 bytes, so it must
    // take at least 128.
    const Case cases[] = {
        {halfRgba, 64, 8},
        {{{pixelFormatKey, bgra8}, {widthKey, 17}, {heightKey, 5}}, 64, 4},
        {{{pixelFormatKey, rgbaHalf}, {widthKey, 1921}, {heightKey, 3}, {rowAlignmentKey, 16}}, 64, 8},
        {{{pixelFormatKey, rgbaHalf}, {widthKey, 5}, {heightKey, 3}, {rowAlignmentKey, 256}}, 256, 8},
    };
    for (const auto& [attributes, alignment, pixelBytes] : cases) {
        auto pool = poolOf(attributes);
        ASSERT_TRUE(pool);
        std::shared_ptr<Buffer> buffer;
        ASSERT_EQ(pool->createBuffer(buffer), 0);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), std::size_t(attributes.at(widthKey)));
        EXPECT_EQ(buffer->height(), std::size_t(attributes.at(heightKey)));
        EXPECT_EQ(buffer->pixelFormat(), std::uint32_t(attributes.at(pixelFormatKey)));
        EXPECT_GE(buffer->bytesPerRow(), buffer->width() * pixelBytes);
        EXPECT_EQ(buffer->bytesPerRow() % alignment, 0u);
        ASSERT_EQ(buffer->lock(0), 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->baseAddress()) % alignment, 0u);
        // Every byte is writable: the address sanitizer catches a block too short.
        auto* bytes = static_cast<std::uint8_t*>(buffer->baseAddress());
        for (std::size_t i = 0; i < buffer->bytesPerRow() * buffer->height(); ++i) bytes[i] = 1;
        EXPECT_EQ(buffer->unlock(0), 0);
    }
}

TEST(Pool, ReusesTheMemoryOfBuffersGivenUp) {
    auto pool = poolOf(halfRgba);
    std::shared_ptr<Buffer> first, second;
    ASSERT_EQ(pool->createBuffer(first), 0);
    ASSERT_EQ(pool->createBuffer(second), 0);
    first->lock(0);
    second->lock(0);
    // Kept only to compare addresses; it is not read through once first has been given up.
    void* memory = first->baseAddress();
    EXPECT_NE(memory, second->baseAddress());
    // first is the only owner, so its block goes back to the pool. second still holds its own,
    // which leaves a known block for third to receive.
    first.reset();
    std::shared_ptr<Buffer> third;
    ASSERT_EQ(pool->createBuffer(third), 0);
    third->lock(0);
    EXPECT_EQ(third->baseAddress(), memory);
    // A buffer may outlive its pool; its memory is then freed with it.
    pool.reset();
    EXPECT_EQ(second->unlock(0), 0);
}

TEST(Buffer, ShowsItsMemoryOnlyWhileLockedWithMatchingFlags) {
    auto pool = poolOf(halfRgba);
    std::shared_ptr<Buffer> buffer;
    ASSERT_EQ(pool->createBuffer(buffer), 0);
    EXPECT_EQ(buffer->baseAddress(), nullptr);
    EXPECT_EQ(buffer->unlock(0), notLocked);
    ASSERT_EQ(buffer->lock(lockReadOnly), 0);
    EXPECT_NE(buffer->baseAddress(), nullptr);
    EXPECT_EQ(buffer->unlock(0), notLocked);  // a read-only lock is not released by a writer's unlock
    // Two locks are now held, one read-only and one for writing, and each needs an unlock with its
    // own flag. The address stays visible until the second is released as well.
    ASSERT_EQ(buffer->lock(0), 0);
    EXPECT_EQ(buffer->unlock(lockReadOnly), 0);
    EXPECT_NE(buffer->baseAddress(), nullptr);
    EXPECT_EQ(buffer->unlock(0), 0);
    EXPECT_EQ(buffer->baseAddress(), nullptr);
}

// Buffers are given up on the scaler's threads while the main thread draws new ones.
TEST(Pool, NeverHandsOutOneBlockTwiceAcrossThreads) {
    auto pool = poolOf(halfRgba);
    std::vector<std::thread> threads;
    std::atomic<int> shared{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::shared_ptr<Buffer> a, b;
                if (pool->createBuffer(a) || pool->createBuffer(b)) return;
                a->lock(0);
                b->lock(0);
                auto* pa = static_cast<std::uint64_t*>(a->baseAddress());
                auto* pb = static_cast<std::uint64_t*>(b->baseAddress());
                *pa = 1;
                *pb = 2;
                // Another thread holding the same block as its b would write 2 over the 1, so a
                // changed value reveals sharing between threads; pa == pb catches it within one
                // thread.
                if (pa == pb || *pa != 1) ++shared;
                a->unlock(0);
                // a and b go out of scope here, so both blocks return to the pool while the other
                // threads are drawing from it.
                b->unlock(0);
            }
        });
    // The lambdas use pool and shared by reference, so the threads must finish before those locals
    // go away and before the count is read. Destroying a thread that was not joined would also end
    // the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared, 0);
}
