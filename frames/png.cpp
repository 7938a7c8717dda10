#include "frames/png.h"

#include <cstdlib>
#include <string>
#include <variant>

#include "main/failure.h"
#include "platform/image/decode.h"
#include "platform/image/encode.h"

Raster readFrame(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto opened = platform::image::PngReader::open(path);
    if (const auto* error = std::get_if<platform::Error>(&opened)) {
        const bool noPicture = error->code == platform::image::notPng;
        throw Failure{(noPicture ? "Could not read " : "Could not decode ") + name + ".", 3};
    }
    auto& reader = std::get<platform::image::PngReader>(opened);

    // The same allocation as makeRaster, so the raster is freed like any other; sides of at most 16384 keep
    // the count far from overflow, and a refusal is this picture being too large to hold.
    const std::int64_t width = reader.width(), height = reader.height();
    const std::size_t bytes = static_cast<std::size_t>(width * 4 * height + 63) / 64 * 64;
    Raster raster{width, height, width * 4, std::aligned_alloc(64, bytes)};
    if (!raster.data) throw Failure{"Could not decode " + name + ".", 3};
    if (reader.decode(raster.buffer())) {
        raster.free();
        throw Failure{"Could not decode " + name + ".", 3};
    }
    return raster;
}

void writeFrame(const Raster& raster, const std::filesystem::path& path) {
    if (auto error = platform::image::writePng(raster.buffer(), path)) {
        const bool created = error->code == platform::image::cannotWrite;
        throw Failure{(created ? "Could not write " : "Could not create ") + path.filename().string() + ".", 5};
    }
}
