#include "platform/png/paeth.h"

#include <algorithm>

#include "platform/cpu/isa.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/png/paeth.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

#ifndef TARNVEL_PAETH_SCALAR  // once, though Highway includes this file for each target
#define TARNVEL_PAETH_SCALAR
namespace platform::png {
namespace {

constexpr std::size_t left = 3;  // bytes a pixel

inline std::uint8_t paethOf(int x, int a, int b, int c) {
    return static_cast<std::uint8_t>(x - paethPredictor(a, b, c));
}

}  // namespace
}  // namespace platform::png
#endif

HWY_BEFORE_NAMESPACE();
namespace platform::png::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Lanes(d) samples from i, in 16-bit lanes: the predictor's sums need nine bits and a sign.
void paethRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    const hn::ScalableTag<std::int16_t> d;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i < std::min(left, length); ++i) out[i] = paethOf(row[i], 0, above[i], 0);
    for (; i + lanes <= length; i += lanes) {
        const auto a = hn::PromoteTo(d, hn::LoadU(d8, row + i - left));
        const auto b = hn::PromoteTo(d, hn::LoadU(d8, above + i));
        const auto c = hn::PromoteTo(d, hn::LoadU(d8, above + i - left));
        const auto pa = hn::Abs(hn::Sub(b, c)), pb = hn::Abs(hn::Sub(a, c));
        const auto pc = hn::Abs(hn::Sub(hn::Add(a, b), hn::Add(c, c)));
        // a where pa is least (ties to a), else b unless pc is less than pb.
        const auto bOrC = hn::IfThenElse(hn::Lt(pc, pb), c, b);
        const auto predictor = hn::IfThenElse(hn::Or(hn::Lt(pb, pa), hn::Lt(pc, pa)), bOrC, a);
        hn::StoreU(hn::Sub(hn::LoadU(d8, row + i), hn::DemoteTo(d8, predictor)), d8, out + i);
    }
    for (; i < length; ++i) out[i] = paethOf(row[i], row[i - left], above[i], above[i - left]);
}

}  // namespace platform::png::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::png {
HWY_EXPORT(paethRow);

void paethFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(paethRow)(row, above, length, out);
}

void paethFilterScalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] =
            i >= left ? paethOf(row[i], row[i - left], above[i], above[i - left]) : paethOf(row[i], 0, above[i], 0);
}
}  // namespace platform::png
#endif
