#include "frames/raster.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "main/failure.h"

namespace {
constexpr std::int64_t alignment = 64;
}  // namespace

platform::imaging::View Raster::buffer() const {
    return {data, static_cast<std::size_t>(height), static_cast<std::size_t>(width),
            static_cast<std::size_t>(rowBytes)};
}

void Raster::free() const { std::free(data); }

int allocateRaster(std::int64_t width, std::int64_t height, Raster& raster) {
    if (width < 0 || height < 0) return EINVAL;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // The byte count, rounded up to whole 64-byte blocks, must fit before anything is allocated.
    if (width > largest / 4) return EOVERFLOW;
    const std::int64_t rowBytes = width * 4;
    if (height != 0 && rowBytes > (largest - alignment) / height) return EOVERFLOW;
    // aligned_alloc wants a whole number of blocks, and an empty raster still gets a real address.
    std::int64_t bytes = (rowBytes * height + alignment - 1) / alignment * alignment;
    if (bytes == 0) bytes = alignment;
    if (static_cast<std::uint64_t>(bytes) > std::numeric_limits<std::size_t>::max()) return EOVERFLOW;
    errno = 0;
    void* data = std::aligned_alloc(alignment, static_cast<std::size_t>(bytes));
    if (!data) return errno ? errno : ENOMEM;
    raster = Raster{width, height, rowBytes, data};
    return 0;
}

Raster makeRaster(std::int64_t width, std::int64_t height) {
    Raster raster;
    if (int code = allocateRaster(width, height, raster))
        throw Failure{"Could not allocate a frame buffer (" + std::to_string(code) + ").", 6};
    return raster;
}
