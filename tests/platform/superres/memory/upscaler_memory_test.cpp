// What the upscaler holds, measured in a test program of its own: the address space that making one
// maps, which nothing else in the process may change meanwhile (no other test's threads still freeing
// what they held).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "platform/cpu/cores.h"
#include "platform/cpu/pool.h"
#include "platform/superres/engine_fixtures.h"
#include "platform/superres/processor.h"
#include "platform/superres/upscaler.h"

using namespace engine_test;

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();  // sanitizer/allocator_interface.h, which Debian's GCC lacks
#endif

namespace {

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
