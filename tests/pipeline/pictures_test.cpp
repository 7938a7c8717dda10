// The frame loop against the scripted scaler: what each request carries, the pictures written, and
// every failure after the start: the session ended once, the pictures so far kept, no "done".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "job_fixture.h"
#include "support/recording_sync.h"

// The pictures are 16x24, taller than wide, so this also covers the turn to landscape and back.
// The start event gives the sizes upright, while the buffers handed to the scaler are 24x16.
TEST(Loop, SendsEachPictureWithThePictureBeforeIt) {
    Workspace job;
    job.frames(3, 16, 24);
    const Outcome outcome = job.run(3, 32, 48);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{"{\"event\":\"start\",\"frames\":3,\"output\":[32,48],\"reconstruction\":[32,"
                                        "48],\"scale_factor\":2,\"sideways\":true,\"source\":[16,24]}",
                                        pictures::frameLine(1, 3), pictures::frameLine(2, 3), pictures::frameLine(3, 3),
                                        "{\"event\":\"done\",\"frames\":3}"}));

    const auto& requests = job.scaler->processor->requests;
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = *requests[i];
        // Source and destination carry the same time, the picture's index in units of one second.
        for (const auto& frame : {r.source, r.destination}) {
            EXPECT_EQ(frame->presentationTime().value, static_cast<std::int64_t>(i));
            EXPECT_EQ(frame->presentationTime().timescale, 1);
        }
        // The scaler works on the picture turned to landscape.
        EXPECT_EQ(r.source->buffer()->width(), 24u);
        EXPECT_EQ(r.source->buffer()->height(), 16u);
        EXPECT_FALSE(r.opticalFlow);
        // The first request has no picture before it and uses mode 1; the later ones use mode 2.
        EXPECT_EQ(r.submissionMode, i == 0 ? 1 : 2);
        // Compares pointers: the previous frames must be the very objects of the request before,
        // not copies. The condition keeps index i - 1 from being used for the first request.
        EXPECT_EQ(r.previousFrame, i == 0 ? nullptr : requests[i - 1]->source);
        EXPECT_EQ(r.previousOutputFrame, i == 0 ? nullptr : requests[i - 1]->destination);
        EXPECT_NE(r.source->buffer(), r.destination->buffer());
        pictures::expectUpright(job.picture(static_cast<int>(i)), 32, 48, 8, 0);
    }
    EXPECT_EQ(job.count("endSession"), 1);
    // Nothing may be asked of the scaler once its session has ended.
    EXPECT_EQ(job.scaler->journal->back(), "endSession");
}

TEST(Loop, WritesEveryPictureAtTheRequestedSizeInTheSourcesOrientation) {
    struct Case {
        std::uint32_t sourceWidth, sourceHeight, width, height;
    };
    const Case cases[] = {
        {24, 16, 48, 32},  // the scaler's own size: written as it comes back
        {16, 24, 40, 60},  // sideways, enlarged further
        {16, 24, 20, 30},  // sideways, reduced from the scaler's size
        {20, 20, 50, 30},  // square is not sideways; the aspect changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " to " << c.width << "x"
                                        << c.height);
        Workspace job;
        job.frames(1, c.sourceWidth, c.sourceHeight);
        const Outcome outcome = job.run(1, c.width, c.height);
        ASSERT_FALSE(outcome.failure) << outcome.failure->message;
        pictures::expectUpright(job.picture(0), c.width, c.height, 8, 0);
    }
}

