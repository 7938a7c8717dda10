#pragma once
// Frames of the source as numbered RGB PNG pictures, the worker's input.
#include <cstdint>
#include <filesystem>

#include "upscale-video/probe.h"

namespace video {

// Writes frames [first, first + count) of the source, in presentation order, into folder as
// frame_000000.png, frame_000001.png, ... (numbered from 0 within the chunk), 8-bit RGB converted with
// the source's own matrix and range. Frame-exact: seeks to a keyframe before `first` and skips by the
// probed times; every frame exactly once. Throws Stop(codecError) or Stop(diskError).
void decodeChunk(const Source& source, std::int64_t first, std::int64_t count, const std::filesystem::path& folder);

}  // namespace video
