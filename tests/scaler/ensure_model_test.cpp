#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/failure.h"
#include "scaler/ensure_model.h"
#include "support/captured_output.h"
#include "support/scripted_scaler.h"
#include "support/virtual_time.h"

namespace {

using platform::video::modelStatus::downloading;
using platform::video::modelStatus::downloadRequired;
using platform::video::modelStatus::ready;

struct Outcome {
    std::vector<double> fractions;  // of the model-download lines, in order
    std::optional<Failure> failure;
};

// Runs ensureModel and reads back what it wrote; every line must be a model-download event.
Outcome waitFor(platform::video::Configuration& configuration) {
    Outcome outcome;
    CapturedOutput output;
    try {
        ensureModel(configuration);
    } catch (const Failure& failure) {
        outcome.failure = failure;
    }
    std::istringstream lines(output.text());
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_EQ(event.size(), 2u) << line;
        EXPECT_EQ(event.at("event"), "model-download") << line;
        outcome.fractions.push_back(event.at("fraction").get<double>());
    }
    return outcome;
}

// The first kept handler runs, with this error, at the given progress read.
void runHandlerAtRead(scripted::Configuration& configuration, std::size_t read,
                      std::optional<platform::Error> error = std::nullopt) {
    configuration.onProgressRead = [&configuration, read, error](std::size_t reads) {
        if (reads == read) configuration.keptHandlers.at(0)(error);
    };
}

TEST(EnsureModel, ReadyModelNeedsNothing) {
    scripted::ScopedScaler scaler;
    ScopedVirtualTime time;
    scaler->configuration->statuses = {ready};
    const Outcome outcome = waitFor(*scaler->configuration);
    EXPECT_FALSE(outcome.failure);
    EXPECT_TRUE(outcome.fractions.empty());
    EXPECT_EQ(*scaler->journal, std::vector<std::string>{"modelStatus"});
    EXPECT_EQ(time->clock, 0);
}

TEST(EnsureModel, HandlerThatRunsBeforeTheRequestReturnsEndsTheFirstWait) {
    // A model that is already downloading is requested all the same.
    for (std::int64_t first : {downloading, downloadRequired, std::int64_t{7}}) {
        SCOPED_TRACE(first);
        scripted::ScopedScaler scaler;
        ScopedVirtualTime time;
        scaler->configuration->statuses = {first, ready};
        scaler->configuration->onDownload = [](platform::video::ModelHandler handler) { handler(std::nullopt); };
        const Outcome outcome = waitFor(*scaler->configuration);
        EXPECT_FALSE(outcome.failure);
        EXPECT_EQ(outcome.fractions, std::vector<double>{1.0});
        EXPECT_EQ(scaler->configuration->downloads, 1);
        EXPECT_EQ(time->clock, 0);
    }
}

