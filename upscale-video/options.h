#pragma once
// The command line of tarnvel-upscale-video, read in one place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace video {

struct Options {
    std::filesystem::path input, output;
    int width = 0, height = 0;    // from --width and --height; 0 when --scale gives the size
    int scale = 0;                // from --scale: 2, 3 or 4
    std::string model = "anime";  // --model, else TARNVEL_MODEL as the worker reads it
    std::string codec = "h264";
    int quality = 18;            // --crf, else the codec's own default (defaultQuality)
    std::filesystem::path work;  // --work; empty for the default beside OUTPUT
    std::int64_t chunk = 0;      // --chunk; 0 for the default from the sizes (defaultChunk)
    bool overwrite = false, json = false;
    bool help = false, version = false;
    int shareIndex = -1, shareCount = 0;  // --share I/N: chunks k with k % N == I
    bool join = false;
};

// Reads GNU-style long options (--name value or --name=value, anywhere among the two file names,
// `--` ends them). Throws Stop(usageError) with one sentence for the first thing that is wrong.
// `modelVariable` is TARNVEL_MODEL's value when set; --model wins over it.
Options parseOptions(const std::vector<std::string>& arguments,
                     const std::optional<std::string>& modelVariable = std::nullopt);

// The text of --help.
std::string usage();

// The CRF a codec is given without --crf: visually transparent for the codec, close to x264's 18.
int defaultQuality(const std::string& codec);

// Frames a chunk, such that two chunks' pictures, source frames and enlarged pictures as PNG files of
// at most 3 bytes a pixel, stay within 1 GiB: at least 1.
std::int64_t defaultChunk(int sourceWidth, int sourceHeight, int width, int height);

// The work folder when --work is not given: beside OUTPUT, named after it, "OUTPUT.work".
std::filesystem::path defaultWork(const std::filesystem::path& output);

}  // namespace video
