#pragma once
// The exchange of rasters with the scaler's half-float RGBA pixel buffers.
#include <cstdint>
#include <memory>

#include "frames/raster.h"
#include "platform/pixels/pixels.h"

// A pool of buffers with these attributes. Fails with status 6 and
// "Could not allocate frame buffers (<status>).".
std::shared_ptr<platform::pixels::Pool> makePool(const platform::pixels::Attributes& attributes);

// A buffer from the pool. Fails with status 6 and "Could not allocate a frame buffer (<status>).".
std::shared_ptr<platform::pixels::Buffer> makeBuffer(const std::shared_ptr<platform::pixels::Pool>& pool);

// Fails with status 6 and "Apple's video upscaler on this Mac uses a frame format Ossery does not support."
// unless the buffer holds half-float RGBA pixels, at least width x height of them.
void checkFormat(const platform::pixels::Buffer& buffer, std::int64_t width = 0, std::int64_t height = 0);

// The two copies between rasters and buffers, in a namespace of their own beside POSIX read.
namespace buffers {

// Writes the raster into the top-left of a half-float RGBA buffer at least as large: byte v becomes
// the half nearest to v / 255, the fourth byte the alpha sample. Nothing else of the buffer changes.
// Fails with status 6: as checkFormat for a buffer of another format or smaller than the raster, else
// "Frame conversion failed (<code>).".
void fill(platform::pixels::Buffer& buffer, const Raster& from);

// A new raster of the buffer's size: each half h becomes 255h + 0.5 limited to 0..255, fraction
// dropped. The fourth byte is the scaler's alpha converted alike, which nothing after it reads (the
// PNG writer stores three channels). Fails with status 6 and "Frame conversion failed (<code>).".
Raster read(platform::pixels::Buffer& buffer);

}  // namespace buffers
