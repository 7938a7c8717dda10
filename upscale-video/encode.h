#pragma once
// One chunk's enlarged pictures as a segment file of the output's video stream.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "upscale-video/probe.h"

namespace video {

struct Encoding {
    std::string codec = "h264";  // "h264" (libx264), "h265" (libx265), "av1" (libsvtav1), "ffv1"
    int quality = 18;            // CRF (ignored by ffv1)
    int width = 0, height = 0;   // the pictures' size
    int threads = 4;             // fixed in the plan, never from the machine
};

// Encodes one chunk into a segment file, picture by picture as the worker finishes them: add() takes
// the next picture (an RGB PNG of width x height) and gives it the source time of frame
// firstFrame + its index; finish() flushes and closes. BT.709 tags from 1280x720 up, else BT.601;
// limited range yuv420p (ffv1: the pictures' RGB kept exactly, as bgr0).
// Same pictures + same Encoding => same segment bytes on any machine. The segment (a NUT file) is
// written under a temporary name beside its own and appears under it, synced to the disk with its name,
// when finish() returns; an encoder destroyed before that leaves nothing.
class SegmentEncoder {
public:
    SegmentEncoder(const Source& source, const Encoding& encoding, std::int64_t firstFrame,
                   const std::filesystem::path& segment);
    ~SegmentEncoder();
    SegmentEncoder(const SegmentEncoder&) = delete;
    SegmentEncoder& operator=(const SegmentEncoder&) = delete;
    void add(const std::filesystem::path& picture);
    void finish();
    // Seconds in which pictures were being decoded, converted or encoded, and finish() took.
    double busySeconds() const;

private:
    struct State;  // libav's objects, kept out of this header
    std::unique_ptr<State> state_;
};

}  // namespace video
