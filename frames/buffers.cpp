/*
 * Gets pixel buffers from pools and converts pictures between 8-bit rasters and half-float
 * samples. fill and read each hold a Locked while they convert, describe both sides with samples,
 * and turn a nonzero status into a Failure. fill checks format and size first; read takes the size
 * from the buffer and does not test its format, so its caller must pass half-float RGBA.
 */
#include "frames/buffers.h"

#include <cstdint>
#include <string>

#include "cli/failure.h"
#include "platform/imaging/half.h"

namespace {
using platform::pixels::Buffer;

[[noreturn]] void conversionFailed(int code) {
    throw Failure{"Frame conversion failed (" + std::to_string(code) + ").", 6};
}

// Unlocks with the flags of the lock on every way out.
class Locked {
public:
    Locked(Buffer& buffer, std::uint32_t flags) : buffer_(buffer), flags_(flags) { buffer_.lock(flags_); }
    ~Locked() { buffer_.unlock(flags_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Buffer& buffer_;
    std::uint32_t flags_;
};

// A picture's interleaved pixels as one row of width x 4 samples per row.
platform::imaging::View samples(void* data, std::int64_t width, std::int64_t height, std::size_t rowBytes) {
    // Each channel counts as a sample of its own, so a row 1920 pixels wide is 7680 samples. The
    // view carries no sample size, which lets it describe bytes and halves alike.
    return {data, static_cast<std::size_t>(height), static_cast<std::size_t>(width) * 4, rowBytes};
}
}  // namespace

std::shared_ptr<platform::pixels::Pool> makePool(const platform::pixels::Attributes& attributes) {
    std::shared_ptr<platform::pixels::Pool> pool;
    const std::int32_t status = platform::pixels::createPool(attributes, pool);
    // A zero status with no pool is a failure too, reported as (0).
    if (status != 0 || !pool) throw Failure{"Could not allocate frame buffers (" + std::to_string(status) + ").", 6};
    return pool;
}

std::shared_ptr<Buffer> makeBuffer(const std::shared_ptr<platform::pixels::Pool>& pool) {
    std::shared_ptr<Buffer> buffer;
    // A null pool is reported as invalidPool and never dereferenced.
    const std::int32_t status = pool ? pool->createBuffer(buffer) : platform::pixels::invalidPool;
    if (status != 0 || !buffer) throw Failure{"Could not allocate a frame buffer (" + std::to_string(status) + ").", 6};
    return buffer;
}

void checkFormat(const Buffer& buffer, std::int64_t width, std::int64_t height) {
    // With the default 0 x 0 the size tests pass for every buffer, leaving only the format to
    // decide.
    if (buffer.pixelFormat() != platform::pixels::rgbaHalf || width < 0 || height < 0 ||
        static_cast<std::uint64_t>(width) > buffer.width() || static_cast<std::uint64_t>(height) > buffer.height())
        throw Failure{"Apple's video upscaler on this Mac uses a frame format Ossery does not support.", 6};
}

namespace buffers {

void fill(Buffer& buffer, const Raster& from) {
    // Writing a raster larger than the buffer would run past its memory.
    checkFormat(buffer, from.width, from.height);
    Locked locked(buffer, 0);
    // Both views have the raster's size; the buffer's own bytesPerRow steps over whatever lies to
    // the right.
    const int status =
        platform::imaging::toHalf(samples(from.data, from.width, from.height, from.rowBytes),
                                  samples(buffer.baseAddress(), from.width, from.height, buffer.bytesPerRow()));
    if (status) conversionFailed(status);
}

Raster read(Buffer& buffer) {
    Locked locked(buffer, platform::pixels::lockReadOnly);
    const auto width = static_cast<std::int64_t>(buffer.width()), height = static_cast<std::int64_t>(buffer.height());
    // This may throw while the buffer is locked; the destructor of locked then unlocks it.
    Raster raster = makeRaster(width, height);
    const int status = platform::imaging::fromHalf(samples(buffer.baseAddress(), width, height, buffer.bytesPerRow()),
                                                   samples(raster.data, width, height, raster.rowBytes));
    if (status) conversionFailed(status);
    return raster;
}

}  // namespace buffers
