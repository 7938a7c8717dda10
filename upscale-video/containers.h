#pragma once
// Which containers the output may be, and which streams each of them can hold as they are.
#include <filesystem>
#include <string>

#include "upscale-video/libav.h"

namespace video {

// The container that the output's extension names (.mkv, .mp4, .m4v, .mov, .webm), or null.
const AVOutputFormat* containerOf(const std::filesystem::path& output);

// libav's codec for the codec names of the command line: h264, h265, av1, ffv1.
AVCodecID videoCodecId(const std::string& codec);

// Whether the container can hold a stream of the source with these parameters (and metadata) as it is,
// without re-encoding; and a video stream that our encoder of this codec makes.
bool holds(const AVOutputFormat& format, const AVCodecParameters& parameters, const AVDictionary* metadata);
bool holds(const AVOutputFormat& format, AVCodecID video);

// Whether a stream of the source goes into the output at all: streams that carry no codec libav knows
// (a QuickTime timecode track, for one) no container here can take, and the muxers remake what they hold.
bool carried(const AVStream& stream);

// The extension of a container that holds the video as `video` and every other stream of the input:
// .mkv where it can, else .mov or .mp4.
std::string suggestion(const AVFormatContext& input, int videoStream, AVCodecID video);

// The input opened with its streams known; Stop(inputError) when it cannot be read.
av::Input openSource(const std::filesystem::path& path);

// The index of the film's video stream (not cover art), or -1.
int videoStream(AVFormatContext& input);

}  // namespace video
