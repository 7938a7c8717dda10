/*
 * Moves pictures between PNG files and rasters, and turns the platform's error values into Failure
 * exceptions: status 3 when reading, 5 when writing. frameSize and readFrame both go through open,
 * so they refuse an unreadable file in the same words; only readFrame goes on to allocate and
 * decode. The raster reaches its caller only after decoding has succeeded.
 */
#include "frames/png.h"

#include <string>
#include <variant>

#include "main/failure.h"
#include "platform/image/decode.h"
#include "platform/image/encode.h"

namespace {

// Never returns, so open can take the success value straight after each check.
[[noreturn]] void refuse(const platform::Error& error, const std::filesystem::path& path) {
    const bool noPicture = error.code == platform::image::notPng;
    throw Failure{(noPicture ? "Could not read " : "Could not decode ") + path.filename().string() + ".", 3};
}

// The file's header is shown to accept before the rest of the file is read.
platform::image::PngReader open(const std::filesystem::path& path,
                                const std::function<void(std::int64_t width, std::int64_t height)>& accept) {
    if (accept) {
        const auto size = platform::image::PngReader::size(path);
        if (const auto* error = std::get_if<platform::Error>(&size)) refuse(*error, path);
        const auto [width, height] = std::get<0>(size);
        accept(width, height);
    }
    auto opened = platform::image::PngReader::open(path);
    if (const auto* error = std::get_if<platform::Error>(&opened)) refuse(*error, path);
    // std::get gives an lvalue inside the local variant, so without the move the return would ask
    // for a copy.
    return std::move(std::get<platform::image::PngReader>(opened));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> frameSize(const std::filesystem::path& path) {
    const platform::image::PngReader reader = open(path, {});
    return {reader.width(), reader.height()};
}

Raster readFrame(const std::filesystem::path& path,
                 const std::function<void(std::int64_t width, std::int64_t height)>& accept) {
    platform::image::PngReader reader = open(path, accept);
    // Sides of at most largestSide keep the byte count far from overflow: a refusal is this picture being too
    // large to hold.
    const std::string name = path.filename().string();
    Raster raster;
    if (allocateRaster(reader.width(), reader.height(), raster)) throw Failure{"Could not decode " + name + ".", 3};
    if (reader.decode(raster.buffer())) {
        // Raster has no destructor, so the pixels go back before the throw. A failed
        // allocateRaster leaves nothing to free.
        raster.free();
        throw Failure{"Could not decode " + name + ".", 3};
    }
    return raster;
}

void writeFrame(const Raster& raster, const std::filesystem::path& path) {
    if (auto error = platform::image::writePng(raster.buffer(), path)) {
        // Every code other than cannotWrite is reported as a failure to create the file.
        const bool created = error->code == platform::image::cannotWrite;
        throw Failure{(created ? "Could not write " : "Could not create ") + path.filename().string() + ".", 5};
    }
}

void removeAbandonedPictures(const std::filesystem::path& folder,
                             const std::function<bool(const std::string&)>& ours) {
    platform::image::removeAbandoned(folder, ours);
}
