#pragma once
// The worker's command line, read in one place: the command word, the upscale job's options, and the
// network to run, from --model, else the TARNVEL_MODEL environment variable, for callers that can only
// pass the command line, else the animation network.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/video/video.h"

// check: the model upscale would take without --model; none when TARNVEL_MODEL names no model.
struct CheckCommand {
    std::optional<platform::video::Model> model;
};

struct UpscaleCommand {
    std::filesystem::path input, output;
    std::int64_t frames = 0;             // at least 1
    std::int64_t width = 0, height = 0;  // every output picture, at least 1
    platform::video::Model model = platform::video::Model::anime;
};

using Command = std::variant<CheckCommand, UpscaleCommand>;

// The command of the worker's arguments (without the program's name). Throws a Failure with status 2:
// the usage line for anything but "check" or "upscale" first, and for upscale what upscaleCommand throws.
// Words after "check" are ignored.
Command command(const std::vector<std::string>& arguments);

// The upscale command's options (the words after "upscale"), read in the order --input, --output,
// --frames, --width, --height, then the model, so that the first missing or bad one is the one reported.
UpscaleCommand upscaleCommand(const std::vector<std::string>& options);

// "anime" or "general", exactly; none for any other text.
std::optional<platform::video::Model> modelNamed(const std::string& name);

// TARNVEL_MODEL's model: anime when the variable is unset or empty, none when it names no model.
std::optional<platform::video::Model> environmentModel();

// --model's model when the option is given, else TARNVEL_MODEL's. Throws a Failure with status 2:
// "Missing --model." when the option is the last argument, "--model must be anime or general." for
// another value, and "TARNVEL_MODEL must be anime or general." for a variable that names no model.
platform::video::Model chosenModel(const std::vector<std::string>& options);
