/*
 * Checks how a worker process is started, listened to and stopped, with small shell scripts in
 * place of the real one. A script's output lines reach the caller's callback as JSON events, and a
 * failure comes out as a video::Stop with a message and a status. Most runs go through one helper
 * that records the events, the Stop and the time taken; tests that need a callback of their own
 * call runWorker directly. Time limits well below the scripts' sleeps show that a worker was ended
 * and not waited for.
 */
#include "upscale-video/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "support/environment.h"
#include "support/temporary_folder.h"
#include "upscale-video/status.h"

namespace {

namespace fs = std::filesystem;

// A stand-in worker: a shell script that plays one way a worker behaves or breaks.
fs::path fakeWorker(const TemporaryFolder& folder, const std::string& body,
                    const std::string& name = "tarnvel-video-upscaler") {
    // The default name is the one that findWorker looks for, so the same helper serves the test of
    // the search.
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the right to execute, the script could not be started, and findWorker would pass
    // over it.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

struct Outcome {
    std::vector<std::string> events;
    // Empty when runWorker returned normally.
    std::optional<video::Stop> stop;
    double seconds = 0;
};

// Runs one worker on a fixed job and never asks it to stop unless told otherwise. Events are
// stored as they arrive, so those before a failure are kept. Only a Stop is caught; another
// exception goes on to the test and fails it.
Outcome runFake(
    const fs::path& worker, const std::function<bool()>& stopping = [] { return false; }) {
    Outcome outcome;
    const auto started = std::chrono::steady_clock::now();
    try {
        video::runWorker(
            worker, {"in", "out", 3, 64, 36, "general"},
            [&](const nlohmann::json& event) { outcome.events.push_back(event["event"]); }, stopping);
    } catch (const video::Stop& stop) {
        outcome.stop = stop;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Checked after success and failure alike: once runWorker is over, no worker may still be on
    // record as running.
    EXPECT_EQ(video::runningWorker(), 0);
    return outcome;
}

// A raw string, so the JSON's quotes need no escapes; the single quotes belong to the shell.
const std::string startLine = R"(echo '{"event":"start","frames":3}')";
const std::string frameLine = R"(echo '{"done":1,"event":"frame","frames":3}')";

TEST(Worker, PassesTheJobAsTheWorkersCommandLine) {
    TemporaryFolder folder;
    // The script writes its arguments, one to a line, into a file beside itself. It must also send
    // a done event, because an exit without one counts as a failure.
    const fs::path worker = fakeWorker(folder, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n" + startLine +
                                                   "\necho '{\"event\":\"done\",\"frames\":3}'");
    const Outcome outcome = runFake(worker);
    // The message is read only when the check fails, and then there is a Stop to read it from.
    EXPECT_FALSE(outcome.stop) << outcome.stop->message;
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"start", "done"}));
    std::ifstream file(folder / "arguments");
    std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The values are those of runFake's fixed job, each behind its option, with the command word
    // first.
    EXPECT_EQ(arguments,
              "upscale\n--input\nin\n--output\nout\n--frames\n3\n--width\n64\n--height\n36\n--model\ngeneral\n");
}

