// The job's setup against the scripted scaler: what is asked of the scaler in which order, which
// failure each refusal gives, and that the session is ended exactly when it was started.
#include <functional>
#include <optional>

#include "job_fixture.h"

namespace {

// Messages have no newline at this level, unlike the worker's standard error, where each line ends
// with one.
const std::string notSupported = "Apple's video upscaler is not supported on this Mac.";

// prepare changes a fresh workspace and its scripted scaler so that setup fails at one point.
// message and code are what the failure must then carry.
struct SetupCase {
    std::string name;
    std::function<void(Workspace&, scripted::Scaler&)> prepare;
    std::string message;
    std::int32_t code;
};

}  // namespace

// The first case has no input frames either and still gets the message about support, so support
// has to be checked before the first frame is read.
TEST(Setup, FailuresBeforeTheSessionSendNoEventAndStartNoSession) {
    const platform::Error downloadError{"VTErrorDomain", -17, "The network is down."};
    const SetupCase cases[] = {
        {"not supported, empty input folder", [](Workspace&, scripted::Scaler& s) { s.supported = false; },
         notSupported, 3},
        {"no first frame", [](Workspace&, scripted::Scaler&) {}, "Could not read frame_000000.png.", 3},
        {"no scale factor",
         [](Workspace& job, scripted::Scaler& s) {
             // The message names the source as 16x24, in its own orientation, although the scaler
             // is asked for it turned to landscape.
             job.frames(1, 16, 24);
             s.factors.clear();
         },
         "Apple's video upscaler cannot process a 16x24 source on this Mac.", 3},
        {"configuration refused",
         [](Workspace& job, scripted::Scaler& s) {
             job.frames(1, 16, 24);
             s.accepts = [](std::int64_t, std::int64_t, std::int64_t) { return false; };
         },
         "Apple's video upscaler cannot process a 16x24 source on this Mac.", 3},
        {"model download fails",
         [&](Workspace& job, scripted::Scaler& s) {
             job.frames(1, 16, 24);
             s.configuration->statuses = {platform::video::modelStatus::downloadRequired};
             // The handler is called with an error straight away. The expected message is built
             // from its domain and code; its description, "The network is down.", does not appear.
             s.configuration->onDownload = [&](platform::video::ModelHandler handler) { handler(downloadError); };
         },
         "macOS could not download Apple's upscaling model (VTErrorDomain -17). It needs an internet connection "
         "the first time.",
         4},
        {"model never arrives",
         [](Workspace& job, scripted::Scaler& s) {
             job.frames(1, 16, 24);
             // The only status scripted is downloading, so the job can end only by its own time
             // limit. The code is 4, as for a failed download.
             s.configuration->statuses = {platform::video::modelStatus::downloading};
         },
         "Apple's upscaling model did not finish downloading within 15 minutes.", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace job;
        c.prepare(job, *job.scaler.scaler);
        // Two frames are asked for though no case writes more than one. Each of these failures
        // comes before the second frame would matter.
        const Outcome outcome = job.run(2, 32, 48);
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->message, c.message);
        EXPECT_EQ(outcome.failure->code, c.code);
        // Download events may come before the failure, as in the two model cases. Any other line,
        // the start event included, is wrong.
        for (const auto& line : outcome.lines) EXPECT_EQ(line.rfind("{\"event\":\"model-download\"", 0), 0u) << line;
        EXPECT_EQ(job.count("makeProcessor"), 0);
        EXPECT_EQ(job.scaler->processor->ends, 0);
    }
}

TEST(Setup, NothingIsAskedOfTheScalerOrTheFilesWhenItIsNotSupported) {
    Workspace job;
    job.scaler->supported = false;
    // The frame is valid and present, so the missing support is the only reason left for the
    // failure.
    job.frames(1, 16, 24);
    EXPECT_EQ(job.run(1, 32, 48).failure->message, notSupported);
    EXPECT_EQ(*job.scaler->journal, std::vector<std::string>{"isSupported"});
}

TEST(Setup, AnEmptyFactorListFailsBeforeAnyConfiguration) {
    Workspace job;
    job.scaler->factors.clear();
    job.frames(1, 24, 16);
    job.run(1, 48, 32);
    // The whole journal is compared: no makeConfiguration may follow the empty list.
    EXPECT_EQ(*job.scaler->journal, (std::vector<std::string>{"isSupported", "supportedScaleFactors"}));
}

