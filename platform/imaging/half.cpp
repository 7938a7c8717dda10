// 8-bit samples to half floats and back, one row of samples at a time, rows spread over cores;
// half floats to floats and back for the engine, one run of samples at a time.
#include "platform/imaging/half.h"

#include <cstdint>
#include <cstring>

#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"
#include "platform/imaging/checks.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/imaging/half.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::imaging::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Rounds to the nearest half in integer arithmetic rather than with DemoteTo, whose emulation on
// targets without F16C drops the low mantissa bits instead of rounding. Every non-zero v / 255 is
// at least 1/255, far above the smallest normal half (2^-14), so only normal halves and zero occur.
template <class D>
HWY_INLINE void toHalfLanes(D df, const std::uint8_t* in, std::uint16_t* out) {
    const hn::Rebind<std::uint8_t, D> d8;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint32_t, D> du;
    const hn::Rebind<std::uint16_t, D> d16;
    const auto value = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, in)));
    const auto bits = hn::BitCast(du, hn::Div(value, hn::Set(df, 255.0f)));
    // Round half to even at the 13 mantissa bits that a half does not keep.
    const auto odd = hn::And(hn::ShiftRight<13>(bits), hn::Set(du, 1));
    const auto rounded = hn::ShiftRight<13>(hn::Add(bits, hn::Add(hn::Set(du, 0xFFF), odd)));
    const auto half = hn::Sub(rounded, hn::Set(du, (127u - 15u) << 10));
    const auto result = hn::IfThenZeroElse(hn::Eq(bits, hn::Zero(du)), half);
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, result)), d16, out);
}

template <class D>
HWY_INLINE void fromHalfLanes(D df, const std::uint16_t* in, std::uint8_t* out) {
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<hwy::float16_t, D> dh;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> d8;
    auto bits = hn::LoadU(d16, in);
    // NaN would be 0 on some targets and 255 on others (the emulated widening makes it finite).
    bits = hn::IfThenZeroElse(hn::Gt(hn::And(bits, hn::Set(d16, 0x7FFF)), hn::Set(d16, 0x7C00)), bits);
    auto value = hn::MulAdd(hn::PromoteTo(df, hn::BitCast(dh, bits)), hn::Set(df, 255.0f), hn::Set(df, 0.5f));
    value = hn::Min(hn::IfThenElseZero(hn::Gt(value, hn::Zero(df)), value), hn::Set(df, 255.0f));
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, value)), d8, out);
}

// Exactly, in integer arithmetic: widening through a float multiply would lose subnormal halves
// wherever denormals are flushed, and DemoteTo's emulation without F16C does not round.
template <class D, class VU>
HWY_INLINE hn::Vec<D> floatOfHalf(D df, VU h) {
    const hn::Rebind<std::uint32_t, D> du;
    const hn::Rebind<std::int32_t, D> di;
    const auto exponent = hn::And(h, hn::Set(du, 0x7C00));
    const auto mantissa = hn::And(h, hn::Set(du, 0x3FF));
    const auto magnitude = hn::ShiftLeft<13>(hn::And(h, hn::Set(du, 0x7FFF)));
    const auto normal = hn::Add(magnitude, hn::Set(du, (127u - 15u) << 23));
    // Zero and subnormals are mantissa x 2^-24, exact in float.
    const auto small =
        hn::BitCast(du, hn::Mul(hn::ConvertTo(df, hn::BitCast(di, mantissa)), hn::Set(df, 1.0f / 16777216)));
    // Infinity keeps its sign; a NaN keeps its payload and comes back quiet, as F16C returns it.
    const auto quiet = hn::IfThenElseZero(hn::Ne(mantissa, hn::Zero(du)), hn::Set(du, 0x400000));
    const auto special = hn::Or(hn::Or(magnitude, hn::Set(du, 0x7F800000)), quiet);
    auto bits = hn::IfThenElse(hn::Eq(exponent, hn::Zero(du)), small, normal);
    bits = hn::IfThenElse(hn::Eq(exponent, hn::Set(du, 0x7C00)), special, bits);
    bits = hn::Or(bits, hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000))));
    return hn::BitCast(df, bits);
}

template <class D>
HWY_INLINE void halfToFloatLanes(D df, const std::uint16_t* in, float* out) {
    const hn::Rebind<std::uint16_t, D> d16;
    const hn::Rebind<std::uint32_t, D> du;
    hn::StoreU(floatOfHalf(df, hn::PromoteTo(du, hn::LoadU(d16, in))), df, out);
}

