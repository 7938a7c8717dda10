/*
 * Tests the check line, the making of a configuration and the words for model statuses against
 * scripted scalers inside this process. The tests of check and of configurations put a scripted
 * scaler in place, set its answers and then make the call, in that order. The scaler's journal
 * records the calls it received, so a test can show which questions were asked, in what order, and
 * which were not. The expected lines are whole strings, so a key that should be absent fails the
 * comparison as surely as a wrong value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "scaler/check.h"
#include "scaler/configuration.h"
#include "support/captured_output.h"
#include "support/environment.h"
#include "support/scripted_scaler.h"

namespace {

// The line of `check`, with the model its command line reads.
std::string checkLine() {
    // The capture has to start before check writes. The command is parsed anew at each call, so a
    // caller sets TARNVEL_MODEL first; std::get throws if the words parse to another command.
    CapturedOutput output;
    check(std::get<CheckCommand>(command({"check"})).model);
    return output.text();
}

// Matches whole entries, so a configuration has to be named with its exact size and factor.
bool journalHas(const scripted::Scaler& scaler, const std::string& entry) {
    return std::find(scaler.journal->begin(), scaler.journal->end(), entry) != scaler.journal->end();
}

// Each case scripts one scaler and expects one line. Model and revision appear when a
// configuration could be made at the largest factor; otherwise both are left out and the rest of
// the line stays.
TEST(Check, OneLineForEveryKindOfScaler) {
    const std::string limits = R"({"event":"check","maximum_long_edge":1920,"maximum_short_edge":1080,)";
    struct Case {
        const char* name;
        bool supported;
        std::vector<std::int64_t> factors;
        std::vector<std::int64_t> statuses;
        std::function<bool(std::int64_t, std::int64_t, std::int64_t)> accepts;
        std::string line;
    };
    // Refuses every factor but 2. With factors 2 and 4, check asks at 4, is refused and leaves the
    // model out; it does not fall back to 2, which would have been accepted.
    const auto only2 = [](std::int64_t, std::int64_t, std::int64_t factor) { return factor == 2; };
    const Case cases[] = {
        {"not supported", false, {2, 4}, {2}, nullptr, limits + R"("scale_factors":[],"supported":false})"},
        {"factors as listed",
         true,
         {4, 2},
         {2},
         nullptr,
         limits + R"("model":"ready","revision":7,"scale_factors":[4,2],"supported":true})"},
        {"duplicates kept",
         true,
         {2, 4, 4, 3},
         {1},
         nullptr,
         limits + R"("model":"downloading","revision":7,"scale_factors":[2,4,4,3],"supported":true})"},
        {"no factors", true, {}, {2}, nullptr, limits + R"("scale_factors":[],"supported":true})"},
        {"largest refused", true, {2, 4}, {2}, only2, limits + R"("scale_factors":[2,4],"supported":true})"},
        {"status 0",
         true,
         {2},
         {0},
         nullptr,
         limits + R"("model":"download-required","revision":7,"scale_factors":[2],"supported":true})"},
        {"status 3",
         true,
         {2},
         {3},
         nullptr,
         limits + R"("model":"download-required","revision":7,"scale_factors":[2],"supported":true})"},
    };
    // Unset for the whole test, so a value in the developer's own environment cannot choose
    // another model.
    ScopedEnvironment model("TARNVEL_MODEL", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scaler for each case, so the journal and the download count start afresh.
        scripted::ScopedScaler scaler;
        scaler->supported = c.supported;
        scaler->factors = c.factors;
        scaler->accepts = c.accepts;
        scaler->configuration->statuses = c.statuses;
        scaler->configuration->revisionValue = 7;  // its own, not the default revision 3
        EXPECT_EQ(checkLine(), c.line + "\n");
        // It only asks: no download, no waiting.
        EXPECT_EQ(scaler->configuration->downloads, 0);
        // An unsupported scaler isn't even asked for its factors: the first case scripts 2 and 4,
        // yet its line has an empty list.
        EXPECT_EQ(journalHas(*scaler.scaler, "supportedScaleFactors"), c.supported);
        // rfind with position 0 can match only at the start, so this counts configurations of any
        // size and factor.
        const auto asked = std::count_if(scaler->journal->begin(), scaler->journal->end(),
                                         [](const std::string& e) { return e.rfind("makeConfiguration", 0) == 0; });
        if (c.supported && !c.factors.empty()) {
            // Only at the largest factor, whatever its place in the list.
            const std::int64_t largest = *std::max_element(c.factors.begin(), c.factors.end());
            // Once, even where the largest factor is listed twice: 2, 4, 4, 3 gives a single
            // request at 4.
            EXPECT_EQ(asked, 1);
            EXPECT_TRUE(journalHas(*scaler.scaler, "makeConfiguration 1920x1080x" + std::to_string(largest)));
        } else {
            EXPECT_EQ(asked, 0);
        }
    }
}

// The model is the one upscale takes without --model; a TARNVEL_MODEL that names none leaves it out.
TEST(Check, ReportsTheModelThatTarnvelModelNames) {
    const std::string limits = R"({"event":"check","maximum_long_edge":1920,"maximum_short_edge":1080,)";
    struct Case {
        std::optional<std::string> variable;
        std::string line;
        bool generalAsked;
    };
    const Case cases[] = {
        {std::nullopt, limits + R"("model":"ready","revision":7,"scale_factors":[2,4],"supported":true})", false},
        {"general", limits + R"("model":"downloading","revision":5,"scale_factors":[3],"supported":true})", true},
        {"anime", limits + R"("model":"ready","revision":7,"scale_factors":[2,4],"supported":true})", false},
        {"photo", limits + R"("scale_factors":[2,4],"supported":true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        ScopedEnvironment variable("TARNVEL_MODEL", c.variable);
        // Both scalers are in place at once, with different factors, statuses and revisions, so
        // the line itself shows which one answered: revision 7 is anime's and 5 is general's.
        scripted::ScopedScaler anime;
        scripted::ScopedScaler general(platform::video::Model::general);
        anime->configuration->revisionValue = 7;
        general->factors = {3};
        general->configuration->statuses = {platform::video::modelStatus::downloading};
        general->configuration->revisionValue = 5;
        EXPECT_EQ(checkLine(), c.line + "\n");
        // An empty journal means that the general scaler was asked nothing at all unless the
        // variable names it.
        EXPECT_EQ(general->journal->empty(), !c.generalAsked);
        // An unset optional differs from any string, so the unset case expects the request as
        // "anime" does. For "photo" the line still lists anime's factors 2 and 4, but no
        // configuration is made.
        EXPECT_EQ(journalHas(*anime.scaler, "makeConfiguration 1920x1080x4"),
                  c.variable != "general" && c.variable != "photo");
    }
}

TEST(Configuration, FixedSettingsAndTheDefaultRevisionReadAnew) {
    scripted::ScopedScaler scaler;
    scaler->factors = {2, 3};
    ASSERT_TRUE(scaler::configuration(640, 360, 3, platform::video::Model::anime));
    // A reference to the scaler's one scripted configuration, so after the second call below it
    // shows what that call asked for.
    const scripted::Configuration& made = *scaler->configuration;
    EXPECT_EQ(std::vector({made.width, made.height, made.factor}), std::vector<std::int64_t>({640, 360, 3}));
    EXPECT_EQ(made.inputType, 1);
    EXPECT_FALSE(made.usePrecomputedFlow);
    EXPECT_EQ(made.qualityPrioritization, 1);
    EXPECT_EQ(made.revisionAsked, 3);
    // The default revision is read before the configuration is made, because it is passed on to
    // it.
    EXPECT_EQ(*scaler->journal, (std::vector<std::string>{"defaultRevision", "makeConfiguration 640x360x3"}));

    // Changed between two calls: a revision kept from the first would still be 3 in the second.
    scaler->defaultRevisionValue = 9;
    ASSERT_TRUE(scaler::configuration(640, 360, 2, platform::video::Model::anime));
    EXPECT_EQ(made.revisionAsked, 9);
}

// One request has a factor that isn't listed, the other a long edge of 1921 against the limit of
// 1920 in the check line. Both give null.
TEST(Configuration, RefusedIsNoneAndNothingElse) {
    scripted::ScopedScaler scaler;
    scaler->factors = {2};
    EXPECT_EQ(scaler::configuration(1920, 1080, 4, platform::video::Model::anime), nullptr);
    EXPECT_EQ(scaler::configuration(1921, 1080, 2, platform::video::Model::anime), nullptr);
    // Each refusal leaves just two entries, so there is no second attempt with another size or
    // factor, and the scaler itself does the refusing.
    EXPECT_EQ(*scaler->journal, (std::vector<std::string>{"defaultRevision", "makeConfiguration 1920x1080x4",
                                                          "defaultRevision", "makeConfiguration 1921x1080x2"}));
}

// Only 2 and 1 have words of their own. Any other status, negative or out of range, falls to
// download-required, so an unknown value is not taken for a model that is ready.
TEST(ModelState, WordForEveryStatus) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {2, "ready"},
        {1, "downloading"},
        {0, "download-required"},
        {3, "download-required"},
        {-1, "download-required"},
        {INT64_MIN, "download-required"},
    };
    for (const auto& [status, word] : cases) EXPECT_EQ(modelState(status), word) << status;
}

}  // namespace
