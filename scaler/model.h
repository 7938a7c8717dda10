#pragma once
// Which network the scaler runs: the --model option, else the TARNVEL_MODEL environment variable,
// for callers that can only pass the command line, else the animation network.
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video.h"

// "anime" or "general", exactly; none for any other text.
std::optional<platform::video::Model> modelNamed(const std::string& name);

// TARNVEL_MODEL's model: anime when the variable is unset or empty, none when it names no model.
std::optional<platform::video::Model> environmentModel();

// --model's model when the option is given, else TARNVEL_MODEL's. Throws a Failure with status 2:
// "Missing --model." when the option is the last argument, "--model must be anime or general." for
// another value, and "TARNVEL_MODEL must be anime or general." for a variable that names no model.
platform::video::Model chosenModel(const std::vector<std::string>& arguments);
