// Each destination row is made on its own, so rows spread over cores with no shared state: the
// source rows under the vertical filter are combined into one row of floats, which the horizontal
// filter then reduces or enlarges into the destination row. Only the three colour samples of a pixel
// reach the destination: the fourth byte has no colour, and the picture's writer drops it. Where a
// pixel's four samples share one vector, the fourth lane rides along at no cost; packing the colour
// bytes of every source row to leave it out of the vertical pass cost as much as it saved.
#include "platform/imaging/scale.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"
#include "platform/imaging/checks.h"
#include "platform/imaging/filter.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/imaging/scale.cpp"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::imaging::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D>
HWY_INLINE hn::Vec<D> samples(D d, const std::uint8_t* p) {
    const hn::Rebind<std::uint8_t, D> d8;
    const hn::Rebind<std::int32_t, D> di;
    return hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(d8, p)));
}

// The taps [k0, k1) of output row y that carry weight: those of weight 0 at either end are skipped.
std::pair<std::size_t, std::size_t> weighted(const Contributions& down, std::size_t y) {
    const float* weights = &down.weights[y * down.taps];
    std::size_t k0 = 0, k1 = down.taps;
    while (k0 + 1 < k1 && weights[k0] == 0) ++k0;
    while (k1 - 1 > k0 && weights[k1 - 1] == 0) --k1;
    return {k0, k1};
}

// line[i] = sum over k of weights[k] * source row (first + k), sample i.
void vertical(const View& source, const Contributions& down, std::size_t y, float* line) {
    const std::size_t n = source.width * 4;
    const float* weights = &down.weights[y * down.taps];
    const auto [k0, k1] = weighted(down, y);
    const std::uint8_t* top = row(source, down.first[y] + k0);
    const std::size_t step = source.rowBytes;
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    // On a one-lane target each step below is one pixel, and a3 its fourth sample, which nothing reads.
    const bool fourth = lanes > 1;
    std::size_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
        const std::uint8_t* p = top + i;
        for (std::size_t k = k0; k < k1; ++k, p += step) {
            const auto w = hn::Set(d, weights[k]);
            a0 = hn::MulAdd(w, samples(d, p), a0);
            a1 = hn::MulAdd(w, samples(d, p + lanes), a1);
            a2 = hn::MulAdd(w, samples(d, p + 2 * lanes), a2);
            if (fourth) a3 = hn::MulAdd(w, samples(d, p + 3 * lanes), a3);
        }
        hn::StoreU(a0, d, line + i);
        hn::StoreU(a1, d, line + i + lanes);
        hn::StoreU(a2, d, line + i + 2 * lanes);
        hn::StoreU(a3, d, line + i + 3 * lanes);
    }
    for (; i + lanes <= n; i += lanes) {
        auto a = hn::Zero(d);
        const std::uint8_t* p = top + i;
        for (std::size_t k = k0; k < k1; ++k, p += step) a = hn::MulAdd(hn::Set(d, weights[k]), samples(d, p), a);
        hn::StoreU(a, d, line + i);
    }
    const hn::CappedTag<float, 1> d1;
    for (; i < n; ++i) {
        auto a = hn::Zero(d1);
        const std::uint8_t* p = top + i;
        for (std::size_t k = k0; k < k1; ++k, p += step) a = hn::MulAdd(hn::Set(d1, weights[k]), samples(d1, p), a);
        hn::StoreU(a, d1, line + i);
    }
}

// The same line for a source seen turned a quarter turn counter-clockwise: the turned picture's row r is the
// source's column width - 1 - r, read top to bottom, so the taps of line pixel x run along source row x, leftwards.
// Each sample is summed in the same order, from the same weights, as vertical() sums it on the turned copy.
void verticalTurned(const View& source, const Contributions& down, std::size_t y, float* line) {
    const float* weights = &down.weights[y * down.taps];
    const auto [k0, k1] = weighted(down, y);
    const std::size_t right = source.width - 1 - (down.first[y] + k0);  // the source column of tap k0
    const hn::CappedTag<float, 4> d;  // one pixel, or one sample of it on a one-lane target
    const std::size_t lanes = hn::Lanes(d);
    std::size_t x = 0;
    // Four source rows at a time: four independent chains of multiply-adds hide each one's latency.
    for (; x + 4 <= source.height; x += 4) {
        const std::uint8_t* first = row(source, x) + 4 * right;
        const std::size_t step = source.rowBytes;
        for (std::size_t c = 0; c < 3; c += lanes) {
            auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
            const std::uint8_t* p = first + c;
            for (std::size_t k = k0; k < k1; ++k, p -= 4) {
                const auto w = hn::Set(d, weights[k]);
                a0 = hn::MulAdd(w, samples(d, p), a0);
                a1 = hn::MulAdd(w, samples(d, p + step), a1);
                a2 = hn::MulAdd(w, samples(d, p + 2 * step), a2);
                a3 = hn::MulAdd(w, samples(d, p + 3 * step), a3);
            }
            hn::StoreU(a0, d, line + 4 * x + c);
            hn::StoreU(a1, d, line + 4 * (x + 1) + c);
            hn::StoreU(a2, d, line + 4 * (x + 2) + c);
            hn::StoreU(a3, d, line + 4 * (x + 3) + c);
        }
    }
    for (; x < source.height; ++x) {
        const std::uint8_t* first = row(source, x) + 4 * right;
        for (std::size_t c = 0; c < 3; c += lanes) {
            auto a = hn::Zero(d);
            const std::uint8_t* p = first + c;
            for (std::size_t k = k0; k < k1; ++k, p -= 4) a = hn::MulAdd(hn::Set(d, weights[k]), samples(d, p), a);
            hn::StoreU(a, d, line + 4 * x + c);
        }
    }
}