TEST(EnsureModel, ReportsProgressWhenItChangesAndEveryFiveSecondsOtherwise) {
    struct Case {
        const char* name;
        std::vector<float> progress;  // at successive polls, the last one repeating
        std::size_t handlerAt;        // the poll (one every 0.5 s) at which the download finishes
        std::vector<double> fractions;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        // Reports at 0.5, 5.5, 10.5 and 15.5 s; the handler runs at 20 s, 4.5 s after the last one.
        {"unchanged for 20 seconds", {0.375f}, 40, {0.375, 0.375, 0.375, 0.375, 1.0}},
        {"0.25, 0.25, 0.5", {0.25f, 0.25f, 0.5f}, 3, {0.25, 0.5, 1.0}},
        // A change restarts the five seconds: 0.5 first reported at 1 s, again at 6 s.
        {"a change restarts the repeat", {0.0f, 0.5f}, 12, {0.0, 0.5, 0.5, 1.0}},
        // The float is widened, never rounded to a shorter decimal.
        {"widened exactly", {0.1f}, 1, {static_cast<double>(0.1f), 1.0}},
        {"the end is reported even after 1 was", {1.0f}, 1, {1.0, 1.0}},
        // Another scaler's progress: past either end it is that end; not a number, it is the last one reported.
        {"past either end", {-inf, -0.5f, 2.0f, inf, 0.5f}, 5, {0.0, 1.0, 0.5, 1.0}},
        {"not a number before any progress", {nan, nan, 0.25f}, 3, {0.0, 0.25, 1.0}},
        {"not a number after a progress", {0.5f, nan}, 12, {0.5, 0.5, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::ScopedScaler scaler;
        ScopedVirtualTime time;
        scaler->configuration->statuses = {downloadRequired, ready};
        scaler->configuration->progress = c.progress;
        runHandlerAtRead(*scaler->configuration, c.handlerAt);
        const Outcome outcome = waitFor(*scaler->configuration);
        EXPECT_FALSE(outcome.failure);
        EXPECT_EQ(outcome.fractions, c.fractions);
        EXPECT_EQ(scaler->configuration->progressReads, c.handlerAt);
        EXPECT_EQ(time->clock, 0.5 * static_cast<double>(c.handlerAt));
    }
}

TEST(EnsureModel, HandlerOutcomeDecidesByTheStatusReadAfterIt) {
    struct Case {
        const char* name;
        std::optional<platform::Error> error;
        std::int64_t statusAfter;
        std::optional<std::string> message;  // none: a normal return
    };
    const Case cases[] = {
        {"no error, not ready", std::nullopt, downloadRequired,
         "macOS could not download Apple's upscaling model. It needs an internet connection the first time."},
        {"negative code", platform::Error{"tarnvel.model", -19740, "Gone."}, downloading,
         "macOS could not download Apple's upscaling model (tarnvel.model -19740). It needs an internet "
         "connection the first time."},
        {"positive code", platform::Error{"posix", 28, "No space left on device."}, downloadRequired,
         "macOS could not download Apple's upscaling model (posix 28). It needs an internet connection the "
         "first time."},
        {"an error is ignored when the model is ready", platform::Error{"posix", 5, "Input/output error."}, ready,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::ScopedScaler scaler;
        ScopedVirtualTime time;
        scaler->configuration->statuses = {downloadRequired, c.statusAfter};
        scaler->configuration->progress = {0.5f};
        runHandlerAtRead(*scaler->configuration, 2, c.error);
        const Outcome outcome = waitFor(*scaler->configuration);
        if (!c.message) {
            EXPECT_FALSE(outcome.failure);
            EXPECT_EQ(outcome.fractions, (std::vector<double>{0.5, 1.0}));
            continue;
        }
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->message, *c.message);
        EXPECT_EQ(outcome.failure->code, 4);
        EXPECT_EQ(outcome.fractions, std::vector<double>{0.5});  // no report of 1 for a failed download
    }
}

TEST(EnsureModel, GivesUpAtTheFirstPollAfterTheDeadlineWithReportsUntilThen) {
    scripted::ScopedScaler scaler;
    ScopedVirtualTime time;
    scaler->configuration->statuses = {downloadRequired};
    scaler->configuration->progress = {0.25f};
    const Outcome outcome = waitFor(*scaler->configuration);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->message, "Apple's upscaling model did not finish downloading within 15 minutes.");
    EXPECT_EQ(outcome.failure->code, 4);
    // At 900 s exactly the deadline has not passed; the poll at 900.5 s gives up after its report.
    EXPECT_EQ(time->clock, 900.5);
    EXPECT_EQ(outcome.fractions, std::vector<double>(181, 0.25));  // at 0.5, 5.5, ..., 900.5 s

    // The handler may still run after the wait gave up: it writes into a cell that nobody reads.
    ASSERT_EQ(scaler->configuration->keptHandlers.size(), 1u);
    scaler->configuration->keptHandlers[0](platform::Error{"posix", 110, "Timed out."});
}

TEST(EnsureModel, DeadlineIsOnTheWallClock) {
    scripted::ScopedScaler scaler;
    ScopedVirtualTime time;
    scaler->configuration->statuses = {downloadRequired};
    scaler->configuration->progress = {0.25f};
    // The wall clock jumps an hour ahead during the first wait: the first poll gives up.
    scaler->configuration->onProgressRead = [&](std::size_t reads) {
        if (reads == 1) time->wallStart += 3600;
    };
    const Outcome outcome = waitFor(*scaler->configuration);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code, 4);
    EXPECT_EQ(time->clock, 0.5);
    EXPECT_EQ(outcome.fractions, std::vector<double>{0.25});
}

TEST(EnsureModel, HandlerOnAnotherThread) {
    scripted::ScopedScaler scaler;  // the system's clocks: a real semaphore and a real thread
    scaler->configuration->statuses = {downloadRequired, ready};
    std::thread platformThread;
    scaler->configuration->onDownload = [&](platform::video::ModelHandler handler) {
        platformThread = std::thread([handler = std::move(handler)] { handler(std::nullopt); });
    };
    const Outcome outcome = waitFor(*scaler->configuration);
    platformThread.join();
    EXPECT_FALSE(outcome.failure);
    ASSERT_FALSE(outcome.fractions.empty());
    EXPECT_EQ(outcome.fractions.back(), 1.0);
}

}  // namespace
