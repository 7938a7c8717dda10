#pragma once
// The engine's frame processor: a session runs the configuration's network on a thread of its own.
#include <memory>

#include "platform/video/video.h"

namespace platform::superres {
// Sessions start only on an EngineConfiguration; any other is refused with an error.
std::shared_ptr<video::Processor> makeProcessor();
}