// What a bench times: every stage of every picture, in the loop's order, after the job is set up.
TEST(Loop, TellsItsObserverEachStageOfEachPicture) {
    struct Journal final : StageObserver {
        std::vector<std::string> entries;
        void started(const Job& job) override {
            entries.push_back("started x" + std::to_string(job.factor) + (job.sideways ? " sideways" : ""));
        }
        void picture(std::int64_t index) override { entries.push_back("picture " + std::to_string(index)); }
        void passed(Stage stage) override {
            static const char* const names[] = {"read",      "turn",     "fill",  "scaler", "read back",
                                                "turn back", "resample", "write", "sync"};
            entries.push_back(names[static_cast<int>(stage)]);
        }
    };
    struct Case {
        std::uint32_t sourceWidth, sourceHeight;
        std::vector<std::string> journal;
    };
    const Case cases[] = {
        {24,
         16,
         {"started x2", "picture 0", "read", "fill", "scaler", "read back", "resample", "write", "picture 1", "read",
          "fill", "scaler", "read back", "resample", "write", "sync"}},
        {16,
         24,
         {"started x2 sideways", "picture 0", "read", "turn", "fill", "scaler", "read back", "turn back", "write",
          "picture 1", "read", "turn", "fill", "scaler", "read back", "turn back", "write", "sync"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight);
        Workspace job;
        Journal journal;
        job.observer = &journal;
        job.frames(2, c.sourceWidth, c.sourceHeight);
        const Outcome outcome = job.run(2, c.sourceWidth * 2, c.sourceHeight * 2);
        ASSERT_FALSE(outcome.failure) << outcome.failure->message;
        EXPECT_EQ(journal.entries, c.journal);
    }
}

TEST(Loop, AFailureAfterTheStartKeepsThePicturesWrittenAndEndsTheSessionOnce) {
    std::shared_ptr<RecordingSync> sync;  // each case's, installed
    struct Case {
        std::string name;
        std::function<void(Workspace&, scripted::Scaler&)> prepare;
        int written;  // pictures written and announced before the failure
        std::string message;
        std::int32_t code;
    };
    const auto attributes = [](std::uint32_t format, std::int64_t width, std::int64_t height) {
        return platform::pixels::Attributes{{platform::pixels::pixelFormatKey, format},
                                            {platform::pixels::widthKey, width},
                                            {platform::pixels::heightKey, height}};
    };
    // The scaler's usual work, except on picture `index`, where it hands the request to `instead`.
    const auto exceptOn = [](std::size_t index, std::function<void(platform::video::ProcessHandler&)> instead) {
        return [=](Workspace&, scripted::Scaler& s) {
            s.processor->onProcess = [&s, index, instead](std::shared_ptr<platform::video::Parameters> p,
                                                          platform::video::ProcessHandler handler) {
                if (s.processor->requests.size() - 1 == index) return instead(handler);
                scripted::enlargeNearest(*p);
                handler(p, std::nullopt);
            };
        };
    };
    const std::string format = "Apple's video upscaler on this Mac uses a frame format Ossery does not support.";
    const Case cases[] = {
        {"more frames asked for than present",
         [](Workspace& job, scripted::Scaler&) { std::filesystem::remove(job.frame(2)); }, 2,
         "Could not read frame_000002.png.", 3},
        {"frame of another size",
         [](Workspace& job, scripted::Scaler&) { pictures::write(job.frame(2), 16, 25, pictures::quarters(16, 25)); },
         2, "Frame 2 has a different size from the first frame.", 3},
        {"frame with its sides swapped",
         [](Workspace& job, scripted::Scaler&) { pictures::write(job.frame(1), 24, 16, pictures::quarters(24, 16)); },
         1, "Frame 1 has a different size from the first frame.", 3},
        {"frame that is not a picture",
         [](Workspace& job, scripted::Scaler&) {
             std::filesystem::remove(job.frame(1));
             std::filesystem::create_directory(job.frame(1));
         },
         1, "Could not read frame_000001.png.", 3},
        {"source buffers in another format",
         [&](Workspace&, scripted::Scaler& s) {
             s.configuration->source = attributes(platform::pixels::bgra8, 24, 16);
         },
         0, format, 6},
        {"destination buffers in another format",
         [&](Workspace&, scripted::Scaler& s) {
             s.configuration->destination = attributes(platform::pixels::bgra8, 48, 32);
         },
         0, format, 6},
        {"source buffers smaller than the picture",
         [&](Workspace&, scripted::Scaler& s) {
             s.configuration->source = attributes(platform::pixels::rgbaHalf, 24, 15);
         },
         0, format, 6},
        {"source frame not made",
         [](Workspace&, scripted::Scaler& s) {
             s.refuseFrame = [](std::int64_t index, bool destination) { return index == 1 && !destination; };
         },
         1, "Could not prepare frame 1 for Apple's video upscaler.", 6},
        {"destination frame not made",
         [](Workspace&, scripted::Scaler& s) {
             s.refuseFrame = [](std::int64_t index, bool destination) { return index == 0 && destination; };
         },
         0, "Could not prepare frame 0 for Apple's video upscaler.", 6},
        {"parameters not made",
         [](Workspace&, scripted::Scaler& s) { s.refuseParameters = [](std::int64_t mode) { return mode == 2; }; }, 1,
         "Could not prepare frame 1 for Apple's video upscaler.", 6},
        {"handler never runs", exceptOn(2, [](platform::video::ProcessHandler&) {}), 2,
         "Apple's video upscaler did not finish frame 2 within 2 minutes.", 7},
        {"handler reports an error",
         exceptOn(0,
                  [](platform::video::ProcessHandler& handler) {
                      handler(nullptr, platform::Error{"VTFrameProcessorErrorDomain", -19730, "The frame failed."});
                  }),
         0, "Apple's video upscaler failed on frame 0: The frame failed. (-19730).", 7},
        {"output folder missing", [](Workspace& job, scripted::Scaler&) { std::filesystem::remove(job.output); }, 0,
         "Could not create picture_000000.png.", 5},
        // The pictures are synced only before "done": a failed sync still fails the job as a failed write. The
        // folder's sync is the last: its failure is reported for the last picture.
        {"a picture's sync fails",
         [&](Workspace& job, scripted::Scaler&) {
             sync->failing = [&job](int fd) { return RecordingSync::is(fd, job.picture(1)) ? EIO : 0; };
         },
         3, "Could not write picture_000001.png.", 5},
        {"the output folder's sync fails",
         [&](Workspace&, scripted::Scaler&) {
             sync->failing = [](int fd) { return RecordingSync::isFolder(fd) ? EIO : 0; };
         },
         3, "Could not write picture_000002.png.", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedSync scopedSync;
        sync = scopedSync.sync;
        Workspace job;
        job.frames(3, 16, 24);
        c.prepare(job, *job.scaler.scaler);
        const Outcome outcome = job.run(3, 32, 48);
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->message, c.message);
        EXPECT_EQ(outcome.failure->code, c.code);
        ASSERT_EQ(outcome.lines.size(), static_cast<std::size_t>(1 + c.written));
        EXPECT_EQ(outcome.lines[0].rfind("{\"event\":\"start\"", 0), 0u);
        for (int i = 0; i < c.written; ++i) {
            EXPECT_EQ(outcome.lines[1 + i], pictures::frameLine(i + 1, 3));
            pictures::expectUpright(job.picture(i), 32, 48, 8, 0);
        }
        EXPECT_FALSE(std::filesystem::exists(job.picture(c.written)));
        EXPECT_EQ(job.count("endSession"), 1);
        EXPECT_EQ(job.scaler->journal->back(), "endSession");
    }
}

// "frame" promises a whole picture under its name, "done" that every picture and the folder that names them
// survive a power loss: each picture is synced once, through the descriptor that wrote it, after the last "frame"
// and before "done", and the folder last. Under a low limit on open files the oldest pictures are synced on the
// way instead, each to make room for a later one.
TEST(Loop, SyncsEveryPictureOnceAndTheFolderLastBeforeDone) {
    struct Case {
        int frames;
        rlim_t openFiles;
        int early;
    };  // early: pictures synced on the way
    for (const Case c : {Case{3, 0, 0}, Case{20, 64, 4}}) {
        SCOPED_TRACE(c.frames);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit limit = before;
        if (c.openFiles) limit.rlim_cur = c.openFiles;
        const int kept = static_cast<int>(c.openFiles / 4);  // a quarter of the limit stays open
        const ScopedSync sync;
        Workspace job;
        job.frames(c.frames, 16, 24);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        const Outcome outcome = job.run(c.frames, 32, 48);
        ::setrlimit(RLIMIT_NOFILE, &before);
        ASSERT_FALSE(outcome.failure) << outcome.failure->message;
        ASSERT_EQ(outcome.lines.size(), static_cast<std::size_t>(c.frames + 2));
        std::vector<off_t> sent;  // standard output's size after each line
        for (const std::string& line : outcome.lines)
            sent.push_back((sent.empty() ? 0 : sent.back()) + static_cast<off_t>(line.size() + 1));

        ASSERT_EQ(sync->seen.size(), static_cast<std::size_t>(c.frames + 1));
        for (int i = 0; i < c.frames; ++i) {
            SCOPED_TRACE(i);
            const RecordingSync::Seen& seen = sync->seen[static_cast<std::size_t>(i)];
            EXPECT_EQ(std::pair(seen.device, seen.inode), identityOf(job.picture(i)));
            // Picture i makes room while picture i + kept is written, once the one before that is announced.
            EXPECT_EQ(seen.output, sent[static_cast<std::size_t>(i < c.early ? i + kept : c.frames)]);
        }
        EXPECT_TRUE(sync->seen.back().folder);
        EXPECT_EQ(sync->seen.back().output, sent[static_cast<std::size_t>(c.frames)]);
    }
}

// Once its "frame" event is out a picture is the caller's, who may put a file of its own under its name: the sync
// before "done" is of the pictures the worker wrote, never of the caller's files.
TEST(Loop, SyncsThePicturesItWroteNotTheFilesPutUnderTheirNames) {
    struct Caller final : StageObserver {
        const Workspace* job = nullptr;
        std::vector<std::pair<dev_t, ino_t>> written, own;
        void started(const Job&) override {}
        void picture(std::int64_t index) override {  // the picture before has been announced
            if (index == 0) return;
            const std::filesystem::path picture = job->picture(static_cast<int>(index - 1)),
                                        mine = job->folder / "mine";
            std::ofstream(mine) << "the caller's own";
            std::filesystem::rename(mine, picture);
            own.push_back(identityOf(picture));
        }
        void passed(Stage stage) override {
            if (stage == Stage::write) written.push_back(identityOf(job->picture(static_cast<int>(written.size()))));
        }
    };
    const ScopedSync sync;
    Workspace job;
    Caller caller;
    caller.job = &job;
    job.observer = &caller;
    job.frames(3, 24, 16);
    const Outcome outcome = job.run(3, 48, 32);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.lines.back(), "{\"event\":\"done\",\"frames\":3}");
    std::vector<std::pair<dev_t, ino_t>> synced;
    for (const auto& seen : sync->seen)
        if (!seen.folder) synced.emplace_back(seen.device, seen.inode);
    EXPECT_EQ(synced, caller.written);
    ASSERT_EQ(caller.own.size(), 2u);
    for (const auto& own : caller.own) EXPECT_EQ(std::count(synced.begin(), synced.end(), own), 0);
}

