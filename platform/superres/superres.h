#pragma once
// The super-resolution engine behind platform/video: CPU networks with their model catalogue and store.
#include <memory>

#include "platform/video/video.h"

namespace platform::superres {
// The scaler of one model, with the model source beside this process's executable.
std::shared_ptr<video::Scaler> makeScaler(video::Model model = video::Model::anime);
// Installs the engine's scaler for every model.
void installScalers();
}  // namespace platform::superres
