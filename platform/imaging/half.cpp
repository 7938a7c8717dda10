// 8-bit samples to half floats and back, one row of samples at a time, rows spread over cores.
#include "platform/imaging/half.h"

#include <cstdint>
#include <cstring>

#include "platform/cpu/isa.h"
#include "platform/imaging/checks.h"
#include "platform/imaging/parallel.h"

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

void toHalfRow(const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        toHalfLanes(d, in + i, out + i);
        toHalfLanes(d, in + i + lanes, out + i + lanes);
    }
    for (; i + lanes <= n; i += lanes) toHalfLanes(d, in + i, out + i);
    for (; i < n; ++i) toHalfLanes(hn::CappedTag<float, 1>(), in + i, out + i);
}

void fromHalfRow(const std::uint16_t* in, std::uint8_t* out, std::size_t n) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        fromHalfLanes(d, in + i, out + i);
        fromHalfLanes(d, in + i + lanes, out + i + lanes);
    }
    for (; i + lanes <= n; i += lanes) fromHalfLanes(d, in + i, out + i);
    for (; i < n; ++i) fromHalfLanes(hn::CappedTag<float, 1>(), in + i, out + i);
}

// Rows of about 64K samples per piece: large enough that handing out pieces costs nothing.
std::size_t rowsPerPiece(std::size_t width) { return 65536 / width + 1; }

void toHalfPicture(const View& source, const View& destination) {
    parallelFor(source.height, rowsPerPiece(source.width), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            toHalfRow(row(source, y), reinterpret_cast<std::uint16_t*>(row(destination, y)), source.width);
    });
}

void fromHalfPicture(const View& source, const View& destination) {
    parallelFor(source.height, rowsPerPiece(source.width), [&](std::size_t begin, std::size_t end) {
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
}  // namespace platform::imaging
#endif
