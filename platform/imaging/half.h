#pragma once
// 8-bit samples to half floats and back. Both views are single-channel: width counts samples,
// so four-channel pixels are converted as one row of width x 4 samples.
#include <cstddef>
#include <cstdint>

#include "platform/imaging/view.h"

namespace platform::imaging {

// Each byte v becomes the half float nearest to v / 255 (0 -> 0.0, 255 -> 1.0). Source and
// destination have the same height and width; destination memory and rows are 2-byte aligned.
// Returns 0 or a status of status.h.
int toHalf(const View& source, const View& destination);

// Each half float h becomes 255h + 0.5 limited to 0..255 with the fraction dropped; NaN becomes 0.
int fromHalf(const View& source, const View& destination);

// n half floats to floats, exactly; a NaN keeps its payload and comes back quiet. For callers that
// lay out their own data (the engine's network input): no checks, no threads of its own.
void halfToFloat(const std::uint16_t* in, float* out, std::size_t n);

// n floats, each limited to 0..1 (NaN to 0), to the nearest half float, ties to even.
void unitToHalf(const float* in, std::uint16_t* out, std::size_t n);

// n pixels of three planes of floats to RGBA halves: each value as unitToHalf makes it, alpha 1.0.
void planesToRgbaHalf(const float* red, const float* green, const float* blue, std::uint16_t* out, std::size_t n);

// n pixels of RGBA halves to three planes of floats, each as halfToFloat makes it; alpha is dropped.
void rgbaHalfToPlanes(const std::uint16_t* in, float* red, float* green, float* blue, std::size_t n);

}  // namespace platform::imaging
