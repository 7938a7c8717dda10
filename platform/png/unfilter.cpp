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

// The Paeth predictor lane by lane, of the 16-bit samples to the left (a), above (b) and above left (c).
template <class V>
HWY_INLINE V paethPredictorOf(V a, V b, V c) {
    const auto bc = hn::Sub(b, c), ac = hn::Sub(a, c);
    const auto pa = hn::Abs(bc), pb = hn::Abs(ac), pc = hn::Abs(hn::Add(ac, bc));
    // a where pa is least (ties to a), else b unless pc is less than pb.
    const auto bOrC = hn::IfThenElse(hn::Lt(pc, pb), c, b);
    return hn::IfThenElse(hn::Or(hn::Lt(pb, pa), hn::Lt(pc, pa)), bOrC, a);
}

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
            predictor = paethPredictorOf(a, b, c);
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

#if HWY_TARGET != HWY_SCALAR
// Paeth on K rows at once, stride bytes apart, each a pixel behind the row above it: row k makes pixel x - k while
// row 0 makes pixel x, its pixel above having been made by row k - 1 the step before and its pixel above left the
// step before that. The K chains of dependent steps are independent of one another, so the CPU overlaps them. The
// state stays in registers: rows are taken from the last, so that each reads the row above's pixel of the step
// before, before that row makes its next. Each row's next four filtered bytes are loaded before its pixel is
// stored, and the store is of four bytes, the fourth (with 3-byte pixels, the next pixel's first) stored
// back as it was loaded: no load waits for a store. `pixels` pixels of each row;
// with 3-byte pixels the caller does the last one, whose fourth byte is past the row.
template <std::size_t Pixel, std::size_t K>
void paethRows(std::uint8_t* first, std::size_t stride, const std::uint8_t* above, std::size_t pixels) {
    const hn::FixedTag<std::int16_t, 4> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    using V = hn::Vec<decltype(d)>;
    using V8 = hn::Vec<decltype(d8)>;
    const auto low = hn::Set(d, 0xff);
    const auto own = hn::FirstN(d, Pixel);
    V a[K], c[K];  // each row's pixel to the left and above left
    V8 next[K];    // each row's filtered bytes of the pixel it makes next
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
        a[k] = c[k] = hn::Zero(d);
        next[k] = hn::LoadU(d8, first + k * stride);
    }
    const auto step = [&](std::size_t k, std::size_t p) HWY_ATTR {
        const std::size_t i = p * Pixel;
        std::uint8_t* row = first + k * stride;
        const V b = k == 0 ? hn::PromoteTo(d, hn::LoadU(d8, above + i)) : a[k - 1];
        const V filtered = hn::PromoteTo(d, next[k]);
        next[k] = hn::LoadU(d8, row + (p + 1 < pixels ? i + Pixel : i));
        a[k] = hn::And(hn::Add(filtered, paethPredictorOf(a[k], b, c[k])), low);
        c[k] = b;
        hn::StoreU(hn::DemoteTo(d8, Pixel == 4 ? a[k] : hn::IfThenElse(own, a[k], filtered)), d8, row + i);
    };
    // Rows start one step after the row above and end one step after it; in between, every row makes a pixel.
    const std::size_t steps = pixels + K - 1, full = std::min(pixels, steps);
    std::size_t x = 0;
    for (; x < std::min(K - 1, steps); ++x) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < K; ++j)
            if (const std::size_t k = K - 1 - j; x >= k && x - k < pixels) step(k, x - k);
    }
    for (; x < full; ++x) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < K; ++j) step(K - 1 - j, x - (K - 1 - j));
    }
    for (; x < steps; ++x) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < K; ++j)
            if (const std::size_t k = K - 1 - j; x >= k && x - k < pixels) step(k, x - k);
    }
}

template <std::size_t Pixel>
void paethRowsOf(std::uint8_t* first, std::size_t stride, const std::uint8_t* above, std::size_t length,
                 std::size_t count) {
    constexpr std::size_t together = 4;
    const std::size_t pixels = length / Pixel - (Pixel == 3 ? 1 : 0);
    if (pixels == 0) return;  // a single 3-byte pixel: the caller's
    std::size_t k = 0;
    for (; k + together <= count; k += together)
        paethRows<Pixel, together>(first + k * stride, stride, k == 0 ? above : first + (k - 1) * stride, pixels);
    for (; k < count; ++k)
        paethRows<Pixel, 1>(first + k * stride, stride, k == 0 ? above : first + (k - 1) * stride, pixels);
}

#endif

void unfilterPaethRowsOf(std::uint8_t* first, std::size_t stride, const std::uint8_t* above, std::size_t length,
                         std::size_t pixel, std::size_t count) {
#if HWY_TARGET == HWY_SCALAR
    for (std::size_t k = 0; k < count; ++k)
        unfilterFrom(4, first + k * stride, k == 0 ? above : first + (k - 1) * stride, 0, length - (pixel == 3 ? 3 : 0),
                     pixel);
#else
    if (pixel == 3)
        paethRowsOf<3>(first, stride, above, length, count);
    else
        paethRowsOf<4>(first, stride, above, length, count);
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
HWY_EXPORT(unfilterPaethRowsOf);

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

void unfilterPaethRows(std::uint8_t* first, std::size_t stride, const std::uint8_t* above, std::size_t length,
                       std::size_t pixel, std::size_t count) {
    if (length == 0 || count == 0) return;
    if (pixel != 3 && pixel != 4) {
        for (std::size_t k = 0; k < count; ++k)
            unfilterFrom(4, first + k * stride, k == 0 ? above : first + (k - 1) * stride, 0, length, pixel);
        return;
    }
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(unfilterPaethRowsOf)(first, stride, above, length, pixel, count);
    if (pixel == 3)  // each row's last pixel, in order: it needs the one above
        for (std::size_t k = 0; k < count; ++k)
            unfilterFrom(4, first + k * stride, k == 0 ? above : first + (k - 1) * stride, length - 3, length, 3);
}

}  // namespace platform::png
#endif
