#pragma once
// Process-wide constants.
#include <cstdint>

constexpr std::int64_t maximumLongEdge = 1920;
constexpr std::int64_t maximumShortEdge = 1080;
constexpr double modelDownloadDeadline = 900.0;  // seconds of wall-clock time
