// Replaced by the engine's scaler.
#include "platform/superres/superres.h"
namespace platform::superres {
std::shared_ptr<video::Scaler> makeScaler() { return nullptr; }
}
