#pragma once
// The super-resolution engine behind platform/video: a CPU network with its model catalogue and store.
#include <memory>

#include "platform/video/video.h"

namespace platform::superres {
std::shared_ptr<video::Scaler> makeScaler();
}
