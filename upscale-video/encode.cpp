#include "upscale-video/encode.h"

#include "upscale-video/libav.h"

namespace video {

struct SegmentEncoder::State {};

SegmentEncoder::SegmentEncoder(const Source&, const Encoding&, std::int64_t, const std::filesystem::path&)
    : state_(std::make_unique<State>()) {}
SegmentEncoder::~SegmentEncoder() = default;
void SegmentEncoder::add(const std::filesystem::path&) { throw Stop{"Encoding is not there yet.", internalError}; }
void SegmentEncoder::finish() {}

}  // namespace video
