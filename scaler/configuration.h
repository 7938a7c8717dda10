#pragma once
// The scaler configuration with the worker's fixed settings, the word for a model status, and
// making sure the model is on the machine before frames are processed.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/video/video.h"

namespace scaler {
// A configuration of the model's scaler for width x height at factor, made with the class's default
// revision as read now; none when the scaler cannot process that size at that factor here. In a
// namespace, so that the call needs no :: beside a variable of the same name.
std::shared_ptr<platform::video::Configuration> configuration(std::int64_t width, std::int64_t height,
                                                              std::int64_t factor, platform::video::Model model);
}  // namespace scaler

// "ready" (2), "downloading" (1) or "download-required" (anything else).
std::string modelState(std::int64_t status);

// Returns once the model is ready, downloading it first when it is not, with "model-download" events
// while it waits; throws a Failure (status 4) when the download fails or does not finish within
// modelDownloadDeadline seconds of wall-clock time.
void ensureModel(platform::video::Configuration& configuration);
inline void ensureModel(const std::shared_ptr<platform::video::Configuration>& configuration) {
    ensureModel(*configuration);
}
