#pragma once
// 8-bit samples to half floats and back. Both views are single-channel: width counts samples,
// so four-channel pixels are converted as one row of width x 4 samples.
#include "platform/imaging/view.h"

namespace platform::imaging {

// Each byte v becomes the half float nearest to v / 255 (0 -> 0.0, 255 -> 1.0). Source and
// destination have the same height and width; destination memory and rows are 2-byte aligned.
// Returns 0 or a status of status.h.
int toHalf(const View& source, const View& destination);

// Each half float h becomes 255h + 0.5 limited to 0..255 with the fraction dropped; NaN becomes 0.
int fromHalf(const View& source, const View& destination);

}  // namespace platform::imaging
