#include "cli/command.h"

#include <algorithm>
#include <cstdlib>

#include "cli/failure.h"
#include "cli/option.h"

namespace {

// Callers match this line exactly, whatever name the program was started under; --model is
// documented in README and the manual page instead.
const char* const usage =
    "Usage: tarnvel-video-upscaler check | upscale --input <dir> --output <dir> --frames <n> --width <w> "
    "--height <h>";

}  // namespace

Command command(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw Failure{usage, 2};
    if (arguments[0] == "check") return CheckCommand{environmentModel()};
    if (arguments[0] == "upscale")
        return upscaleCommand(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    throw Failure{usage, 2};
}

UpscaleCommand upscaleCommand(const std::vector<std::string>& options) {
    UpscaleCommand job;
    job.input = option(options, "--input");
    job.output = option(options, "--output");
    job.frames = positive(options, "--frames");
    job.width = positive(options, "--width");
    job.height = positive(options, "--height");
    job.model = chosenModel(options);
    return job;
}

std::optional<platform::video::Model> modelNamed(const std::string& name) {
    if (name == "anime") return platform::video::Model::anime;
    if (name == "general") return platform::video::Model::general;
    return std::nullopt;
}

std::optional<platform::video::Model> environmentModel() {
    const char* value = std::getenv("TARNVEL_MODEL");
    // An empty variable is one that is not set, as a shell's VAR= leaves it.
    if (!value || !*value) return platform::video::Model::anime;
    return modelNamed(value);
}

platform::video::Model chosenModel(const std::vector<std::string>& options) {
    if (std::find(options.begin(), options.end(), "--model") != options.end()) {
        if (auto model = modelNamed(option(options, "--model"))) return *model;
        throw Failure{"--model must be anime or general.", 2};
    }
    if (auto model = environmentModel()) return *model;
    throw Failure{"TARNVEL_MODEL must be anime or general.", 2};
}
