// A frame through the network: the reduction and the shuffle against the scalar network, tiles
// against whole frames, and tiles chosen from the memory budget, which counts what they hold.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine_fixtures.h"
#include "platform/cpu/cores.h"
#include "platform/cpu/pool.h"
#include "platform/superres/processor.h"
#include "platform/superres/upscaler.h"

using namespace engine_test;

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();  // sanitizer/allocator_interface.h, which Debian's GCC lacks
#endif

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

// The process's address space: /proc/self/statm's first field, in pages. AddressSanitizer's allocator
// keeps what was freed a while: that is given back first.
std::size_t mappedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * std::size_t(sysconf(_SC_PAGESIZE));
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

// What an upscaler holds is what it counts, and the count keeps to the budget: measured as the address
// space that making it maps, every buffer of 128 KB or more a mapping of its own, after the pool's threads
// have started. Both networks at every factor, in bands, squares and whole frames, on the engine's
// Winograd and on oneDNN; where many bands share the frame, they take nearly all of the budget.
TEST(Upscaler, HoldsWhatItCountsWithinTheBudget) {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);  // fixed: no freed mapping raises it, no buffer comes from the heap
    mallopt(M_ARENA_MAX, 1);               // no thread reserves an arena of its own
    platform::cpu::runOnThreads(platform::cpu::allowedCores(), [](int) {});
    const Network anime2 = realNetwork(2), anime3 = realNetwork(3), anime4 = realNetwork(4);
    Network general2 = generalNetwork(), general3 = generalNetwork();
    const Network general4 = generalNetwork();
    general2.reduction = 0.5;
    general3.reduction = 0.75;
    enum Shape { whole, bands, squares };
    struct Case {
        const char* name;
        const Network& network;
        int width, height, factor;
        bool winograd;
        std::size_t mebibytes;  // the budget; 0: the session's (networkBudget)
        Shape shape;
        bool tight;  // within a tenth of the budget
    };
    const Case cases[] = {
        {"animation 1920x1080 x2", anime2, 1920, 1080, 2, true, 0, bands, true},
        {"animation 1920x1080 x3", anime3, 1920, 1080, 3, true, 0, bands, true},
        {"animation 1280x720 x2", anime2, 1280, 720, 2, true, 0, whole, false},
        {"animation 1280x720 x3", anime3, 1280, 720, 3, true, 0, bands, false},
        {"animation 480x270 x4", anime4, 480, 270, 4, true, 0, whole, false},
        {"animation 1920x1080 x4 in 200 MiB", anime4, 1920, 1080, 4, true, 200, bands, true},
        {"animation 1920x1080 x2 in 100 MiB", anime2, 1920, 1080, 2, true, 100, squares, false},
        {"general 1920x1080 x2", general2, 1920, 1080, 2, true, 0, bands, false},
        {"general 1920x1080 x3", general3, 1920, 1080, 3, true, 0, bands, true},
        {"general 960x540 x4 in 80 MiB", general4, 960, 540, 4, true, 80, squares, false},
        {"animation 960x540 x2 on oneDNN in 150 MiB", anime2, 960, 540, 2, false, 150, bands, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpscalerOptions options;
        options.inference.winograd = c.winograd;
        {  // the back-end's own threads, started by a first network
            std::unique_ptr<Upscaler> first;
            ASSERT_FALSE(Upscaler::make(c.network, 64, 64, options, first));
        }
        options.memoryBudget = c.mebibytes ? c.mebibytes << 20 : networkBudget(c.width, c.height, c.factor);
        const std::size_t before = mappedBytes();
        std::unique_ptr<Upscaler> upscaler;
        const auto error = Upscaler::make(c.network, c.width, c.height, options, upscaler);
        ASSERT_FALSE(error) << error->description;
        const double held = double(mappedBytes() - before);
        const double counted = double(Upscaler::heldBytes(c.network, c.width, c.height, upscaler->tileWidth(),
                                                          upscaler->tileHeight(), options.inference));
        const double budget = double(options.memoryBudget);
        SCOPED_TRACE(testing::Message() << upscaler->tiles() << " tiles of " << upscaler->tileWidth() << "x"
                                        << upscaler->tileHeight() << ": " << held / (1 << 20) << " MiB held, "
                                        << counted / (1 << 20) << " counted, " << budget / (1 << 20) << " budget");
        EXPECT_EQ(upscaler->tiles() == 1, c.shape == whole);
        EXPECT_EQ(upscaler->tileWidth() == c.width, c.shape != squares);
        // The engine's scratch is counted for every CPU of the machine, held for those the process may use.
        InferenceOptions allowed = options.inference;
        allowed.threads = platform::cpu::allowedCores();
        const double absent =
            double(Inference::fixedBytes(c.network, options.inference) - Inference::fixedBytes(c.network, allowed));
        // Over by a little at most: the allocator's rounding, what planning leaves behind.
        EXPECT_LE(held, 1.015 * counted);
        EXPECT_GE(held, 0.95 * (counted - absent));
        EXPECT_LE(counted, budget);
        EXPECT_LE(held, 1.015 * budget);
        if (c.tight) {
            EXPECT_GE(held, 0.9 * budget);
        }
    }
}
