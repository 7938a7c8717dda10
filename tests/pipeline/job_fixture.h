#pragma once
// Runs upscale in this process against the scripted scaler in virtual time, in a folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "picture_files.h"
#include "pipeline/stages.h"
#include "pipeline/upscale.h"
#include "platform/error.h"
#include "support/captured_output.h"
#include "support/environment.h"
#include "support/scripted_scaler.h"
#include "support/temporary_folder.h"
#include "support/virtual_time.h"

using Folder = TemporaryFolder;

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

struct Outcome {
    std::vector<std::string> lines;  // standard output, one event a line
    std::optional<Failure> failure;
    std::optional<platform::Error> error;  // the platform's own, when the session did not start
};

// An input and an output folder, and the input pictures made in them.
struct PictureFolders {
    Folder folder;
    std::filesystem::path input = folder.path / "in", output = folder.path / "out";

    PictureFolders() {
        std::filesystem::create_directory(input);
        std::filesystem::create_directory(output);
    }

    std::filesystem::path frame(int index) const { return input / numbered("frame", index); }
    std::filesystem::path picture(int index) const { return output / numbered("picture", index); }
    // frame_000012.png and the like, as the worker names them.
    static std::string numbered(const std::string& word, int index) {
        const std::string digits = std::to_string(index);
        return word + "_" + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits + ".png";
    }
    // Input pictures 0 .. count - 1, each in red, green, blue and white quarters.
    void frames(int count, std::uint32_t width, std::uint32_t height) const {
        for (int i = 0; i < count; ++i) pictures::write(frame(i), width, height, pictures::quarters(width, height));
    }
};

struct Workspace : PictureFolders {
    scripted::ScopedScaler scaler;
    ScopedVirtualTime time;
    ScopedEnvironment model{"TARNVEL_MODEL", std::nullopt};
    StageObserver* observer = nullptr;  // given to upscale

    // extra: arguments after the five options.
    Outcome run(std::int64_t frames, std::int64_t width, std::int64_t height,
                const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments{"--input",  input.string(),         "--output", output.string(),
                                           "--frames", std::to_string(frames), "--width",  std::to_string(width),
                                           "--height", std::to_string(height)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Outcome outcome;
        CapturedOutput output;
        try {
            upscale(upscaleCommand(arguments), observer);
        } catch (const Failure& failure) {
            outcome.failure = failure;
        } catch (const platform::Error& error) {
            outcome.error = error;
        }
        outcome.lines = linesOf(output.text());
        return outcome;
    }

    long count(const std::string& call) const {
        return std::count(scaler->journal->begin(), scaler->journal->end(), call);
    }
};
