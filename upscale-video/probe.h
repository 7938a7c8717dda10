#pragma once
// What the program learns of a source before any work: its video stream's size, times and colours, and
// the other streams that the output carries along.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "upscale-video/status.h"

namespace video {

// libav's AVCOL_* values as ints.
struct Colour {
    int matrix, range, primaries, transfer;
};

struct Source {
    std::string path;
    int width = 0, height = 0;             // of the video stream's frames
    int stream = -1;                       // index of the video stream
    int timeBaseNum = 1, timeBaseDen = 1;  // the video stream's time base
    std::vector<std::int64_t> times;       // every frame's presentation time, in presentation order
    std::int64_t startTime = 0;            // container start offset (AV_TIME_BASE units)
    double frameRate = 0;                  // average, for the encoder's nominal rate
    Colour colour{};                       // as tagged; untagged follows the usual size rule
    std::vector<std::string> others;       // one line per other stream (index, type, codec), for messages
    int aspectNum = 1, aspectDen = 1;      // the shape of a source pixel (sample aspect ratio), 1:1 untagged
    std::int64_t frames() const { return std::ssize(times); }
};

// Throws Stop(inputError) with one clear sentence: not a video, no video stream, damaged.
// Reads every packet of the video stream once (no decoding) to count frames and learn their times.
Source probe(const std::filesystem::path& path);

// Throws Stop(outputError) before any work when OUTPUT's container (from its extension) cannot hold
// a stream of the source as it is: names the stream and ".mkv". Also for an unknown extension.
void checkContainer(const Source& source, const std::filesystem::path& output, const std::string& codec);

}  // namespace video
