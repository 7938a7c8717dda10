#include "frames/geometry.h"

#include <string>

#include "cli/failure.h"
#include "platform/imaging/rotate.h"
#include "platform/imaging/scale.h"
#include "platform/imaging/status.h"

Raster rotate(const Raster& source, bool clockwise) {
    Raster turned = makeRaster(source.height, source.width);
    if (int status = platform::imaging::rotate90(source.view(), turned.view(), clockwise))
        throw Failure{"Frame rotation failed (" + std::to_string(status) + ").", 6};
    return turned;
}

namespace {

// A new raster of width x height made from source by one of the scaling routines.
Raster scaled(const Raster& source, std::int64_t width, std::int64_t height,
              int (*routine)(const platform::imaging::View&, const platform::imaging::View&)) {
    // A size that is not a picture goes no further than the resampling routine would let it.
    if (width <= 0 || height <= 0)
        throw Failure{"Frame resampling failed (" + std::to_string(platform::imaging::invalidSize) + ").", 6};
    Raster result = makeRaster(width, height);
    if (int status = routine(source.view(), result.view()))
        throw Failure{"Frame resampling failed (" + std::to_string(status) + ").", 6};
    return result;
}

}  // namespace

Raster resample(Raster source, std::int64_t width, std::int64_t height) {
    if (width == source.width && height == source.height) return source;
    return scaled(source, width, height, platform::imaging::scale);
}

Raster turnBack(const Raster& source, std::int64_t width, std::int64_t height) {
    if (width == source.height && height == source.width) return rotate(source, false);
    return scaled(source, width, height, platform::imaging::scaleTurnedBack);
}