TEST(Loop, GivesUpTwoMinutesAfterTheSubmissionAndSurvivesALateHandler) {
    Workspace job;
    job.frames(1, 24, 16);
    job.scaler->processor->onProcess = [&](std::shared_ptr<platform::video::Parameters>,
                                           platform::video::ProcessHandler handler) {
        job.time->clock += 7;  // the submission itself took a while: the deadline runs from its return
        job.scaler->processor->keptHandlers.push_back(std::move(handler));
    };
    const Outcome outcome = job.run(1, 48, 32);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->message, "Apple's video upscaler did not finish frame 0 within 2 minutes.");
    // 7 seconds for the submission and 120 of waiting. Counted from before the submission, it
    // would have ended at 120.
    EXPECT_EQ(job.time->clock, 127.0);
    // The platform may still finish the picture after the job ended: its handler must find what it writes to.
    ASSERT_EQ(job.scaler->processor->keptHandlers.size(), 1u);
    // Calls the handler after run has returned. Whatever it writes to must still be alive, so it
    // cannot be something that ended with the job's own calls.
    job.scaler->processor->keptHandlers[0](job.scaler->processor->requests[0],
                                           platform::Error{"VTFrameProcessorErrorDomain", -1, "Too late."});
    // Lets go of the handler, and of what it holds, while the workspace still exists.
    job.scaler->processor->keptHandlers.clear();
}

