/*
 * Overwrites one byte of each pixel by masking it out and OR-ing the new value in, so the loops
 * need no case per channel. overwriteChannel checks the arguments and builds both masks once, then
 * dispatches to the picture loop, which shares the rows out through parallelFor. Padding after a
 * row's last pixel is left alone.
 */
#include "platform/imaging/channel.h"

#include <cstring>

#include "platform/cpu/isa.h"
#include "platform/imaging/checks.h"
#include "platform/cpu/pool.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/imaging/channel.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::imaging::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// keep and set are pixels written in memory order, so the masks hold whatever the byte order.
void overwriteRow(std::uint8_t* pixels, std::size_t width, std::uint32_t keep, std::uint32_t set) {
    const hn::ScalableTag<std::uint32_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto keepMask = hn::Set(d, keep), setBits = hn::Set(d, set);
    std::size_t x = 0;
    for (; x + lanes <= width; x += lanes) {
        auto* p = reinterpret_cast<std::uint32_t*>(pixels + 4 * x);
        hn::StoreU(hn::Or(hn::And(hn::LoadU(d, p), keepMask), setBits), d, p);
    }
    // The view is checked for an alignment of 1 only, hence memcpy here and unaligned loads and
    // stores above.
    for (; x < width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, pixels + 4 * x, 4);
        pixel = (pixel & keep) | set;
        std::memcpy(pixels + 4 * x, &pixel, 4);
    }
}

void overwritePicture(const View& pixels, std::uint32_t keep, std::uint32_t set) {
    // The division relies on checkView having refused a zero width. A width of 1920 gives 8 + 1 =
    // 9, and one above 16384 gives 1, never 0.
    cpu::parallelFor(pixels.height, 16384 / pixels.width + 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) overwriteRow(row(pixels, y), pixels.width, keep, set);
    });
}

}  // namespace platform::imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::imaging {
HWY_EXPORT(overwritePicture);

int overwriteChannel(const View& pixels, std::size_t channel, std::uint8_t value) {
    if (channel > 3) return invalidChannel;
    if (int status = checkView(pixels, 4, 1)) return status;
    // For channel 3 and value 255 the bytes are FF FF FF 00 and 00 00 00 FF, so a pixel 10 20 30
    // 40 becomes 10 20 30 FF.
    std::uint8_t keepBytes[4] = {0xFF, 0xFF, 0xFF, 0xFF}, setBytes[4] = {0, 0, 0, 0};
    keepBytes[channel] = 0;
    setBytes[channel] = value;
    std::uint32_t keep, set;
    std::memcpy(&keep, keepBytes, 4);
    std::memcpy(&set, setBytes, 4);
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(overwritePicture)(pixels, keep, set);
    return 0;
}
}  // namespace platform::imaging
#endif
