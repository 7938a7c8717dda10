#pragma once
// The engine's frame processor: a session runs the configuration's network on a thread of its own.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/video.h"

namespace platform::superres {
// Sessions start only on an EngineConfiguration; any other is refused with an error.
std::shared_ptr<video::Processor> makeProcessor();

// What a session's network may take (UpscalerOptions::memoryBudget) for source frames of width x height
// enlarged `factor` times: the session's share of memory less the frames held beside the network while it
// runs; none when they take it all.
std::size_t networkBudget(std::int64_t width, std::int64_t height, std::int64_t factor);
}  // namespace platform::superres