TEST(Loop, WaitsForAHandlerThatRunsOnAnotherThread) {
    Workspace job;
    platform::timing::install(platform::timing::systemTime());
    job.frames(3, 24, 16);
    std::vector<std::thread> threads;
    job.scaler->processor->onProcess = [&](std::shared_ptr<platform::video::Parameters> p,
                                           platform::video::ProcessHandler handler) {
        threads.emplace_back([p, handler] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            scripted::enlargeNearest(*p);
            handler(p, std::nullopt);
        });
    };
    const Outcome outcome = job.run(3, 48, 32);
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.lines.back(), "{\"event\":\"done\",\"frames\":3}");
    for (int i = 0; i < 3; ++i) pictures::expectUpright(job.picture(i), 48, 32, 8, 0);
}

// A run killed while writing leaves the temporary file of its picture; the next run of the job takes it away,
// and only what was that job's.
TEST(Loop, RemovesTheTemporaryPicturesAKilledRunLeft) {
    Workspace job;
    job.frames(2, 24, 16);
    // A child that exits at once and is waited for gives the process number of a run that has
    // ended. It uses _exit so that it does not flush output copied from the test program.
    const pid_t killed = ::fork();
    if (killed == 0) ::_exit(0);
    ::waitpid(killed, nullptr, 0);
    const std::string pid = std::to_string(killed);
    // The job has 2 frames, so its pictures are 0 and 1 and number 2 is not its own. The second
    // name begins with "frame" instead of "picture", and the third is no temporary file at all.
    const std::set<std::string> kept{".picture_000002.png." + pid + ".3.41.tmp",  // beyond this job's frames
                                     ".frame_000001.png." + pid + ".3.41.tmp", "notes.txt"};
    for (const std::string& name : kept) std::ofstream(job.output / name) << "kept";
    // Picture 1 belongs to this job and the process in the name has ended, so this is the one file
    // that must go.
    std::ofstream(job.output / (".picture_000001.png." + pid + ".10.919805.tmp")) << "half a picture";

    ASSERT_FALSE(job.run(2, 48, 32).failure);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(job.output)) left.insert(entry.path().filename());
    // The names kept and the two finished pictures, nothing else. The comparison covers the whole
    // folder, so it would also show a temporary file left by this run.
    std::set<std::string> expected = kept;
    expected.insert({"picture_000000.png", "picture_000001.png"});
    EXPECT_EQ(left, expected);
}