TEST(Setup, ConfiguresTheLandscapeTurnOfTheSource) {
    Workspace job;
    job.frames(1, 16, 24);
    // Refusing every configuration stops the job right after the request this test looks at.
    job.scaler->accepts = [](std::int64_t, std::int64_t, std::int64_t) { return false; };
    job.run(1, 32, 48);
    // The 16x24 source is asked for as 24x16, with factor 2 because 32x48 is twice its size.
    EXPECT_EQ(job.count("makeConfiguration 24x16x2"), 1);
}

// The larger of the two side ratios decides: 201x100 needs 2.01 in width and 1 in height, so
// factor 2 falls short and 4 is taken. No factor reaches 5, so 500x500 gets the largest, 4. For
// 50x50 the smallest is enough.
TEST(Setup, ChoosesTheSmallestFactorThatReachesTheRatio) {
    struct Case {
        std::int64_t width, height, factor;
    };
    // A 100x100 source, factors offered as 4 then 2: ratios 2.0, 2.01, 5.0 and 0.5.
    const Case cases[] = {{200, 200, 2}, {201, 100, 4}, {500, 500, 4}, {50, 50, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Workspace job;
        // The larger factor is offered first, so taking the first one that reaches the ratio would
        // wrongly give 4 for 200x200.
        job.scaler->factors = {4, 2};
        job.frames(1, 100, 100);
        const Outcome outcome = job.run(1, c.width, c.height);
        ASSERT_FALSE(outcome.failure) << outcome.failure->message;
        // The reconstruction is the source times the factor, 200x200 or 400x400, whatever output
        // size was asked for.
        const std::string size = std::to_string(100 * c.factor);
        ASSERT_FALSE(outcome.lines.empty());
        EXPECT_EQ(outcome.lines[0], "{\"event\":\"start\",\"frames\":1,\"output\":[" + std::to_string(c.width) + "," +
                                        std::to_string(c.height) + "],\"reconstruction\":[" + size + "," + size +
                                        "],\"scale_factor\":" + std::to_string(c.factor) +
                                        ",\"sideways\":false,\"source\":[100,100]}");
        EXPECT_EQ(job.scaler->configuration->factor, c.factor);
        // The picture has the width asked for and not the reconstruction's: for 50x50, the 200x200
        // reconstruction has been scaled down.
        EXPECT_EQ(pictures::read(job.picture(0)).width, static_cast<std::uint32_t>(c.width));
    }
}

// The limit is on the longer and the shorter side, not on the area: 1200x1200 has fewer pixels
// than 1920x1080 but is refused, because its shorter side is over 1080.
TEST(Setup, AcceptsSourcesUpTo1920x1080InEitherOrientation) {
    struct Case {
        std::uint32_t width, height;
        bool accepted;
    };
    const Case cases[] = {
        {1920, 1080, true}, {1080, 1920, true}, {1921, 1080, false}, {1080, 1921, false}, {1200, 1200, false}};
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        Workspace job;
        pictures::write(job.frame(0), c.width, c.height, [](std::uint32_t, std::uint32_t) { return pictures::blue; });
        // An accepted source goes as far as its first frame, which the scaler then refuses.
        job.scaler->refuseFrame = [](std::int64_t, bool) { return true; };
        const Outcome outcome = job.run(1, c.width, c.height);
        ASSERT_TRUE(outcome.failure);
        if (c.accepted) {
            EXPECT_EQ(outcome.failure->message, "Could not prepare frame 0 for Apple's video upscaler.");
            // Only the start event is out, since the scaler refused frame 0 before any picture was
            // finished.
            ASSERT_EQ(outcome.lines.size(), 1u);
            EXPECT_NE(outcome.lines[0].find("\"sideways\":" + std::string(c.width < c.height ? "true" : "false")),
                      std::string::npos);
            // The portrait source is turned, so both accepted sizes ask for the same
            // configuration.
            EXPECT_EQ(job.count("makeConfiguration 1920x1080x2"), 1);
        } else {
            EXPECT_EQ(outcome.failure->message,
                      "Apple's video upscaler accepts sources up to 1920x1080; this source is " + size + ".");
            EXPECT_EQ(outcome.failure->code, 3);
            EXPECT_TRUE(outcome.lines.empty());
            // A source over the limit is refused before the scaler is asked for its factors.
            EXPECT_EQ(job.count("supportedScaleFactors"), 0);
        }
    }
}

