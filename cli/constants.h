#pragma once
// Process-wide constants: the largest source, and how long the worker waits for the scaler.
#include <cstdint>

#include "platform/superres/models/configuration.h"

// The largest source, in either orientation: the largest frame the engine takes, which is landscape.
constexpr std::int64_t maximumLongEdge = platform::superres::maximumFrameWidth;
constexpr std::int64_t maximumShortEdge = platform::superres::maximumFrameHeight;

// The waits in whole minutes, as their failures' sentences give them, and in seconds, as the clocks count.
constexpr int modelDownloadMinutes = 15;  // of wall-clock time
constexpr int frameMinutes = 2;           // on the monotonic clock, from the frame's submission
constexpr double modelDownloadDeadline = modelDownloadMinutes * 60.0;
constexpr double frameDeadline = frameMinutes * 60.0;
