#pragma once
// What the job's setup hands the frame loop: the job's values, fixed before the first picture.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/video/video.h"

struct Job {
    std::filesystem::path input, output;
    std::int64_t frames = 0;                 // at least 1
    std::int64_t width = 0, height = 0;      // every output picture
    std::int64_t sourceWidth = 0, sourceHeight = 0;  // the first input picture, from its header
    bool sideways = false;                   // taller than wide: pictures go to the scaler turned clockwise
    std::int64_t factor = 0;                 // the scaler's enlargement, before the resampling to width x height
    platform::video::Model model = platform::video::Model::anime;  // whose scaler runs the job
};

// The word, an underscore, the index with at least six digits, ".png": frame_000012.png.
std::string pictureName(const std::string& word, std::int64_t index);
