/*
 * Checks how command-line arguments become a chosen model and a filled upscale command. A table
 * covers which source of the model wins and how exactly its name must be spelled, with
 * TARNVEL_MODEL set or unset around each row. The second test gives six options out of order and
 * reads the fields back.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/failure_of.h"

namespace {

using platform::video::Model;

TEST(ChosenModel, TheOptionThenTheVariableThenAnime) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> variable;  // TARNVEL_MODEL; none: unset
        std::optional<Model> model;           // none: the failure below
        std::string message;
    };
    const std::string badOption = "--model must be anime or general.";
    const std::string badVariable = "TARNVEL_MODEL must be anime or general.";
    // A bad option is not rescued by a good variable: an empty --model with TARNVEL_MODEL=general
    // still fails with the option's message.
    const Case cases[] = {
        {{}, std::nullopt, Model::anime, ""},
        {{}, "", Model::anime, ""},  // set but empty, as VAR= leaves it
        {{}, "general", Model::general, ""},
        {{}, "anime", Model::anime, ""},
        {{"--model", "general"}, std::nullopt, Model::general, ""},
        {{"--frames", "2", "--model", "general", "--width", "9"}, std::nullopt, Model::general, ""},
        {{"--model", "anime"}, "general", Model::anime, ""},
        {{"--model", "general"}, "Anime", Model::general, ""},  // the option decides; the variable is not read
        {{"--model=general"}, std::nullopt, Model::anime, ""},  // not the option: ignored like any other
        {{"--Model", "general"}, "anime", Model::anime, ""},
        {{"--model", "General"}, std::nullopt, std::nullopt, badOption},
        {{"--model", "general "}, std::nullopt, std::nullopt, badOption},
        {{"--model", ""}, "general", std::nullopt, badOption},
        {{"--model", "--model", "general"}, std::nullopt, std::nullopt, badOption},  // the first occurrence counts
        {{"--width", "9", "--model"}, "general", std::nullopt, "Missing --model."},
        {{}, "General", std::nullopt, badVariable},
        {{}, " general", std::nullopt, badVariable},
        {{"--frames", "2"}, "x4", std::nullopt, badVariable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + " TARNVEL_MODEL=" + c.variable.value_or("(unset)"));
        // Lives inside the loop so that each row gets its own value; an empty optional means
        // unset, which the table keeps apart from an empty string.
        ScopedEnvironment variable("TARNVEL_MODEL", c.variable);
        if (c.model) {
            EXPECT_EQ(chosenModel(c.arguments), *c.model);
            continue;
        }
        const Failure failure = failureOf([&] { chosenModel(c.arguments); });
        EXPECT_EQ(failure.code, 2);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(UpscaleCommand, EachOptionInItsPlace) {
    // Pins the variable to unset, so that the result depends on the arguments alone.
    ScopedEnvironment variable("TARNVEL_MODEL", std::nullopt);
    // The numbers are spelled to catch a careless reading: +36 must give 36, and 064 must give
    // decimal 64, where an octal reading would give 52.
    const UpscaleCommand job = upscaleCommand({"--height", "+36", "--model", "general", "--width", "064", "--frames",
                                               "2", "--output", "out", "--input", "in"});
    EXPECT_EQ(job.input, "in");
    EXPECT_EQ(job.output, "out");
    EXPECT_EQ(job.frames, 2);
    EXPECT_EQ(job.width, 64);
    EXPECT_EQ(job.height, 36);
    EXPECT_EQ(job.model, Model::general);
}

}  // namespace
