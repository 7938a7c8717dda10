#include "upscale-video/probe.h"

#include "upscale-video/libav.h"

namespace video {

Source probe(const std::filesystem::path& path) {
    throw Stop{"Cannot read " + path.string() + " yet.", internalError};
}

void checkContainer(const Source&, const std::filesystem::path&, const std::string&) {}

}  // namespace video