TEST(Worker, FailuresReportTheWorkersLineAndStatus) {
    struct Case {
        std::string body;
        // The events that must still reach the caller before the failure is reported.
        std::vector<std::string> events;
        std::string message;
        int status;
    };
    // Status 5 is the one exit status here that becomes diskError; the others, death by a signal
    // and broken output all become workerError. Exit status 0 is no success by itself: without a
    // done event the job counts as unfinished.
    const Case cases[] = {
        {startLine + "\n" + frameLine + "\necho 'Frame 1 has a different size from the first frame.' >&2\nexit 3",
         {"start", "frame"},
         "The worker failed with status 3: Frame 1 has a different size from the first frame.",
         video::workerError},
        // Its pictures could not be written: the disk, so the run can be resumed once there is room.
        {startLine + "\necho 'Could not write picture_000000.png.' >&2\nexit 5",
         {"start"},
         "The worker failed with status 5: Could not write picture_000000.png.",
         video::diskError},
        {"exit 4", {}, "The worker failed with status 4 and said nothing.", video::workerError},
        {startLine + "\nkill -9 $$", {"start"}, "The worker was ended by signal 9.", video::workerError},
        {startLine + "\nexit 0", {"start"}, "The worker ended before it had finished its job.", video::workerError},
        {startLine + "\nprintf '{\"event\":\"do'",
         {"start"},
         "The worker ended in the middle of a line: {\"event\":\"do",
         video::workerError},
        // A line that is no event ends the worker at once, without waiting for the rest of its job.
        {startLine + "\necho 'Segmentation fault'\nsleep 30",
         {"start"},
         "The worker wrote a line that is not an event: Segmentation fault",
         video::workerError},
        {"echo '[1,2]'\nsleep 30", {}, "The worker wrote a line that is not an event: [1,2]", video::workerError},
        {"echo '{\"event\":7}'\nsleep 30",
         {},
         "The worker wrote a line that is not an event: {\"event\":7}",
         video::workerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TemporaryFolder folder;
        const Outcome outcome = runFake(fakeWorker(folder, c.body));
        EXPECT_EQ(outcome.events, c.events);
        // ASSERT, as the lines below read through the optional.
        ASSERT_TRUE(outcome.stop);
        EXPECT_EQ(outcome.stop->message, c.message);
        EXPECT_EQ(outcome.stop->status, c.status);
        // The scripts that write a bad line go on to sleep for 30 s, so staying under 10 s shows
        // that they were cut short.
        EXPECT_LT(outcome.seconds, 10);
    }
}

TEST(Worker, StopsTheWorkerWhenAsked) {
    TemporaryFolder folder;
    // A worker that would go on for a minute; asked to stop after its first event.
    const fs::path worker = fakeWorker(folder, startLine + "\nexec sleep 60");
    // Shared by the two callbacks: the first event sets it, and the question whether to stop then
    // answers yes.
    bool seen = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        video::runWorker(
            worker, {"in", "out", 3, 64, 36, "anime"}, [&](const nlohmann::json&) { seen = true; },
            [&] { return seen; });
        // Reached only if runWorker returns, which would mean that the request to stop was not
        // reported.
        ADD_FAILURE() << "no Stop";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::interrupted);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5);
    EXPECT_EQ(video::runningWorker(), 0);
}

TEST(Worker, AnErrorOfTheCallerEndsTheWorkerAndGoesOn) {
    TemporaryFolder folder;
    const fs::path worker = fakeWorker(folder, startLine + "\nexec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    // An exception thrown by the event callback must come out of runWorker to its caller, and the
    // time limit below shows that the sleeping worker was not waited for first.
    EXPECT_THROW(video::runWorker(
                     worker, {"in", "out", 3, 64, 36, "anime"},
                     [](const nlohmann::json&) { throw std::runtime_error("disk"); }, [] { return false; }),
                 std::runtime_error);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5);
}

TEST(Worker, IsLookedForOnPathWhenNotBesideTheProgram) {
    // One folder without a worker, one with a file of the right name that cannot be executed, and
    // one with a worker that can.
    TemporaryFolder empty, other, found;
    std::ofstream(other / "tarnvel-video-upscaler") << "not executable\n";  // skipped: not executable
    const fs::path worker = fakeWorker(found, "exit 0");
    {
        // The right folder comes last, so the search has to get past the others and past the empty
        // entry that the double colon makes. The block ends this setting before the next one is
        // made.
        ScopedEnvironment path("PATH", (empty.path.string() + "::" + other.path.string() + ":" + found.path.string()));
        EXPECT_EQ(video::findWorker(), worker);
    }
    ScopedEnvironment path("PATH", empty.path.string());
    try {
        video::findWorker();
        ADD_FAILURE() << "found a worker";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::workerError);
        EXPECT_NE(stop.message.find("tarnvel-video-upscaler was not found beside this program ("), std::string::npos);
        EXPECT_NE(stop.message.find(") or on PATH."), std::string::npos);
    }
    // A worker that cannot be started at all.
    const Outcome outcome = runFake(empty / "tarnvel-video-upscaler");
    ASSERT_TRUE(outcome.stop);
    EXPECT_EQ(outcome.stop->status, video::workerError);
    EXPECT_EQ(outcome.stop->message.rfind("Could not start ", 0), 0u);
}

}  // namespace
