#pragma once
// Argument checks shared by the imaging routines.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/imaging/status.h"
#include "platform/imaging/view.h"

namespace platform::imaging {

// 0 when the view has memory, a non-zero size, rows that hold width samples of sampleBytes each,
// memory and rows aligned to `alignment`, and a byte count that fits; otherwise its status.
inline int checkView(const View& view, std::size_t sampleBytes, std::size_t alignment) {
    if (view.height == 0 || view.width == 0) return invalidSize;
    if (!view.data) return nullPointer;
    constexpr std::size_t limit = std::numeric_limits<std::ptrdiff_t>::max();
    if (view.width > limit / sampleBytes) return tooLarge;
    if (view.rowBytes < view.width * sampleBytes) return invalidSize;
    if (view.height - 1 > (limit - view.width * sampleBytes) / view.rowBytes) return tooLarge;
    if (reinterpret_cast<std::uintptr_t>(view.data) % alignment != 0 || view.rowBytes % alignment != 0)
        return invalidLayout;
    return 0;
}

// Bytes from the first byte of a view to one past its last sample.
inline std::size_t extent(const View& view, std::size_t sampleBytes) {
    return (view.height - 1) * view.rowBytes + view.width * sampleBytes;
}

inline bool overlap(const View& a, std::size_t aSampleBytes, const View& b, std::size_t bSampleBytes) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data), b0 = reinterpret_cast<std::uintptr_t>(b.data);
    return a0 < b0 + extent(b, bSampleBytes) && b0 < a0 + extent(a, aSampleBytes);
}

inline unsigned char* row(const View& view, std::size_t y) {
    return static_cast<unsigned char*>(view.data) + y * view.rowBytes;
}

}  // namespace platform::imaging
