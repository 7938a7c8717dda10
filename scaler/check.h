#pragma once
// The capability report: one "check" event; never fails.
#include <optional>

#include "platform/video/video.h"

// model: the one upscale would take without --model; none when TARNVEL_MODEL names no model, which
// leaves the report without "model" and "revision", and its support and factors the default model's.
void check(std::optional<platform::video::Model> model);
