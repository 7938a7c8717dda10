#pragma once
// What a processing session needs of the configuration it starts on.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.h"
#include "platform/video/video.h"

namespace platform::superres {

class EngineConfiguration : public video::Configuration {
public:
    virtual std::int64_t frameWidth() const = 0;  // source frames, landscape
    virtual std::int64_t frameHeight() const = 0;
    virtual std::int64_t scaleFactor() const = 0;  // the result is factor times wider and higher
    // The bicubic reduction the engine adds after a network that has none of its own; 1 for none.
    virtual double reduction() const { return 1; }
    // The configuration's .param and .bin in the model store, checked against their sums; or why not.
    virtual std::optional<Error> modelFiles(std::filesystem::path& param, std::filesystem::path& bin) const = 0;
};

}  // namespace platform::superres
