/*
 * Checks the conversions between bytes, 16-bit halves and 32-bit floats. Expected values come from
 * slow, plain arithmetic in double: halfValue decodes a half, nearestHalf searches with it and
 * expectedByte rounds from it; the pixel test takes the sample conversions as its reference
 * instead. Inputs are built once and converted inside onEveryTarget, so the targets all see the
 * same data. A failed ASSERT in such a lambda leaves only the lambda, and the remaining targets
 * still run.
 */
#include "platform/imaging/half.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/imaging/targets.h"

namespace {
using platform::imaging::View;

// The exponent field picks the case: all ones is infinity or NaN, zero is a subnormal in steps of
// 2^-24, and otherwise the hidden bit adds 1024 to the mantissa. 0x3800 has exponent 14 and
// mantissa 0, so it gives 1024 * 2^-11 = 0.5. A double holds each finite half exactly, and
// multiplying by the sign keeps -0.
double halfValue(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    const double sign = (bits & 0x8000) ? -1 : 1;
    if (exponent == 0x1F) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

// The half nearest to v / 255, found by trying every half from 0 to 1.
std::uint16_t nearestHalf(int v) {
    // Built on the first call and kept, as the search tries 15361 halves for each of 256 bytes.
    // Entries start at 0, itself a candidate, and the strict comparison keeps the lower half on a
    // tie. v is not checked and must lie in 0..255.
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> nearest(256);
        for (int byte = 0; byte < 256; ++byte) {
            const double target = byte / 255.0;
            for (std::uint16_t bits = 0; bits <= 0x3C00; ++bits)
                if (std::abs(halfValue(bits) - target) < std::abs(halfValue(nearest[byte]) - target))
                    nearest[byte] = bits;
        }
        return nearest;
    }();
    return table[v];
}

// NaN is taken out first because clamp would pass it through and casting it to an integer is
// undefined. Clamping comes before the cast for the same reason: infinity does not fit a byte.
// 0x3800 gives 255 * 0.5 + 0.5 = 128.
std::uint8_t expectedByte(std::uint16_t bits) {
    const double h = halfValue(bits);
    if (std::isnan(h)) return 0;
    return static_cast<std::uint8_t>(std::clamp(255 * h + 0.5, 0.0, 255.0));
}

View viewOf(void* data, std::size_t height, std::size_t width, std::size_t rowBytes) {
    return View{data, height, width, rowBytes};
}
}  // namespace

TEST(ToHalf, GivesTheNearestHalfOfEveryByteOver255) {
    std::vector<std::uint16_t> expected(256);
    for (int v = 0; v < 256; ++v) expected[v] = nearestHalf(v);
    EXPECT_EQ(expected[0], 0x0000);
    EXPECT_EQ(expected[255], 0x3C00);                       // 1.0
    EXPECT_NEAR(halfValue(expected[51]), 0.2, 1.0 / 4096);  // 0.199951171875
    std::vector<std::uint8_t> bytes(256);
    for (int v = 0; v < 256; ++v) bytes[v] = static_cast<std::uint8_t>(v);
    onEveryTarget([&] {
        std::vector<std::uint16_t> halves(256, 0xFFFF);
        ASSERT_EQ(platform::imaging::toHalf(viewOf(bytes.data(), 1, 256, 256), viewOf(halves.data(), 1, 256, 512)), 0);
        EXPECT_EQ(halves, expected);
    });
}

TEST(FromHalf, RoundsEveryHalfTo255hPlusAHalfClampedAndTruncated) {
    struct Case {
        std::uint16_t bits;
        std::uint8_t byte;
    };
    // Tests expectedByte itself before it judges all 65536 patterns below. For 0xB400, 255 * -0.25
    // + 0.5 = -63.25 clamps to 0; for 0x3E00, 383 clamps to 255.
    const Case cases[] = {
        {0x0000, 0}, {0x3800, 128}, {0x3C00, 255}, {0x3E00, 255}, {0xB400, 0},    // 0, 0.5, 1, 1.5, -0.25
        {0x8000, 0}, {0x7C00, 255}, {0xFC00, 0},   {0x7E00, 0},   {0x7BFF, 255},  // -0, inf, -inf, NaN, 65504
    };
    for (const auto& [bits, byte] : cases) EXPECT_EQ(expectedByte(bits), byte) << std::hex << bits;
    std::vector<std::uint16_t> halves(65536);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
    onEveryTarget([&] {
        std::vector<std::uint8_t> bytes(65536);
        ASSERT_EQ(
            platform::imaging::fromHalf(viewOf(halves.data(), 256, 256, 512), viewOf(bytes.data(), 256, 256, 256)), 0);
        for (std::size_t i = 0; i < halves.size(); ++i)
            if (bytes[i] != expectedByte(halves[i])) {
                ADD_FAILURE() << "half 0x" << std::hex << i << " gave " << std::dec << int{bytes[i]};
                return;
            }
    });
}

