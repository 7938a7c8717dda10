#pragma once
// The model catalogue: which networks we ship, the files of each with their sizes and sums, and the
// folder the worker takes them from (the model source, laid out beside the executable).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::superres {

// The revision of the network behind every configuration; configurations of no other are made.
constexpr std::int64_t networkRevision = 1;

struct ModelFile {
    std::string name;
    std::uint64_t size;
    std::string sha256;  // lower-case hexadecimal
};

// The network for one scale factor: its ncnn description and weights.
struct Model {
    std::int64_t factor;
    ModelFile param;
    ModelFile bin;
    std::uint64_t bytes() const { return param.size + bin.size; }
};

// Every network we know, ascending by factor.
const std::vector<Model>& models();
const Model* modelFor(std::int64_t factor);  // none for a factor we have no network for

// <dir>/share/tarnvel-video-upscaler/models (a build tree), else <dir>/../share/... (an installed tree),
// where dir holds the executable; the first when neither exists.
std::filesystem::path modelSourceBeside(const std::filesystem::path& executable);
// The model source of this process, found from /proc/self/exe.
std::filesystem::path modelSource();

// The factors whose two files are in the source folder, ascending; empty when the folder is missing.
std::vector<std::int64_t> offeredFactors(const std::filesystem::path& source);

}  // namespace platform::superres
