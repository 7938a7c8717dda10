#pragma once
// The scaler configuration with the worker's fixed settings, and the word for a model status.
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
