#include "upscale-video/join.h"

#include "upscale-video/libav.h"

namespace video {

void join(const Source&, const std::vector<std::filesystem::path>&, const std::filesystem::path&,
          const std::filesystem::path&) {
    throw Stop{"Joining is not there yet.", internalError};
}

}  // namespace video