// Destination pixel x = sum over k of weights[x][k] * line pixel (first[x] + k), its three colour samples
// at once, rounded to the nearest byte; the fourth byte is 255.
void horizontal(const float* line, const Contributions& across, std::uint8_t* out, std::size_t width) {
    const hn::CappedTag<float, 4> d;  // one pixel, or one sample of it on a one-lane target
    const hn::Rebind<std::int32_t, decltype(d)> di;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t taps = across.taps;
    const auto half = hn::Set(d, 0.5f), zero = hn::Zero(d), top = hn::Set(d, 255.0f);
    for (std::size_t x = 0; x < width; ++x) {
        const float* weights = &across.weights[x * taps];
        const float* from = line + 4 * across.first[x];
        for (std::size_t c = 0; c < 3; c += lanes) {
            auto a = hn::Zero(d), b = hn::Zero(d);
            std::size_t k = 0;
            for (; k + 2 <= taps; k += 2) {
                a = hn::MulAdd(hn::Set(d, weights[k]), hn::LoadU(d, from + 4 * k + c), a);
                b = hn::MulAdd(hn::Set(d, weights[k + 1]), hn::LoadU(d, from + 4 * k + 4 + c), b);
            }
            if (k < taps) a = hn::MulAdd(hn::Set(d, weights[k]), hn::LoadU(d, from + 4 * k + c), a);
            const auto value = hn::Min(hn::Max(hn::Add(hn::Add(a, b), half), zero), top);
            hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, value)), d8, out + 4 * x + c);
        }
        out[4 * x + 3] = 255;  // over what a whole-pixel vector's fourth lane stored
    }
}

void scalePicture(const View& source, const View& destination, const Contributions& across, const Contributions& down,
                  bool turned, std::atomic<int>& status) {
    const std::size_t width = turned ? source.height : source.width;  // of the picture as it is filtered
    const std::size_t lineBytes = (width * 4 * sizeof(float) + 63) / 64 * 64;
    // Enough rows per piece that each piece does some hundred thousand multiply-adds.
    const std::size_t work = width * down.taps + destination.width * across.taps;
    cpu::parallelFor(destination.height, 200000 / work + 1, [&](std::size_t begin, std::size_t end) {
        auto* line = static_cast<float*>(std::aligned_alloc(64, lineBytes));
        if (!line) {
            status = outOfMemory;
            return;
        }
        for (std::size_t y = begin; y < end; ++y) {
            if (turned)
                verticalTurned(source, down, y, line);
            else
                vertical(source, down, y, line);
            horizontal(line, across, row(destination, y), destination.width);
        }
        std::free(line);
    });
}

}  // namespace platform::imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::imaging {
HWY_EXPORT(scalePicture);

namespace {

// Every picture of a job is resampled between the same sizes: the weights of the last few pairs of sizes are
// kept rather than worked out anew for each picture.
std::shared_ptr<const Contributions> weights(std::size_t in, std::size_t out) {
    struct Kept {
        std::size_t in, out;
        std::shared_ptr<const Contributions> contributions;
    };
    static std::mutex mutex;
    static auto* kept = new std::deque<Kept>;  // never destroyed: a thread may still scale while the process ends
    std::lock_guard lock(mutex);
    for (const Kept& k : *kept)
        if (k.in == in && k.out == out) return k.contributions;
    auto made = std::make_shared<const Contributions>(lanczos3(in, out));
    if (kept->size() == 4) kept->pop_front();
    kept->push_back({in, out, made});
    return made;
}

int scaleChecked(const View& source, const View& destination, bool turned) {
    if (int status = checkView(source, 4, 1)) return status;
    if (int status = checkView(destination, 4, 1)) return status;
    if (overlap(source, 4, destination, 4)) return invalidLayout;
    // Sizes beyond 2^31 pixels a side would not leave the filter's positions exact in double.
    constexpr std::size_t largest = std::size_t{1} << 31;
    if (source.width > largest || source.height > largest || destination.width > largest ||
        destination.height > largest)
        return tooLarge;
    const std::size_t width = turned ? source.height : source.width, height = turned ? source.width : source.height;
    try {
        const auto across = weights(width, destination.width);
        const auto down = weights(height, destination.height);
        std::atomic<int> status{0};
        cpu::limitHighway();
        HWY_DYNAMIC_DISPATCH(scalePicture)(source, destination, *across, *down, turned, status);
        return status;
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    }
}

}  // namespace

int scale(const View& source, const View& destination) { return scaleChecked(source, destination, false); }

int scaleTurnedBack(const View& source, const View& destination) { return scaleChecked(source, destination, true); }

}  // namespace platform::imaging
#endif
