/*
 * Turns a model's name into its enum value, with the command line taking precedence over the
 * environment. An unknown name travels as an empty optional until chosenModel turns it into a
 * Failure with status 2.
 */
#include "scaler/model.h"

#include <algorithm>
#include <cstdlib>

#include "main/failure.h"
#include "main/option.h"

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

platform::video::Model chosenModel(const std::vector<std::string>& arguments) {
    if (std::find(arguments.begin(), arguments.end(), "--model") != arguments.end()) {
        // A bad option value ends in the throw below; it does not fall back to the variable.
        if (auto model = modelNamed(option(arguments, "--model"))) return *model;
        throw Failure{"--model must be anime or general.", 2};
    }
    if (auto model = environmentModel()) return *model;
    throw Failure{"TARNVEL_MODEL must be anime or general.", 2};
}