// The platform's error comes through in outcome.error with its own description, not as a failure
// with a message of the job's. The session never started, so ending it would be wrong.
TEST(Setup, ARefusedSessionEndsWithThePlatformsOwnErrorAndIsNotEnded) {
    Workspace job;
    job.frames(1, 24, 16);
    job.scaler->processor->startError = platform::Error{"VTErrorDomain", -12902, "The session could not be started."};
    const Outcome outcome = job.run(1, 48, 32);
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.error->description, "The session could not be started.");
    // The start event waits until the session has started, so a caller sees no line here.
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(job.scaler->processor->starts, 1);
    EXPECT_EQ(job.scaler->processor->ends, 0);
    EXPECT_EQ(job.count("sourcePixelBufferAttributes"), 0);
}

TEST(Setup, APoolThatCannotBeMadeEndsTheSessionOnce) {
    // The width of 0 is what the pool is refused for.
    const platform::pixels::Attributes refused{{platform::pixels::pixelFormatKey, platform::pixels::rgbaHalf},
                                               {platform::pixels::widthKey, 0},
                                               {platform::pixels::heightKey, 16}};
    // Only one side gets the bad attributes in each round, so the two pools are tested apart.
    for (bool destination : {false, true}) {
        SCOPED_TRACE(destination ? "destination pool" : "source pool");
        Workspace job;
        job.frames(1, 24, 16);
        (destination ? job.scaler->configuration->destination : job.scaler->configuration->source) = refused;
        const Outcome outcome = job.run(1, 48, 32);
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->message, "Could not allocate frame buffers (-6661).");
        EXPECT_EQ(outcome.failure->code, 6);
        EXPECT_TRUE(outcome.lines.empty());
        // The session has already started when the pools are made, so this failure must end it,
        // once, and ask nothing of the scaler afterwards.
        EXPECT_EQ(job.scaler->processor->ends, 1);
        EXPECT_EQ(job.scaler->journal->back(), "endSession");
    }
}

// Each model is a scaler of its own: the chosen one is asked everything, the other nothing.
TEST(Setup, TheChosenModelsScalerDoesTheJob) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::optional<std::string> variable;  // TARNVEL_MODEL
        bool general;
    };
    const Case cases[] = {
        {"neither", {}, std::nullopt, false},
        {"--model general", {"--model", "general"}, std::nullopt, true},
        {"TARNVEL_MODEL=general", {}, "general", true},
        {"--model anime over TARNVEL_MODEL=general", {"--model", "anime"}, "general", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace job;
        scripted::ScopedScaler general(platform::video::Model::general);
        // A factor of 3 only here lets the start event tell which scaler did the work, as the
        // workspace's own gives 2 for the same job.
        general->factors = {3};
        // Set before the job runs, because the choice of model is made during the run.
        ScopedEnvironment variable("TARNVEL_MODEL", c.variable);
        job.frames(1, 24, 16);
        const Outcome outcome = job.run(1, 48, 32, c.extra);
        ASSERT_FALSE(outcome.failure) << outcome.failure->message;
        ASSERT_EQ(outcome.lines.size(), 3u);
        EXPECT_NE(outcome.lines[0].find(c.general ? "\"scale_factor\":3" : "\"scale_factor\":2"), std::string::npos)
            << outcome.lines[0];
        const scripted::Scaler& used = c.general ? *general.scaler : *job.scaler.scaler;
        const scripted::Scaler& unused = c.general ? *job.scaler.scaler : *general.scaler;
        EXPECT_EQ(used.processor->starts, 1);
        EXPECT_EQ(used.processor->ends, 1);
        // An empty journal means the other scaler was not even asked whether it is supported.
        EXPECT_EQ(*unused.journal, std::vector<std::string>{});
    }
}

TEST(Setup, AModelThatIsNeitherFailsBeforeTheScalerIsAsked) {
    struct Case {
        std::vector<std::string> extra;
        std::optional<std::string> variable;
        std::string message;
    };
    const Case cases[] = {
        {{"--model", "photo"}, std::nullopt, "--model must be anime or general."},
        {{}, "photo", "TARNVEL_MODEL must be anime or general."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Workspace job;
        ScopedEnvironment variable("TARNVEL_MODEL", c.variable);
        // With a valid frame in place, only the model's name can cause the failure.
        job.frames(1, 24, 16);
        const Outcome outcome = job.run(1, 48, 32, c.extra);
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->message, c.message);
        EXPECT_EQ(outcome.failure->code, 2);
        EXPECT_TRUE(outcome.lines.empty());
        // The name is checked before anything else is asked, even isSupported.
        EXPECT_TRUE(job.scaler->journal->empty());
    }
}
