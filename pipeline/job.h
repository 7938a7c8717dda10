#pragma once
// What the job's setup hands the frame loop: the job's values, fixed before the first picture, and the plan
// that fixes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "platform/video/video.h"

struct Job {
    std::filesystem::path input, output;
    std::int64_t frames = 0;                         // at least 1
    std::int64_t width = 0, height = 0;              // every output picture
    std::int64_t sourceWidth = 0, sourceHeight = 0;  // the first input picture, from its header
    bool sideways = false;                           // taller than wide: pictures go to the scaler turned clockwise
    std::int64_t factor = 0;  // the scaler's enlargement, before the resampling to width x height
    platform::video::Model model = platform::video::Model::anime;  // whose scaler runs the job
};

// The job the command asks for on a first picture of sourceWidth x sourceHeight: sideways when it is taller than
// wide, and the smallest factor offered that reaches the requested size in both directions, the largest when none
// does (the resampling makes up the rest). `offered` gives the scaler's factors, in any order; it is asked only
// for a source within maximumLongEdge x maximumShortEdge, in either orientation. Fails with status 3:
// "Apple's video upscaler accepts sources up to 1920x1080; this source is WxH." for a larger source, and as
// cannotProcess when no factor is offered.
Job planJob(const UpscaleCommand& command, std::int64_t sourceWidth, std::int64_t sourceHeight,
            const std::function<std::vector<std::int64_t>()>& offered);

// "Apple's video upscaler cannot process a WxH source on this Mac.", status 3, with the job's source size.
Failure cannotProcess(const Job& job);

// The word, an underscore, the index with at least six digits, ".png": frame_000012.png.
std::string pictureName(const std::string& word, std::int64_t index);
