// A frame through the network: the reduction and the shuffle against the scalar network, tiles
// against whole frames, and tiles chosen from the memory budget (memory/ measures what they hold).
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixtures.h"
#include "platform/superres/upscaler.h"

using namespace engine_test;

namespace {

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

// The shuffle with the enlarged input, and the reduction after it, give the scalar network's
// result, limited to 0..1, with alpha 1.
TEST(Upscaler, ReductionAndShuffleMatchTheScalarNetwork) {
    for (double reduction : {1.0, 0.5, 0.75}) {
        SCOPED_TRACE(reduction);
        const Network network = randomNetwork(3, 16, 4, reduction, 11);
        const Planes image = randomImage(21, 10, 12);
        const auto out = upscale(network, image, {});
        Planes expected = scalarNetwork(network, image);
        ASSERT_EQ(out.size() / 4, std::size_t(expected.width) * expected.height);
        const std::vector<float> values = toFloats(out);
        std::vector<float> got(expected.data.size());
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < expected.width * expected.height; ++i)
                got[std::size_t(c) * expected.width * expected.height + i] = values[std::size_t(i) * 4 + c];
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, double(std::abs(got[i] - std::clamp(expected.data[i], 0.0f, 1.0f))));
        EXPECT_LT(worst, 1e-3);  // a half's step near 1 is 1/2048
        for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 0x3c00) << "alpha 1";
    }
}

// 18 narrow layers have the real network's reach at a fraction of its cost, so many tilings can
// be tried; tiles one pixel past the halo and tiles of the whole frame in one direction included.
TEST(Upscaler, TilesGiveTheWholeFrameResult) {
    struct Case {
        double reduction;
        int width, height, tileWidth, tileHeight;
    };
    const Case cases[] = {
        {1, 83, 47, 47, 46},   {1, 83, 47, 83, 37},   {1, 83, 47, 50, 47},    {1, 83, 47, 70, 47},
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
        // Each tile's Winograd grid starts at its own corner, so sums round differently, and the
        // activations kept as half floats round a few of them a step apart: a level off in a few
        // percent of the samples, and none further (a wrong halo is many levels off at the seams).
        EXPECT_LE(double(off) / double(whole.size()), 0.05);
    }
}

// The halo follows the network's depth: 18 pixels for the animation network, 34 for the general one.
TEST(Upscaler, TilesOfTheRealNetworksGiveTheWholeFrameResult) {
    Network general = generalNetwork();
    general.reduction = 0.75;
    struct Case {
        const char* name;
        const Network& network;
        int width, height, tileWidth;
    };
    const Network animation = realNetwork(2);
    const Case cases[] = {{"animation x2", animation, 64, 44, 48}, {"general x3", general, 150, 40, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Planes image = randomImage(c.width, c.height, 9);
        const auto whole = toBytes(upscale(c.network, image, {}));
        UpscalerOptions options;
        options.tileWidth = c.tileWidth;
        options.tileHeight = c.height;
        int tiles = 0;
        const auto tiled = toBytes(upscale(c.network, image, options, &tiles));
        EXPECT_GT(tiles, 1);
        ASSERT_EQ(whole.size(), tiled.size());
        std::size_t off = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            ASSERT_LE(std::abs(int(whole[i]) - int(tiled[i])), 1) << i;
            off += whole[i] != tiled[i];
        }
        // Each tile's Winograd grid starts at its own corner, so sums round differently, and the
        // activations kept as half floats round a few of them a step apart: a level off in a few
        // percent of the samples, and none further (a wrong halo is many levels off at the seams).
        EXPECT_LE(double(off) / double(whole.size()), 0.05);
    }
}

// The budget is the caller's, and what the back-end keeps whatever the tile (the engine's
// Winograd's scratch) comes off it: a whole frame when it fits, full-width bands when they do,
// squares otherwise.
TEST(Upscaler, TilesFromTheCallersBudget) {
    const Network network = randomNetwork(18, 8, 4, 1, 5);
    const std::size_t fixed = Inference::fixedBytes(network, {});
    struct Case {
        std::size_t beyondFixed;
        int tiles;  // 1: whole; 0: several
        bool fullWidth;
    };
    const Case cases[] = {
        {SIZE_MAX - fixed, 1, true}, {std::size_t(64) << 20, 0, true}, {std::size_t(2) << 20, 0, false}};
    int previous = 1200 * 300 + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.beyondFixed);
        UpscalerOptions options;
        options.memoryBudget = fixed + c.beyondFixed;
        std::unique_ptr<Upscaler> upscaler;
        auto error = Upscaler::make(network, 1200, 300, options, upscaler);
        ASSERT_FALSE(error) << error->description;
        EXPECT_EQ(upscaler->tiles() == 1, c.tiles == 1);
        EXPECT_EQ(upscaler->tileWidth() == 1200, c.fullWidth);
        EXPECT_LT(upscaler->tileWidth() * upscaler->tileHeight(), previous);
        previous = upscaler->tileWidth() * upscaler->tileHeight();
    }
}

// Tiles as wide as the count of them needs, no wider: two tiles of at most 70 of 83 pixels, with a
// halo of 18 on their inner sides, need only 60 each; tiles of at most 47 take five of 46.
TEST(Upscaler, TilesTakeNoMoreThanTheirCountNeeds) {
    const Network network = randomNetwork(18, 8, 4, 1, 5);
    struct Case {
        int most, tiles, width;
    };
    for (const Case& c : {Case{70, 2, 60}, Case{47, 5, 46}, Case{83, 1, 83}}) {
        UpscalerOptions options;
        options.tileWidth = c.most;
        std::unique_ptr<Upscaler> upscaler;
        ASSERT_FALSE(Upscaler::make(network, 83, 20, options, upscaler));
        EXPECT_EQ(upscaler->tiles(), c.tiles) << c.most;
        EXPECT_EQ(upscaler->tileWidth(), c.width) << c.most;
    }
}

TEST(Upscaler, RefusesTilesNoWiderThanTheHalo) {
    const Network network = randomNetwork(18, 8, 4, 1, 5);
    UpscalerOptions options;
    options.tileWidth = 36;  // twice the halo of 18: no pixel of its own
    std::unique_ptr<Upscaler> upscaler;
    auto error = Upscaler::make(network, 80, 20, options, upscaler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, errorDomain);
    EXPECT_NE(error->description.find("halo of 18"), std::string::npos) << error->description;
}
