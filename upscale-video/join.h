#pragma once
// The output file: the encoded segments and the source's other streams, without re-encoding.
#include <filesystem>
#include <vector>

#include "upscale-video/probe.h"

namespace video {

// Joins the segments, in order and without re-encoding, with every other stream of the source
// (audio, subtitles, chapters, metadata, stream-copied) into `file`, in the container that
// `output`'s extension names (file is the temporary that the driver renames to output).
void join(const Source& source, const std::vector<std::filesystem::path>& segments, const std::filesystem::path& file,
          const std::filesystem::path& output);

}  // namespace video
