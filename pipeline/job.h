#pragma once
// What the job's setup hands the frame loop: the job's values, fixed before the first picture.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/pixels/pixels.h"
#include "platform/video/video.h"

struct Job {
    std::filesystem::path input, output;
    std::int64_t frames = 0;                 // at least 1
    std::int64_t width = 0, height = 0;      // every output picture
    std::int64_t sourceWidth = 0, sourceHeight = 0;  // the first input picture, as read
    bool sideways = false;                   // taller than wide: pictures go to the scaler turned clockwise
    platform::video::Model model = platform::video::Model::anime;  // whose scaler runs the job
};

// The word, an underscore, the index with at least six digits, ".png": frame_000012.png.
std::string pictureName(const std::string& word, std::int64_t index);

// Runs every picture through the scaler, writes it and sends its "frame" event, then "done".
// The caller ends the session, on success and on failure.
void processPictures(const Job& job, platform::video::Processor& processor,
                     const std::shared_ptr<platform::pixels::Pool>& sourcePool,
                     const std::shared_ptr<platform::pixels::Pool>& destinationPool);