// Vector bodies and one-lane tails meet at every width; rows have padding that must stay as it was.
TEST(HalfConversions, OddWidthsAndPaddedRowsMatchTheTable) {
    std::mt19937 random(7);
    for (std::size_t width : {1u, 7u, 13u, 1921u}) {
        SCOPED_TRACE(width);
        const std::size_t height = 3, padding = 5;
        // Both rows count samples, not bytes; halfRow is doubled where a view needs bytes. At
        // width 13 a row has 18 samples, 18 bytes on one side and 36 on the other.
        const std::size_t byteRow = width + padding, halfRow = width + padding;
        std::vector<std::uint8_t> bytes(height * byteRow);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        onEveryTarget([&] {
            // 0xABCD has the sign bit set, which no half made from a byte has, so it marks
            // elements that were not written.
            std::vector<std::uint16_t> halves(height * halfRow, 0xABCD);
            ASSERT_EQ(platform::imaging::toHalf(viewOf(bytes.data(), height, width, byteRow),
                                                viewOf(halves.data(), height, width, 2 * halfRow)),
                      0);
            std::vector<std::uint8_t> back(height * byteRow, 0x5A);
            ASSERT_EQ(platform::imaging::fromHalf(viewOf(halves.data(), height, width, 2 * halfRow),
                                                  viewOf(back.data(), height, width, byteRow)),
                      0);
            for (std::size_t y = 0; y < height; ++y)
                for (std::size_t x = 0; x < byteRow; ++x) {
                    const bool inside = x < width;
                    ASSERT_EQ(halves[y * halfRow + x], inside ? nearestHalf(bytes[y * byteRow + x]) : 0xABCD)
                        << x << "," << y;
                    // Bytes survive the round trip because halves up to 1 lie at most 2^-11 apart.
                    // The error is at most 2^-12, which is 255 / 4096 = 0.06 of a byte step, far
                    // below the 0.5 that would change the rounding.
                    ASSERT_EQ(back[y * byteRow + x], inside ? bytes[y * byteRow + x] : 0x5A) << x << "," << y;
                }
        });
    }
}

// Each pair is tried in both directions, so source means the byte view and destination the half
// view, even where fromHalf reads from the second.
TEST(HalfConversions, RefuseViewsThatDoNotFit) {
    alignas(8) std::uint8_t bytes[64] = {};
    alignas(8) std::uint16_t halves[64] = {};
    struct Case {
        const char* what;
        View source, destination;
    };
    // Views list memory, height, width, row bytes. Eight halves need 16 bytes, so 15 is too short,
    // and one byte past the start of the aligned array is an odd address.
    const Case cases[] = {
        {"no source memory", {nullptr, 2, 8, 8}, {halves, 2, 8, 16}},
        {"no destination memory", {bytes, 2, 8, 8}, {nullptr, 2, 8, 16}},
        {"widths differ", {bytes, 2, 8, 8}, {halves, 2, 7, 16}},
        {"heights differ", {bytes, 2, 8, 8}, {halves, 1, 8, 16}},
        {"no samples", {bytes, 0, 8, 8}, {halves, 0, 8, 16}},
        {"half rows shorter than their samples", {bytes, 2, 8, 8}, {halves, 2, 8, 15}},
        {"half rows not 2-byte aligned", {bytes, 2, 8, 8}, {reinterpret_cast<std::uint8_t*>(halves) + 1, 2, 8, 16}},
        {"byte count beyond memory", {bytes, 2, std::size_t{1} << 62, std::size_t{1} << 62}, {halves, 2, 8, 16}},
    };
    for (const auto& [what, source, destination] : cases) {
        SCOPED_TRACE(what);
        EXPECT_NE(platform::imaging::toHalf(source, destination), 0);
        EXPECT_NE(platform::imaging::fromHalf(destination, source), 0);
    }
}

