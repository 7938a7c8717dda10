#pragma once
// The model catalogue: which networks we ship, the files of each with their sizes and sums, and the
// folder the worker takes them from (the model source, laid out beside the executable).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/video/video.h"

namespace platform::superres {

// The revision of the network behind every configuration; configurations of no other are made.
constexpr std::int64_t networkRevision = 1;

struct ModelFile {
    std::string name;
    std::uint64_t size;
    std::string sha256;  // lower-case hexadecimal
};

// The network of one model for one scale factor: its ncnn description and weights.
struct ModelFiles {
    video::Model network;
    std::int64_t factor;
    ModelFile param;
    ModelFile bin;
    // The engine's own bicubic reduction after a network that enlarges more than the factor; 1 for
    // none. The animation files for x2 and x3 end in theirs.
    double reduction = 1;
    std::uint64_t bytes() const { return param.size + bin.size; }
};

// Every network we know, by model, then ascending by factor.
const std::vector<ModelFiles>& models();
// None for a factor the model has no network for.
const ModelFiles* modelFor(std::int64_t factor, video::Model network = video::Model::anime);

// <dir>/share/tarnvel-video-upscaler/models (a build tree), else <dir>/../share/... (an installed tree),
// where dir holds the executable; the first when neither exists.
std::filesystem::path modelSourceBeside(const std::filesystem::path& executable);
// The model source of this process, found from /proc/self/exe.
std::filesystem::path modelSource();

// The model's factors whose two files are in the source folder, ascending; empty when the folder is
// missing.
std::vector<std::int64_t> offeredFactors(const std::filesystem::path& source,
                                         video::Model network = video::Model::anime);

}  // namespace platform::superres
