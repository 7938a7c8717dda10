#pragma once
// A picture in memory: four bytes per pixel (red, green, blue, a byte without colour), rows top to
// bottom, rowBytes apart.
#include <cstdint>
#include <memory>

#include "platform/imaging/view.h"

// Move-only. A raster frees the memory it owns when it goes, or when another is moved into it: the next
// raster made from it (turned, resampled) takes its place once it exists. A raster over memory it does not
// own, made with owned left empty, frees nothing.
struct Raster {
    struct Release {
        void operator()(void* data) const;
    };

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t rowBytes = 0;
    void* data = nullptr;
    std::unique_ptr<void, Release> owned;  // data, when this raster frees it

    platform::imaging::View view() const;  // the pixels as the imaging routines take them
};

// A raster of that size with rowBytes = width * 4 and 64-byte aligned memory, not cleared: it may be the
// memory of a large raster freed before.
// A size whose byte count does not fit, or memory the system refuses, fails with status 6
// and "Could not allocate a frame buffer (<code>)."
Raster makeRaster(std::int64_t width, std::int64_t height);

// The same allocation for a caller that reports its own failure: 0 and the raster, or the errno value
// (EINVAL, EOVERFLOW, ENOMEM) and raster untouched.
int allocateRaster(std::int64_t width, std::int64_t height, Raster& raster);