// Every half, as the engine reads its frames and weights.
TEST(HalfToFloat, IsExactForEveryHalf) {
    // The three extra entries wrap to 0, 1 and 2 in the cast, and the length leaves a tail after
    // vectors of 4, 8 or 16 lanes.
    std::vector<std::uint16_t> halves(65536 + 3);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
    onEveryTarget([&] {
        std::vector<float> out(halves.size(), 7.0f);
        platform::imaging::halfToFloat(halves.data(), out.data(), halves.size());
        for (std::size_t i = 0; i < halves.size(); ++i) {
            const double expected = halfValue(halves[i]);
            // NaN is unequal even to itself, so bits are compared. The sign moves up by 16, the
            // mantissa by 13, and the quiet bit is set whether or not the half had it: 0xFC01 must
            // give 0xFFC02000.
            if (std::isnan(expected)) {
                std::uint32_t bits;
                std::memcpy(&bits, &out[i], 4);
                ASSERT_EQ(bits, 0x7FC00000u | (std::uint32_t(halves[i] & 0x8000) << 16) |
                                    (std::uint32_t(halves[i] & 0x3FF) << 13))
                    << "quiet, payload kept: " << halves[i];
                continue;
            }
            ASSERT_EQ(out[i], expected) << halves[i];
            // -0.0 equals 0.0, so the comparison above would miss a lost sign.
            ASSERT_EQ(std::signbit(out[i]), bool(halves[i] & 0x8000)) << halves[i];
        }
    });
}

// Every half of 0..1 comes back, midpoints round to the even neighbour, anything past the range
// is limited to it.
TEST(UnitToHalf, RoundsToTheNearestHalfAndLimitsToZeroToOne) {
    std::vector<float> in;
    std::vector<std::uint16_t> expected;
    for (std::uint16_t h = 0; h <= 0x3C00; ++h) {
        in.push_back(float(halfValue(h)));
        expected.push_back(h);
        // 1.0 has no neighbour above it inside the range: a midpoint beyond it would be limited to
        // 0x3C00, not rounded up to h + 1.
        if (h == 0x3C00) break;
        const float middle = float((halfValue(h) + halfValue(h + 1)) / 2);  // 12 bits: exact in float
        in.push_back(middle);
        // On a tie the even bit pattern wins: halfway between 1 and 2 goes to 2, and halfway
        // between 2 and 3 goes to 2 as well.
        expected.push_back(h % 2 ? h + 1 : h);
        in.push_back(std::nextafter(middle, 2.0f));
        expected.push_back(h + 1);
    }
    const float past[] = {-0.0f, -1e-30f,  -1,        1.0000001f,
                          2,     INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN()};
    // Pairs with past by position. -0.0 must come out as 0x0000, not 0x8000, and NaN as 0.
    const std::uint16_t limited[] = {0, 0, 0, 0x3C00, 0x3C00, 0x3C00, 0, 0};
    in.insert(in.end(), std::begin(past), std::end(past));
    expected.insert(expected.end(), std::begin(limited), std::end(limited));
    onEveryTarget([&] {
        std::vector<std::uint16_t> out(in.size(), 0xFFFF);
        platform::imaging::unitToHalf(in.data(), out.data(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], expected[i]) << in[i];
    });
}

// The pixel forms agree with the sample conversions, value for value, at widths that leave tails on every target;
// alpha becomes 1.0 one way and is dropped the other.
TEST(PixelHalves, PlanesAndRgbaAgreeWithTheSampleConversions) {
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> any;
    for (std::size_t n : {1, 7, 13, 1921}) {
        SCOPED_TRACE(n);
        std::vector<float> planes(3 * n);
        for (float& value : planes) {
            const std::uint32_t bits = any(random);
            // Mostly 0..1 and a little past it, and now and then any float at all (NaN, infinities, subnormals).
            value = bits % 8 ? float(bits % 1200) / 1000 - 0.1f : std::bit_cast<float>(bits);
        }
        std::vector<std::uint16_t> halves(4 * n);
        for (std::uint16_t& half : halves) half = static_cast<std::uint16_t>(any(random));
        onEveryTarget([&] {
            // The loop below writes only the first three places of each pixel, so the alpha places
            // keep the 0x3C00 fill, the expected 1.0.
            std::vector<std::uint16_t> expected(4 * n, 0x3C00), rgba(4 * n, 0xFFFF);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < 3; ++c)
                    platform::imaging::unitToHalf(&planes[c * n + i], &expected[4 * i + c], 1);
            platform::imaging::planesToRgbaHalf(&planes[0], &planes[n], &planes[2 * n], rgba.data(), n);
            ASSERT_EQ(rgba, expected);

            std::vector<float> back(3 * n, -7);
            platform::imaging::rgbaHalfToPlanes(halves.data(), &back[0], &back[n], &back[2 * n], n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < 3; ++c) {
                    float one;
                    platform::imaging::halfToFloat(&halves[4 * i + c], &one, 1);
                    // The random halves can be NaN, which would fail an ordinary equality check
                    // even when both sides agree.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(back[c * n + i]), std::bit_cast<std::uint32_t>(one)) << i;
                }
        });
    }
}