// Pixels of four halves: the first three to floats, the fourth dropped.
template <class D>
HWY_INLINE void rgbaToPlanesLanes(D df, const std::uint16_t* in, float* red, float* green, float* blue) {
    const hn::Rebind<std::uint32_t, D> du;
    hn::Vec<decltype(du)> redGreen, blueAlpha;  // each pixel as two 32-bit words, little-endian
    hn::LoadInterleaved2(du, reinterpret_cast<const std::uint32_t*>(in), redGreen, blueAlpha);
    const auto low = hn::Set(du, 0xFFFF);
    hn::StoreU(floatOfHalf(df, hn::And(redGreen, low)), df, red);
    hn::StoreU(floatOfHalf(df, hn::ShiftRight<16>(redGreen)), df, green);
    hn::StoreU(floatOfHalf(df, hn::And(blueAlpha, low)), df, blue);
}

// Limits to 0..1 (NaN to 0), then rounds to the nearest half, ties to even, in integer arithmetic.
template <class D>
HWY_INLINE hn::Vec<hn::Rebind<std::uint32_t, D>> halfOfUnit(D df, hn::Vec<D> v) {
    const hn::Rebind<std::uint32_t, D> du;
    v = hn::Min(hn::IfThenElseZero(hn::Gt(v, hn::Zero(df)), v), hn::Set(df, 1.0f));
    const auto bits = hn::BitCast(du, v);
    const auto odd = hn::And(hn::ShiftRight<13>(bits), hn::Set(du, 1));
    const auto rounded = hn::ShiftRight<13>(hn::Add(bits, hn::Add(hn::Set(du, 0xFFF), odd)));
    const auto normal = hn::Sub(rounded, hn::Set(du, (127u - 15u) << 10));
    // Below the smallest normal half (2^-14), adding 0.5 puts the half's subnormal grid at the
    // float's last mantissa bit, and the addition rounds to even.
    const auto small = hn::Sub(hn::BitCast(du, hn::Add(v, hn::Set(df, 0.5f))), hn::Set(du, 0x3F000000));
    return hn::IfThenElse(hn::RebindMask(du, hn::Lt(v, hn::Set(df, 1.0f / 16384))), small, normal);
}

template <class D>
HWY_INLINE void unitToHalfLanes(D df, const float* in, std::uint16_t* out) {
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint16_t, D> d16;
    hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, halfOfUnit(df, hn::LoadU(df, in)))), d16, out);
}

// Three planes to pixels of four halves, the fourth 1.0.
template <class D>
HWY_INLINE void planesToRgbaLanes(D df, const float* red, const float* green, const float* blue, std::uint16_t* out) {
    const hn::Rebind<std::uint32_t, D> du;
    const auto redGreen =
        hn::Or(halfOfUnit(df, hn::LoadU(df, red)), hn::ShiftLeft<16>(halfOfUnit(df, hn::LoadU(df, green))));
    const auto blueAlpha = hn::Or(halfOfUnit(df, hn::LoadU(df, blue)), hn::Set(du, 0x3C00u << 16));
    hn::StoreInterleaved2(redGreen, blueAlpha, du, reinterpret_cast<std::uint32_t*>(out));
}

// Runs lanes(d, in + i, out + i) over n samples: two whole vectors at a time, then one, then one
// lane at a time for the tail.
template <class In, class Out, class Lanes>
HWY_INLINE void eachSample(const In* in, Out* out, std::size_t n, const Lanes& lanes) {
    const hn::ScalableTag<float> d;
    const std::size_t count = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + 2 * count <= n; i += 2 * count) {
        lanes(d, in + i, out + i);
        lanes(d, in + i + count, out + i + count);
    }
    for (; i + count <= n; i += count) lanes(d, in + i, out + i);
    for (; i < n; ++i) lanes(hn::CappedTag<float, 1>(), in + i, out + i);
}

void toHalfRow(const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
    eachSample(in, out, n, [](auto d, const std::uint8_t* i, std::uint16_t* o) { toHalfLanes(d, i, o); });
}

void fromHalfRow(const std::uint16_t* in, std::uint8_t* out, std::size_t n) {
    eachSample(in, out, n, [](auto d, const std::uint16_t* i, std::uint8_t* o) { fromHalfLanes(d, i, o); });
}

