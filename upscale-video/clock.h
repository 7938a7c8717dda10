#pragma once
// Seconds on the monotonic clock, for the stages' times and the progress's rates.
#include <chrono>

namespace video {

inline double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace video
