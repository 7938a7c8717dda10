// The oneDNN path against the plain reference; tiles against whole frames; the half-float
// conversions against their plain form.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include "engine_fixtures.h"
#include "platform/cpu/isa.h"
#include "platform/superres/convert.h"
#include "platform/superres/inference.h"
#include "platform/superres/upscaler.h"
#include "platform/superres/winograd.h"

using namespace engine_test;

namespace {

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

std::vector<std::uint16_t> upscale(const Network& network, const Planes& image, UpscalerOptions options,
                                   int* tiles = nullptr) {
    std::unique_ptr<Upscaler> upscaler;
    auto error = Upscaler::make(network, image.width, image.height, options, upscaler);
    EXPECT_FALSE(error) << error->description;
    if (error) return {};
    if (tiles) *tiles = upscaler->tiles();
    const auto source = toHalfRgba(image);
    std::vector<std::uint16_t> out(std::size_t(4) * upscaler->outputWidth() * upscaler->outputHeight(), 0xffff);
    error = upscaler->process(reinterpret_cast<const std::uint8_t*>(source.data()), std::size_t(8) * image.width,
                              reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(8) * upscaler->outputWidth());
    EXPECT_FALSE(error) << error->description;
    return out;
}

}  // namespace

// Odd sizes reach the tails of oneDNN's blocked loops; 1x1 is all border.
TEST(Inference, MatchesTheScalarConvolutionOnOddSizes) {
    struct Case {
        const char* name;
        Network network;
        int width, height;
    };
    const Case cases[] = {
        {"real x4 network", realNetwork(4), 13, 7},
        {"narrow, r 2", randomNetwork(3, 8, 2, 1, 1), 1, 1},
        {"narrow, r 2", randomNetwork(3, 8, 2, 1, 2), 17, 2},
        {"wide, r 3", randomNetwork(2, 32, 3, 1, 3), 11, 9},
        {"width 64, r 4", randomNetwork(4, 64, 4, 1, 4), 23, 5},
        {"width 13, r 1", randomNetwork(3, 13, 1, 1, 5), 6, 9},  // channels that fill no vector
        // Rows of 14 tiles: a full chunk of 12 and a short one; 24 channels: a 512-bit register and a half.
        {"width 24, r 2", randomNetwork(2, 24, 2, 1, 6), 53, 6},
    };
    for (const auto& c : cases) {
        for (bool winograd : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (winograd ? " winograd allowed" : " direct"));
            const Planes image = randomImage(c.width, c.height, 7);
            std::unique_ptr<Inference> inference;
            auto error = Inference::make(c.network, c.width, c.height, {winograd, 0}, inference);
            ASSERT_FALSE(error) << error->description;
            // The engine's own Winograd, for every layer, wherever it may use AVX2; elsewhere oneDNN's
            // where this CPU has it, for the square layers of 16 channels or more.
            const bool wideSquare = std::any_of(c.network.convolutions.begin(), c.network.convolutions.end(),
                                                [](const Convolution& l) { return l.inputs == l.outputs && l.inputs >= 16; });
            const bool winogradHere = WinogradNetwork::available() || (oneDnnWinograd() && wideSquare);
            EXPECT_EQ(inference->winograd(), winograd && winogradHere);
            for (const auto& name : inference->implementations()) {
                if (name.rfind("convolution", 0) == 0) {
                    EXPECT_EQ(name.find("ref"), std::string::npos) << name << " is oneDNN's slow reference kernel";
                }
            }
            const int r = c.network.shuffle;
            std::vector<float> result(std::size_t(3) * r * r * c.width * c.height);
            error = inference->run(image.data.data(), result.data());
            ASSERT_FALSE(error) << error->description;
            const Planes expected = referenceForward(c.network, image);
            // Winograd's transforms round differently from a direct sum.
            EXPECT_LT(maxDifference(result, expected.data), inference->winograd() ? 2e-3 : 2e-4);
        }
    }
}

// The reduction runs in the frame upscaler; compare its 8-bit output with the reference's.
TEST(Inference, ReductionMatchesTheScalarBicubic) {
    for (double reduction : {0.5, 0.75}) {
        SCOPED_TRACE(reduction);
        const Network network = randomNetwork(3, 16, 4, reduction, 11);
        const Planes image = randomImage(21, 10, 12);
        const auto out = upscale(network, image, {});
        const Planes expected = referenceForward(network, image);
        ASSERT_EQ(out.size() / 4, std::size_t(expected.width) * expected.height);
        std::vector<float> got(expected.data.size());
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < expected.width * expected.height; ++i)
                got[std::size_t(c) * expected.width * expected.height + i] = halfToFloat(out[std::size_t(i) * 4 + c]);
        for (auto& v : const_cast<std::vector<float>&>(expected.data)) v = std::clamp(v, 0.0f, 1.0f);
        EXPECT_LT(maxDifference(got, expected.data), 1e-3);  // a half's step near 1 is 1/2048
        for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 0x3c00) << "alpha 1";
    }
}