void halfToFloatRow(const std::uint16_t* in, float* out, std::size_t n) {
    eachSample(in, out, n, [](auto d, const std::uint16_t* i, float* o) { halfToFloatLanes(d, i, o); });
}

void unitToHalfRow(const float* in, std::uint16_t* out, std::size_t n) {
    eachSample(in, out, n, [](auto d, const float* i, std::uint16_t* o) { unitToHalfLanes(d, i, o); });
}

// The same skeleton over n pixels of three planes.
template <class Plane, class Pixel, class Lanes>
HWY_INLINE void eachPixel(Plane* red, Plane* green, Plane* blue, Pixel* pixels, std::size_t n, const Lanes& lanes) {
    const hn::ScalableTag<float> d;
    const std::size_t count = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + count <= n; i += count) lanes(d, red + i, green + i, blue + i, pixels + 4 * i);
    for (; i < n; ++i) lanes(hn::CappedTag<float, 1>(), red + i, green + i, blue + i, pixels + 4 * i);
}

void planesToRgbaHalfRow(const float* red, const float* green, const float* blue, std::uint16_t* out, std::size_t n) {
    eachPixel(red, green, blue, out, n, [](auto d, const float* r, const float* g, const float* b, std::uint16_t* o) {
        planesToRgbaLanes(d, r, g, b, o);
    });
}

void rgbaHalfToPlanesRow(const std::uint16_t* in, float* red, float* green, float* blue, std::size_t n) {
    eachPixel(red, green, blue, in, n,
              [](auto d, float* r, float* g, float* b, const std::uint16_t* i) { rgbaToPlanesLanes(d, i, r, g, b); });
}

// Rows of about 64K samples per piece: large enough that handing out pieces costs nothing.
std::size_t rowsPerPiece(std::size_t width) { return 65536 / width + 1; }

void toHalfPicture(const View& source, const View& destination) {
    cpu::parallelFor(source.height, rowsPerPiece(source.width), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            toHalfRow(row(source, y), reinterpret_cast<std::uint16_t*>(row(destination, y)), source.width);
    });
}

void fromHalfPicture(const View& source, const View& destination) {
    cpu::parallelFor(source.height, rowsPerPiece(source.width), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            fromHalfRow(reinterpret_cast<const std::uint16_t*>(row(source, y)), row(destination, y), source.width);
    });
}

}  // namespace platform::imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::imaging {
HWY_EXPORT(toHalfPicture);
HWY_EXPORT(fromHalfPicture);
HWY_EXPORT(halfToFloatRow);
HWY_EXPORT(unitToHalfRow);
HWY_EXPORT(planesToRgbaHalfRow);
HWY_EXPORT(rgbaHalfToPlanesRow);

namespace {
int checkPair(const View& source, std::size_t sourceBytes, const View& destination, std::size_t destinationBytes) {
    if (int status = checkView(source, sourceBytes, sourceBytes)) return status;
    if (int status = checkView(destination, destinationBytes, destinationBytes)) return status;
    if (source.width != destination.width || source.height != destination.height) return invalidSize;
    if (overlap(source, sourceBytes, destination, destinationBytes)) return invalidLayout;
    return 0;
}
}  // namespace

int toHalf(const View& source, const View& destination) {
    if (int status = checkPair(source, 1, destination, 2)) return status;
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(toHalfPicture)(source, destination);
    return 0;
}

int fromHalf(const View& source, const View& destination) {
    if (int status = checkPair(source, 2, destination, 1)) return status;
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(fromHalfPicture)(source, destination);
    return 0;
}
void halfToFloat(const std::uint16_t* in, float* out, std::size_t n) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(halfToFloatRow)(in, out, n);
}

void unitToHalf(const float* in, std::uint16_t* out, std::size_t n) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(unitToHalfRow)(in, out, n);
}

void planesToRgbaHalf(const float* red, const float* green, const float* blue, std::uint16_t* out, std::size_t n) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(planesToRgbaHalfRow)(red, green, blue, out, n);
}

void rgbaHalfToPlanes(const std::uint16_t* in, float* red, float* green, float* blue, std::size_t n) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(rgbaHalfToPlanesRow)(in, red, green, blue, n);
}
}  // namespace platform::imaging
#endif
