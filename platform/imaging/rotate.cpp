// Quarter turns in 4x4 tiles transposed in registers, over bands of destination rows that share
// the source's cache lines, bands spread over cores.
#include "platform/imaging/rotate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"
#include "platform/imaging/checks.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/imaging/rotate.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace platform::imaging::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A band of 32 destination rows reads 128 bytes, two cache lines, of each source row it meets.
constexpr std::size_t bandRows = 32;
// Source rows are fetched this many destination columns before they are turned.
constexpr std::size_t prefetchAhead = 16;

struct Turn {
    const View& source;
    const View& destination;
    bool clockwise;

    const std::uint8_t* from(std::size_t c, std::size_t r) const {
        const std::size_t x = clockwise ? r : source.width - 1 - r;
        const std::size_t y = clockwise ? source.height - 1 - c : c;
        return row(source, y) + 4 * x;
    }
    std::uint8_t* to(std::size_t c, std::size_t r) const { return row(destination, r) + 4 * c; }
    void pixel(std::size_t c, std::size_t r) const { std::memcpy(to(c, r), from(c, r), 4); }
};

#if HWY_TARGET != HWY_SCALAR
// Destination rows r..r+3, columns c..c+3.
HWY_INLINE void tile(const Turn& turn, std::size_t c, std::size_t r) {
    const hn::FixedTag<std::uint32_t, 4> d;
    const hn::Repartition<std::uint64_t, decltype(d)> d64;
    // Four source rows, each holding one destination column's four pixels.
    const std::uint8_t* p[4];
    for (std::size_t j = 0; j < 4; ++j) p[j] = turn.clockwise ? turn.from(c + j, r) : turn.from(c + j, r + 3);
    const auto a = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(p[0]));
    const auto b = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(p[1]));
    const auto e = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(p[2]));
    const auto f = hn::LoadU(d, reinterpret_cast<const std::uint32_t*>(p[3]));
    const auto ab0 = hn::BitCast(d64, hn::InterleaveLower(d, a, b));  // a0 b0 a1 b1
    const auto ef0 = hn::BitCast(d64, hn::InterleaveLower(d, e, f));  // e0 f0 e1 f1
    const auto ab1 = hn::BitCast(d64, hn::InterleaveUpper(d, a, b));  // a2 b2 a3 b3
    const auto ef1 = hn::BitCast(d64, hn::InterleaveUpper(d, e, f));  // e2 f2 e3 f3
    const hn::Vec<decltype(d)> lines[4] = {
        hn::BitCast(d, hn::InterleaveLower(d64, ab0, ef0)),  // a0 b0 e0 f0
        hn::BitCast(d, hn::InterleaveUpper(d64, ab0, ef0)),  // a1 b1 e1 f1
        hn::BitCast(d, hn::InterleaveLower(d64, ab1, ef1)),  // a2 b2 e2 f2
        hn::BitCast(d, hn::InterleaveUpper(d64, ab1, ef1)),  // a3 b3 e3 f3
    };
    // Counter-clockwise, the source rows run right to left along the destination rows.
    for (std::size_t i = 0; i < 4; ++i)
        hn::StoreU(lines[turn.clockwise ? i : 3 - i], d, reinterpret_cast<std::uint32_t*>(turn.to(c, r + i)));
}
#endif

void band(const Turn& turn, std::size_t r0, std::size_t r1) {
    const std::size_t width = turn.destination.width;
    std::size_t tiledRows = r0, tiledColumns = 0;
#if HWY_TARGET != HWY_SCALAR
    tiledRows = r0 + (r1 - r0) / 4 * 4;
    tiledColumns = width / 4 * 4;
    for (std::size_t c = 0; c < tiledColumns; c += 4) {
        // Each step moves to four other source rows, too far apart for the hardware to guess.
        if (c + prefetchAhead + 4 <= width)
            for (std::size_t j = 0; j < 4; ++j)
                for (std::size_t r = r0; r < r1; r += 16)
                    hwy::Prefetch(turn.from(c + prefetchAhead + j, turn.clockwise ? r : std::min(r + 15, r1 - 1)));
        for (std::size_t r = r0; r < tiledRows; r += 4) tile(turn, c, r);
    }
#endif
    for (std::size_t r = r0; r < tiledRows; ++r)
        for (std::size_t c = tiledColumns; c < width; ++c) turn.pixel(c, r);
    for (std::size_t r = tiledRows; r < r1; ++r)
        for (std::size_t c = 0; c < width; ++c) turn.pixel(c, r);
}

void rotatePicture(const View& source, const View& destination, bool clockwise) {
    const Turn turn{source, destination, clockwise};
    cpu::parallelFor(destination.height, std::max<std::size_t>(bandRows, 65536 / destination.width),
                     [&](std::size_t begin, std::size_t end) {
                         for (std::size_t r = begin; r < end; r += bandRows) band(turn, r, std::min(end, r + bandRows));
                     });
}

}  // namespace platform::imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace platform::imaging {
HWY_EXPORT(rotatePicture);

int rotate90(const View& source, const View& destination, bool clockwise) {
    if (int status = checkView(source, 4, 1)) return status;
    if (int status = checkView(destination, 4, 1)) return status;
    if (destination.width != source.height || destination.height != source.width) return invalidSize;
    if (overlap(source, 4, destination, 4)) return invalidLayout;
    cpu::limitHighway();
    HWY_DYNAMIC_DISPATCH(rotatePicture)(source, destination, clockwise);
    return 0;
}
}  // namespace platform::imaging
#endif