// 18 narrow layers have the real network's reach at a fraction of its cost, so many tilings can
// be tried; tiles one pixel past the halo and tiles of the whole frame in one direction included.
TEST(Inference, TilesGiveTheWholeFrameResult) {
    struct Case {
        double reduction;
        int width, height, tileWidth, tileHeight;
    };
    const Case cases[] = {
        {1, 83, 47, 47, 46}, {1, 83, 47, 83, 37}, {1, 83, 47, 50, 47},
        {0.5, 83, 47, 49, 48}, {0.5, 61, 53, 45, 61}, {0.75, 61, 53, 50, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reduction " << c.reduction << ", " << c.width << "x" << c.height
                                        << " in tiles of " << c.tileWidth << "x" << c.tileHeight);
        const Network network = randomNetwork(18, 8, 4, c.reduction, 5);
        const Planes image = randomImage(c.width, c.height, 6);
        int tiles = 0;
        const auto whole = toBytes(upscale(network, image, {}, &tiles));
        EXPECT_EQ(tiles, 1);
        UpscalerOptions options;
        options.tileWidth = c.tileWidth;
        options.tileHeight = c.tileHeight;
        const auto tiled = toBytes(upscale(network, image, options, &tiles));
        EXPECT_GT(tiles, 1);
        ASSERT_EQ(whole.size(), tiled.size());
        const Difference d = compare(whole, tiled, 1);
        EXPECT_EQ(d.beyond, 0);
        std::size_t off = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) off += whole[i] != tiled[i];
        EXPECT_LE(double(off) / double(whole.size()), 0.001);
    }
}

TEST(Inference, TilesOfTheRealNetworkGiveTheWholeFrameResult) {
    const Network network = realNetwork(2);
    const Planes image = randomImage(64, 44, 9);
    const auto whole = toBytes(upscale(network, image, {}));
    UpscalerOptions options;
    options.tileWidth = 48;
    options.tileHeight = 44;
    int tiles = 0;
    const auto tiled = toBytes(upscale(network, image, options, &tiles));
    EXPECT_GT(tiles, 1);
    std::size_t off = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_LE(std::abs(int(whole[i]) - int(tiled[i])), 1);
        off += whole[i] != tiled[i];
    }
    EXPECT_LE(double(off) / double(whole.size()), 0.001);
}

TEST(Inference, RefusesTilesNoWiderThanTheHalo) {
    const Network network = randomNetwork(18, 8, 4, 1, 5);
    UpscalerOptions options;
    options.tileWidth = 36;  // twice the halo of 18: no pixel of its own
    std::unique_ptr<Upscaler> upscaler;
    auto error = Upscaler::make(network, 80, 20, options, upscaler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, errorDomain);
    EXPECT_NE(error->description.find("halo of 18"), std::string::npos) << error->description;
}

TEST(Conversions, VectorAndPlainFormsAgree) {
    // Every half value, in each of the three colour positions, with lengths that leave tails.
    std::vector<std::uint16_t> rgba(std::size_t(65536 + 5) * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint16_t(i * 40503u >> 2);
    const std::size_t n = rgba.size() / 4;
    std::vector<float> planes[2];
    for (int scalar = 0; scalar < 2; ++scalar) {
        useScalarConversions(scalar);
        planes[scalar].assign(3 * n, 0);
        halfRgbaToPlanes(rgba.data(), &planes[scalar][0], &planes[scalar][n], &planes[scalar][2 * n], n);
    }
    for (std::size_t i = 0; i < 3 * n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(planes[0][i]), std::bit_cast<std::uint32_t>(planes[1][i])) << i;
    EXPECT_EQ(planes[1][0], halfToFloat(rgba[0]));
    EXPECT_EQ(planes[1][n + 1], halfToFloat(rgba[5]));

    std::vector<float> values = {0, -0.0f, 1, 1.5f, -1, 0.5f, 1e-8f, 3e-5f, 6.1e-5f, 0.99997f, 0.999f,
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> spread(-0.2f, 1.2f);
    while (values.size() < 3 * 1003) values.push_back(spread(random));
    const std::size_t m = values.size() / 3;
    std::vector<std::uint16_t> out[2];
    for (int scalar = 0; scalar < 2; ++scalar) {
        useScalarConversions(scalar);
        out[scalar].assign(4 * m, 0);
        planesToHalfRgba(&values[0], &values[m], &values[2 * m], out[scalar].data(), m);
    }
    useScalarConversions(false);
    EXPECT_EQ(out[0], out[1]);
    for (std::size_t i = 0; i < m; ++i) {
        EXPECT_EQ(out[1][4 * i + 3], 0x3c00);
        for (int c = 0; c < 3; ++c) {
            const float v = halfToFloat(out[1][4 * i + c]);
            ASSERT_TRUE(v >= 0 && v <= 1) << values[c * m + i];
            const float expected = std::isnan(values[c * m + i]) ? 0 : std::clamp(values[c * m + i], 0.0f, 1.0f);
            ASSERT_LE(std::abs(v - expected), 1.0f / 2048) << values[c * m + i];
        }
    }
}

TEST(Conversions, HalvesRoundTripAndRoundToNearestEven) {
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float f = halfToFloat(std::uint16_t(h));
        if (std::isnan(f)) continue;
        ASSERT_EQ(floatToHalf(f), h) << h;
    }
    EXPECT_EQ(floatToHalf(1.0f + 1.0f / 2048), 0x3c00);  // tie, to even
    EXPECT_EQ(floatToHalf(1.0f + 3.0f / 2048), 0x3c02);  // tie, to even
    EXPECT_EQ(floatToHalf(65520.0f), 0x7c00);            // rounds past the largest half
    EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -25)), 0x0000);  // half the smallest subnormal: tie to 0
    EXPECT_EQ(floatToHalf(std::ldexp(3.0f, -25)), 0x0002);
}

// Below AVX-512 (or with TARNVEL_MAX_ISA=AVX2) oneDNN has no Winograd and the engine's own runs on
// 256-bit registers; on an AVX-512 machine the comparisons with the scalar network run again in a
// child process limited so, since the limit is read once per process.
TEST(Inference, FollowsTheInstructionSetLimit) {
    if (platform::cpu::isa() != platform::cpu::Isa::avx512) {
        EXPECT_FALSE(oneDnnWinograd());
        return;
    }
    const std::string command = "TARNVEL_MAX_ISA=AVX2 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter='Inference.*-Inference.FollowsTheInstructionSetLimit:"
                                "Inference.Tiles*' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
