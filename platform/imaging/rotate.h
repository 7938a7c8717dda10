#pragma once
// Quarter turns of four-byte pixels.
#include "platform/imaging/view.h"

namespace platform::imaging {

// Turns the source a quarter turn into the destination, which is the source's height wide and
// its width high and does not overlap it. Every destination pixel comes from the source, all four
// bytes unchanged: clockwise, destination (c, r) is source (r, height - 1 - c); counter-clockwise,
// it is source (width - 1 - r, c). Returns 0 or a status of status.h.
int rotate90(const View& source, const View& destination, bool clockwise);

}  // namespace platform::imaging
