// The packing of 4-byte pixels into the 3-byte RGB rows that a PNG stores, and back, in vector
// instructions where the CPU has them.
#include "platform/png/rgb_rows.h"

#include "platform/cpu/isa.h"

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it compiles, so it must name
// this very file.
#define HWY_TARGET_INCLUDE "platform/png/rgb_rows.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::png::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void packRow(const std::uint8_t* pixels, std::size_t width, std::uint8_t* out) {
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t x = 0;
    // Only whole vectors are taken, so no load or store passes the row's end: with 16 lanes and a
    // width of 35, two steps make 32 pixels and the loop below the last 3.
    for (; x + lanes <= width; x += lanes) {
        hn::Vec<decltype(d)> red, green, blue, fourth;
        // Splitting the samples by channel lets the store leave out the fourth.
        hn::LoadInterleaved4(d, pixels + 4 * x, red, green, blue, fourth);
        hn::StoreInterleaved3(red, green, blue, d, out + 3 * x);
    }
    for (; x < width; ++x)
        for (std::size_t c = 0; c < 3; ++c) out[3 * x + c] = pixels[4 * x + c];
}

// The buffers must not start at the same address: 4 bytes are written for each 3 read, which would
// overwrite samples not yet read.
void unpackRow(const std::uint8_t* row, std::size_t width, std::uint8_t* pixels) {
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto opaque = hn::Set(d, 255);
    std::size_t x = 0;
    for (; x + lanes <= width; x += lanes) {
        hn::Vec<decltype(d)> red, green, blue;
        hn::LoadInterleaved3(d, row + 3 * x, red, green, blue);
        hn::StoreInterleaved4(red, green, blue, opaque, d, pixels + 4 * x);
    }
    // Also does the whole row when width is less than one vector.
    for (; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) pixels[4 * x + c] = row[3 * x + c];
        pixels[4 * x + 3] = 255;
    }
}

}  // namespace platform::png::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::png {
// The table of per-target versions from which HWY_DYNAMIC_DISPATCH picks at run time; HWY_ONCE
// keeps it to a single definition.
HWY_EXPORT(packRow);
HWY_EXPORT(unpackRow);

void unpackRgb(const std::uint8_t* row, std::size_t width, std::uint8_t* pixels) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(unpackRow)(row, width, pixels);
}

void packRgb(const std::uint8_t* pixels, std::size_t width, std::uint8_t* out) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(packRow)(pixels, width, out);
}
}  // namespace platform::png
#endif
