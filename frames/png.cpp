#include "frames/png.h"

#include <string>
#include <variant>

#include "cli/failure.h"
#include "platform/files/durable.h"
#include "platform/png/decode.h"
#include "platform/png/encode.h"

namespace {

[[noreturn]] void refuse(const platform::Error& error, const std::filesystem::path& path) {
    const bool noPicture = error.code == platform::png::notPng;
    throw Failure{(noPicture ? "Could not read " : "Could not decode ") + path.filename().string() + ".", 3};
}

// The file's header is shown to accept before the rest of the file is read. The whole file is a second read,
// of whatever is at path by then: a file replaced in between shows accept the size that is decoded as well.
platform::png::PngReader open(const std::filesystem::path& path,
                              const std::function<void(std::int64_t width, std::int64_t height)>& accept) {
    std::pair<std::int64_t, std::int64_t> accepted{-1, -1};
    if (accept) {
        const auto size = platform::png::PngReader::size(path);
        if (const auto* error = std::get_if<platform::Error>(&size)) refuse(*error, path);
        accepted = std::get<0>(size);
        accept(accepted.first, accepted.second);
    }
    auto opened = platform::png::PngReader::open(path);
    if (const auto* error = std::get_if<platform::Error>(&opened)) refuse(*error, path);
    auto& reader = std::get<platform::png::PngReader>(opened);
    if (accept && accepted != std::pair<std::int64_t, std::int64_t>{reader.width(), reader.height()})
        accept(reader.width(), reader.height());
    return std::move(reader);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> frameSize(const std::filesystem::path& path) {
    const platform::png::PngReader reader = open(path, {});
    return {reader.width(), reader.height()};
}

Raster readFrame(const std::filesystem::path& path,
                 const std::function<void(std::int64_t width, std::int64_t height)>& accept) {
    platform::png::PngReader reader = open(path, accept);
    const std::string name = path.filename().string();
    Raster raster;
    // Sides of at most largestSide keep the byte count far from overflow: a refusal is this picture being too
    // large to hold.
    if (allocateRaster(reader.width(), reader.height(), raster)) throw Failure{"Could not decode " + name + ".", 3};
    if (reader.decode(raster.view())) throw Failure{"Could not decode " + name + ".", 3};
    return raster;
}

void writeFrame(const Raster& raster, const std::filesystem::path& path, platform::files::Unsynced* unsynced) {
    const auto writeBack = [&] {
        if (unsynced) unsynced->startWriteBack();
    };
    platform::files::DurableFile written;
    if (auto error = platform::png::writePng(raster.view(), path, {}, writeBack, unsynced ? &written : nullptr)) {
        const bool created = error->code == platform::png::cannotWrite;
        throw Failure{(created ? "Could not write " : "Could not create ") + path.filename().string() + ".", 5};
    }
    std::filesystem::path failed;
    if (unsynced && unsynced->add(std::move(written), failed))
        throw Failure{"Could not write " + failed.filename().string() + ".", 5};
}

void syncFrames(platform::files::Unsynced& unsynced) {
    std::filesystem::path failed;
    if (!unsynced.sync(failed)) return;
    // The folder's names are the last pictures' too: a failure there is reported for the last one.
    const std::filesystem::path& picture = failed == unsynced.folder() ? unsynced.last() : failed;
    throw Failure{"Could not write " + picture.filename().string() + ".", 5};
}
