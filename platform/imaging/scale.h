#pragma once
// High-quality resampling of four-byte pixels.
#include "platform/imaging/view.h"

namespace platform::imaging {

// Maps the whole source onto the whole destination with independent scales across and down
// (nothing is cropped, padded or kept in proportion), each of the first three bytes of a pixel
// filtered as a channel of its own with the Lanczos-3 filter of filter.h, down the columns first and
// then along the rows, in single-precision floating point, rounding to the nearest byte once at the
// end. The fourth byte, which has no colour, is not filtered: it is 255 in every destination pixel.
// The views must not overlap. Returns 0 or a status of status.h.
int scale(const View& source, const View& destination);

// The same for the source turned a quarter turn counter-clockwise (as rotate90 turns it), in one pass: the
// destination is byte for byte what scale makes of the turned copy, which is never made. The destination's
// size is that of the result, in the turned orientation.
int scaleTurnedBack(const View& source, const View& destination);

}  // namespace platform::imaging
