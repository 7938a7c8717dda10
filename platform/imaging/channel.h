#pragma once
// Setting one byte of every four-byte pixel.
#include <cstddef>
#include <cstdint>

#include "platform/imaging/view.h"

namespace platform::imaging {

// Sets byte `channel` (0 to 3, in memory order) of every pixel of the view to `value`, in place;
// the other three bytes are kept. Returns 0 or a status of status.h.
int overwriteChannel(const View& pixels, std::size_t channel, std::uint8_t value);

}  // namespace platform::imaging
