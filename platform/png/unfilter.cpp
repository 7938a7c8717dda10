#include "platform/png/unfilter.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu/isa.h"
#include "platform/png/paeth.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/png/unfilter.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#ifndef TARNVEL_UNFILTER_SCALAR  // once, though Highway includes this file for each target
#define TARNVEL_UNFILTER_SCALAR
namespace platform::png {
namespace {

// Reconstructs the samples [from, length) of the row, those before `from` being done.
void unfilterFrom(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t from, std::size_t length,
                  std::size_t n) {
    switch (type) {
        case 1:
            for (std::size_t i = std::max(from, n); i < length; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - n]);
            break;
        case 2:
            for (std::size_t i = from; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            break;
        case 3:
            for (std::size_t i = from; i < length; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((i >= n ? row[i - n] : 0) + above[i]) / 2);
            break;
        case 4:
            for (std::size_t i = from; i < length; ++i) {
                const int a = i >= n ? row[i - n] : 0, b = above[i], c = i >= n ? above[i - n] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + paethPredictor(a, b, c));
            }
            break;
        default:
            break;
    }
}

}  // namespace

}  // namespace platform::png
#endif

HWY_BEFORE_NAMESPACE();
namespace platform::png::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Sub, average and Paeth each depend on the pixel just reconstructed, so the row is walked a pixel at a time,
// its samples in the 16-bit lanes of one small vector (the predictor's sums need nine bits and a sign), as libpng's
// SSE2 filters do. The pixel just made stays in its 16-bit lanes for the next step, so that the chain from one
// pixel to the next is only the predictor and an add. Each step loads four bytes; with 3-byte pixels it stores
// three, so that no load overlaps the store before it, and the row's last pixel, whose fourth byte is past the
// row, is left to the scalar code.
template <int Type, std::size_t Pixel>
void unfilterPixels(std::uint8_t* row, const std::uint8_t* above, std::size_t length) {
#if HWY_TARGET == HWY_SCALAR  // vectors of one lane: byte by byte
    unfilterFrom(Type, row, above, 0, length - (Pixel == 3 ? 3 : 0), Pixel);
#else
    const hn::FixedTag<std::int16_t, 4> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const hn::Repartition<std::uint32_t, decltype(d8)> d32;
    const auto low = hn::Set(d, 0xff);
    const std::size_t vectorPixels = length / Pixel - (Pixel == 3 ? 1 : 0);
    auto a = hn::Zero(d), c = hn::Zero(d);  // left and above left: zeros before the first pixel
    for (std::size_t x = 0, i = 0; x < vectorPixels; ++x, i += Pixel) {
        const auto b = hn::PromoteTo(d, hn::LoadU(d8, above + i));
        const auto filtered = hn::PromoteTo(d, hn::LoadU(d8, row + i));
        hn::Vec<decltype(d)> predictor;
        if constexpr (Type == 1) {
            predictor = a;
        } else if constexpr (Type == 3) {
            predictor = hn::ShiftRight<1>(hn::Add(a, b));
        } else {
            const auto bc = hn::Sub(b, c), ac = hn::Sub(a, c);
            const auto pa = hn::Abs(bc), pb = hn::Abs(ac), pc = hn::Abs(hn::Add(ac, bc));
            // a where pa is least (ties to a), else b unless pc is less than pb.
            const auto bOrC = hn::IfThenElse(hn::Lt(pc, pb), c, b);
            predictor = hn::IfThenElse(hn::Or(hn::Lt(pb, pa), hn::Lt(pc, pa)), bOrC, a);
        }
        a = hn::And(hn::Add(filtered, predictor), low);
        c = b;
        const auto bytes = hn::DemoteTo(d8, a);
        if constexpr (Pixel == 4) {
            hn::StoreU(bytes, d8, row + i);
        } else {
            const std::uint32_t word = hn::GetLane(hn::BitCast(d32, bytes));
            std::memcpy(row + i, &word, 3);  // the first three bytes in memory order
        }
    }
#endif
}

template <int Type>
void unfilterOf(std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t pixel) {
    if (pixel == 3)
        unfilterPixels<Type, 3>(row, above, length);
    else
        unfilterPixels<Type, 4>(row, above, length);
}

// Up depends on nothing along the row: whole vectors at a time.
void unfilterUp(std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t) {
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + lanes <= length; i += lanes)
        hn::StoreU(hn::Add(hn::LoadU(d, row + i), hn::LoadU(d, above + i)), d, row + i);
    for (; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
}

void unfilterSub(std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t pixel) {
    unfilterOf<1>(row, above, length, pixel);
}
void unfilterAverage(std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t pixel) {
    unfilterOf<3>(row, above, length, pixel);
}
void unfilterPaeth(std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t pixel) {
    unfilterOf<4>(row, above, length, pixel);
}

}  // namespace platform::png::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::png {
HWY_EXPORT(unfilterUp);
HWY_EXPORT(unfilterSub);
HWY_EXPORT(unfilterAverage);
HWY_EXPORT(unfilterPaeth);

bool unfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                 std::size_t pixel) {
    if (type > 4) return false;
    if (type == 0 || length == 0) return true;
    cpu::limitHighway();
    if (type == 2) {
        HWY_DYNAMIC_DISPATCH(unfilterUp)(row, above, length, pixel);
        return true;
    }
    if (pixel != 3 && pixel != 4) {
        unfilterFrom(type, row, above, 0, length, pixel);
        return true;
    }
    if (type == 1) HWY_DYNAMIC_DISPATCH(unfilterSub)(row, above, length, pixel);
    if (type == 3) HWY_DYNAMIC_DISPATCH(unfilterAverage)(row, above, length, pixel);
    if (type == 4) HWY_DYNAMIC_DISPATCH(unfilterPaeth)(row, above, length, pixel);
    if (pixel == 3) unfilterFrom(type, row, above, length - 3, length, pixel);  // the last pixel
    return true;
}

bool unfilterRowScalar(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                       std::size_t pixel) {
    if (type > 4) return false;
    unfilterFrom(type, row, above, 0, length, pixel);
    return true;
}

}  // namespace platform::png
#endif
