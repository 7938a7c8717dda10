// The pixel shuffle interleaves r rows into one; with the addition in the same pass, in vector registers where
// Highway has an interleaving store for r (2, 3 and 4), else one sample at a time.
#include "platform/superres/shuffle.h"

#include "platform/cpu/isa.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target Highway compiles for, so it
// must keep naming this very file if the file moves.
#define HWY_TARGET_INCLUDE "platform/superres/shuffle.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::superres::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Loads the input once and adds it to each of the R rows, then writes R times Lanes(d) floats from
// line + R * x. With R = 2, four lanes and x = 4 that fills line[8] to line[15].
template <int R, class D>
HWY_INLINE void interleave(D d, const float* const* shuffled, const float* input, std::size_t x, float* line) {
    const auto in = hn::LoadU(d, input + x);
    if constexpr (R == 2) {
        hn::StoreInterleaved2(hn::Add(hn::LoadU(d, shuffled[0] + x), in), hn::Add(hn::LoadU(d, shuffled[1] + x), in), d,
                              line + 2 * x);
    } else if constexpr (R == 3) {
        hn::StoreInterleaved3(hn::Add(hn::LoadU(d, shuffled[0] + x), in), hn::Add(hn::LoadU(d, shuffled[1] + x), in),
                              hn::Add(hn::LoadU(d, shuffled[2] + x), in), d, line + 3 * x);
    } else {
        // Takes every R but 2 and 3, so an instantiation with any other R than 4 would compile and
        // interleave wrongly.
        hn::StoreInterleaved4(hn::Add(hn::LoadU(d, shuffled[0] + x), in), hn::Add(hn::LoadU(d, shuffled[1] + x), in),
                              hn::Add(hn::LoadU(d, shuffled[2] + x), in), hn::Add(hn::LoadU(d, shuffled[3] + x), in), d,
                              line + 4 * x);
    }
}

template <int R>
void interleaveRow(const float* const* shuffled, const float* input, std::size_t n, float* line) {
    const hn::ScalableTag<float> d;
    const std::size_t count = hn::Lanes(d);
    std::size_t x = 0;
    for (; x + count <= n; x += count) interleave<R>(d, shuffled, input, x, line);
    // The remainder goes through the same code with one lane, so nothing past n is read or
    // written: with 8 lanes and n = 10, one vector step, then x = 8 and 9.
    for (; x < n; ++x) interleave<R>(hn::CappedTag<float, 1>(), shuffled, input, x, line);
}

void shuffleLineLanes(const float* const* shuffled, const float* const* input, int r, std::size_t n,
                      float* const* lines) {
    for (int c = 0; c < 3; ++c) {
        // Rows are grouped by channel: for r = 3, channel 1 starts at row 3.
        const float* const* rows = shuffled + c * r;
        switch (r) {
            case 2:
                interleaveRow<2>(rows, input[c], n, lines[c]);
                break;
            case 3:
                interleaveRow<3>(rows, input[c], n, lines[c]);
                break;
            case 4:
                interleaveRow<4>(rows, input[c], n, lines[c]);
                break;
            default:
                // Row k fills every r-th sample starting at k; r = 1 is a plain addition.
                for (int k = 0; k < r; ++k)
                    for (std::size_t x = 0; x < n; ++x)
                        lines[c][x * std::size_t(r) + std::size_t(k)] = rows[k][x] + input[c][x];
        }
    }
}

}  // namespace platform::superres::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::superres {
HWY_EXPORT(shuffleLineLanes);

// writeTile calls this from parallel tasks, each passing line buffers of its own.
void shuffleLine(const float* const* shuffled, const float* const* input, int r, std::size_t n, float* const* lines) {
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(shuffleLineLanes)(shuffled, input, r, n, lines);
}
}  // namespace platform::superres
#endif
