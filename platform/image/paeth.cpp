/*
 * Filters rows of samples and converts pixels between four and three bytes in vector code that
 * Highway compiles once for each CPU target; the public functions at the end dispatch to one of
 * those builds at run time. The row functions take whole vectors while they fit and finish the
 * remainder one sample or pixel at a time, with the same result.
 */
#include "platform/image/paeth.h"

#include <algorithm>
#include <cstdlib>

#include "platform/cpu/isa.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the path named here again for each further target, so it must stay
// this file's own path if the file moves.
#define HWY_TARGET_INCLUDE "platform/image/paeth.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#ifndef TARNVEL_PAETH_SCALAR  // once, though Highway includes this file for each target
#define TARNVEL_PAETH_SCALAR
namespace platform::image {
namespace {

constexpr std::size_t left = 3;  // bytes a pixel

// The distances of a, b and c from a + b - c, simplified. With a = 10, b = 20, c = 12 they are 8,
// 2 and 6, so b is the predictor; x = 5 then gives -15, stored modulo 256 as 241.
inline std::uint8_t paethOf(int x, int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    return static_cast<std::uint8_t>(x - predictor);
}

}  // namespace
}  // namespace platform::image
#endif

HWY_BEFORE_NAMESPACE();
namespace platform::image::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Lanes(d) samples from i, in 16-bit lanes: the predictor's sums need nine bits and a sign.
void paethRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    const hn::ScalableTag<std::int16_t> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    // The first pixel has no left neighbour, and the loads below would start before the row. With
    // a and c 0 the predictor comes out as the sample above.
    for (; i < std::min(left, length); ++i) out[i] = paethOf(row[i], 0, above[i], 0);
    // Neighbours come from the unfiltered row, not from out, so the lanes don't depend on each
    // other; out must therefore not be the same buffer as row.
    for (; i + lanes <= length; i += lanes) {
        const auto a = hn::PromoteTo(d, hn::LoadU(d8, row + i - left));
        const auto b = hn::PromoteTo(d, hn::LoadU(d8, above + i));
        const auto c = hn::PromoteTo(d, hn::LoadU(d8, above + i - left));
        const auto pa = hn::Abs(hn::Sub(b, c)), pb = hn::Abs(hn::Sub(a, c));
        const auto pc = hn::Abs(hn::Sub(hn::Add(a, b), hn::Add(c, c)));
        // a where pa is least (ties to a), else b unless pc is less than pb.
        const auto bOrC = hn::IfThenElse(hn::Lt(pc, pb), c, b);
        const auto predictor = hn::IfThenElse(hn::Or(hn::Lt(pb, pa), hn::Lt(pc, pa)), bOrC, a);
        // The predictor is one of three byte samples, so narrowing loses nothing, and the byte
        // subtraction wraps just as the cast in paethOf does.
        hn::StoreU(hn::Sub(hn::LoadU(d8, row + i), hn::DemoteTo(d8, predictor)), d8, out + i);
    }
    for (; i < length; ++i) out[i] = paethOf(row[i], row[i - left], above[i], above[i - left]);
}

// With 16 lanes, a width of 20 takes one vector step, 64 bytes in and 48 out, and leaves 4 pixels
// to the scalar loop.
void packRow(const std::uint8_t* pixels, std::size_t width, std::uint8_t* out) {
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t x = 0;
    for (; x + lanes <= width; x += lanes) {
        hn::Vec<decltype(d)> red, green, blue, fourth;
        hn::LoadInterleaved4(d, pixels + 4 * x, red, green, blue, fourth);
        hn::StoreInterleaved3(red, green, blue, d, out + 3 * x);
    }
    for (; x < width; ++x)
        for (std::size_t c = 0; c < 3; ++c) out[3 * x + c] = pixels[4 * x + c];
}

// The output grows faster than the input is read, so pixels must not share memory with row.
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
    for (; x < width; ++x) {
        for (std::size_t c = 0; c < 3; ++c) pixels[4 * x + c] = row[3 * x + c];
        pixels[4 * x + 3] = 255;
    }
}

}  // namespace platform::image::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::image {
HWY_EXPORT(paethRow);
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

void paethFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(paethRow)(row, above, length, out);
}

void paethFilterScalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] = i >= left ? paethOf(row[i], row[i - left], above[i], above[i - left]) : paethOf(row[i], 0, above[i], 0);
}
}  // namespace platform::image
#endif
