#pragma once
// Quarter turns and resampling of rasters.
#include <cstdint>

#include "frames/raster.h"

// A new raster, the source turned a quarter turn: its width is the source's height and its height
// the source's width. Clockwise, the source's top row becomes the right-most column; counter-
// clockwise, the left-most column read bottom to top. The source is left as it is.
// Fails with status 6 and "Frame rotation failed (<code>).".
Raster rotate(const Raster& source, bool clockwise);

// The source resampled to exactly width x height with the high-quality Lanczos filter, the whole
// picture onto the whole result. The same size returns the source itself, with the same data; otherwise a
// new raster, whose fourth bytes are 255 (only the colour is filtered), and the source is freed once it is
// made. Fails with status 6 and "Frame resampling failed (<code>).".
Raster resample(Raster source, std::int64_t width, std::int64_t height);

// The source turned back a quarter turn counter-clockwise and resampled to width x height: the bytes of
// resample(rotate(source, false), width, height), always a new raster. When a resampling is needed both happen in
// one pass, so that the turned copy at the source's size is never made. The source is left as it is.
// Fails with status 6 and "Frame rotation failed (<code>)." or "Frame resampling failed (<code>).".
Raster turnBack(const Raster& source, std::int64_t width, std::int64_t height);
