#include "upscale-video/decode.h"

#include "upscale-video/libav.h"

namespace video {

void decodeChunk(const Source&, std::int64_t, std::int64_t, const std::filesystem::path&) {
    throw Stop{"Decoding is not there yet.", internalError};
}

}  // namespace video
