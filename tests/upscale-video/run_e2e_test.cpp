// The real program with the real worker, on small real clips.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "clips.h"
#include "program.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;

// A model store of the test's own, which the worker installs into on first use.
struct RunTest : testing::Test {
    // Declared before environment, whose initialiser calls folder / "data": members are built in
    // the order of their declaration.
    TemporaryFolder folder;
    std::map<std::string, std::string> environment{{"XDG_DATA_HOME", (folder / "data").string()}};

    // Adds the fixture's environment to each run, so runs within one test share the model store. A
    // test that needs another program file or a callback with the process id calls program::run
    // itself with the same environment.
    program::Result run(std::vector<std::string> arguments, const program::OnLine& onLine = {}) {
        return program::run(arguments, environment, onLine);
    }
    // The program's JSON events on standard output.
    static std::vector<nlohmann::json> events(const program::Result& result) {
        // One JSON value is expected on each line. A line that does not parse throws, so stray
        // text on standard output fails the test that asked for the events.
        std::vector<nlohmann::json> events;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }
};

// The output's video frames as ffmpeg decodes them: timestamps, sizes and a hash of each.
std::string decodedFrames(const fs::path& file) {
    // -map 0:v leaves sound and subtitles out, so two files compare equal when their pictures and
    // timestamps do. framemd5 starts with header lines marked by '#', which the loop below drops.
    const std::string text =
        clips::run("ffmpeg -nostdin -v error -i " + clips::quoted(file) + " -map 0:v -f framemd5 -");
    std::string frames;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') frames += line + "\n";
    // One line is left for each frame, so countLines of this text is the number of frames.
    return frames;
}

// Counts newlines, not text: a last line without its newline is not counted, and empty text gives
// 0.
std::size_t countLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST_F(RunTest, AClipInAClipOutWithEveryStreamKept) {
    const fs::path output = folder / "out.mkv";
    // The clip's 24 frames in chunks of 10 make 10 + 10 + 4, hence the 3 chunks and 3 segment
    // events expected below.
    const program::Result result = run({clips::clip("sound.mkv"), output, "--scale", "2", "--chunk", "10"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<nlohmann::json> all = events(result);
    // Stops the test here when there are too few events, since front() and back() below must not
    // be called on an empty vector.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front()["event"], "start");
    EXPECT_EQ(all.front()["chunks"], 3);
    EXPECT_EQ(all.back()["event"], "done");
    // The size in the last event must match the file on disk, so it has to be taken after the file
    // is complete.
    EXPECT_EQ(all.back()["bytes"], fs::file_size(output));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& e) { return e["event"] == "frame"; }), 24);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& e) { return e["event"] == "segment"; }), 3);
    // The work folder is gone; OUTPUT holds the enlarged video and every other stream of the source.
    EXPECT_FALSE(fs::exists(folder / "out.mkv.work"));
    // The video is the enlarged one; the three sound tracks and the subtitles are the source's own.
    const auto streams = [](const fs::path& file) {
        // ffprobe prints one line for each stream, in the order of the streams, and the video
        // comes first. Width and height appear only for streams that have them.
        return clips::run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 " +
                          clips::quoted(file));
    };
    const std::string before = streams(clips::clip("sound.mkv")), after = streams(output);
    // The 96x54 source times 2 is 192x108.
    EXPECT_EQ(after.substr(0, after.find('\n')), "h264,video,192,108");
    // Everything from the first newline on is compared as one text, so a lost, added, re-encoded
    // or reordered stream shows up as a difference.
    EXPECT_EQ(after.substr(after.find('\n')), before.substr(before.find('\n')));
    // One video, three sound tracks and one subtitle stream make 5 lines.
    EXPECT_EQ(countLines(after), 5u) << after;
    EXPECT_EQ(countLines(decodedFrames(output)), 24u);
    EXPECT_EQ(std::count(fs::directory_iterator(folder.path), fs::directory_iterator(), fs::directory_entry()), 0)
        << "no temporary is left beside OUTPUT";
}

TEST_F(RunTest, BadInputGetsOneLineAStatusAndNothingAtOutput) {
    // The content matters: the end of the test reads the first letter back to see that the refused
    // run left this file alone.
    std::ofstream(folder / "notes.mkv") << "not a video at all\n";
    std::ofstream(folder / "exists.mkv") << "mine\n";
    // A folder that only its owner could write into, and not even he now. Root writes into any folder
    // whatever its mode, so as root that case runs as nobody, who must reach the folder.
    fs::create_directories(folder / "locked");
    fs::permissions(folder / "locked",
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    // With add the folder keeps the rights it has, unlike the call above, which replaces the whole
    // mode. The test still has to write wide.mkv in here.
    fs::permissions(folder.path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path readOnly = folder / "locked" / "out.mkv";
    // Only the width breaks the limit: 1922 is just over 1920, while 64 is far below 1080. At
    // ffmpeg's default of 25 frames a second, 0.04 s is a single frame, which keeps the clip cheap
    // to make.
    clips::run("ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=1922x64:d=0.04 -c:v ffv1 " +
               clips::quoted(folder / "wide.mkv"));
    const fs::path sound = clips::clip("sound.mkv");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;  // the whole line, or its start when it ends in "..."
        // The path that must not exist after the run, except for exists.mkv, which was there
        // before.
        fs::path output;
        // Set for the case that depends on file permissions, which root would pass.
        bool unprivileged = false;
    };
    // The status tells what was wrong: 3 for the source or the size asked of it, 4 for the
    // output's path or container, 2 for an option's value, 8 for a join whose chunks are not done.
    // The sizes sit just past a limit: 385 is one more than 96 x 4 = 384, so no factor reaches it.
    // 193 is within reach of factor 3 (288), so only its odd width is left to complain about.
    const Case cases[] = {
        {{folder / "notes.mkv", folder / "out.mkv", "--scale", "2"}, 3, "...", folder / "out.mkv"},
        {{clips::clip("sound-only.m4a"), folder / "out.mkv", "--scale", "2"}, 3, "...", folder / "out.mkv"},
        {{folder / "missing.mkv", folder / "out.mkv", "--scale", "2"}, 3, "...", folder / "out.mkv"},
        {{folder / "wide.mkv", folder / "out.mkv", "--scale", "2"},
         3,
         "The video of " + (folder / "wide.mkv").string() +
             " is 1922x64; tarnvel-video-upscaler takes sources up to 1920x1080 in either orientation.",
         folder / "out.mkv"},
        {{sound, folder / "out.mkv", "--width", "385", "--height", "54"},
         3,
         "No factor of 2, 3 or 4 reaches 385x54 from the 96x54 source: at most 384x216.",
         folder / "out.mkv"},
        {{sound, folder / "out.mkv", "--width", "193", "--height", "108"},
         3,
         "h264 in 4:2:0 needs an even width and height; 193x108 is not: choose another size or --codec ffv1.",
         folder / "out.mkv"},
        {{sound, folder / "exists.mkv", "--scale", "2"},
         4,
         (folder / "exists.mkv").string() + " exists; --overwrite replaces it.",
         folder / "exists.mkv"},
        {{sound, folder / "nowhere" / "out.mkv", "--scale", "2"},
         4,
         "The folder of " + (folder / "nowhere" / "out.mkv").string() + " does not exist.",
         folder / "nowhere" / "out.mkv"},
        {{sound, readOnly, "--scale", "2"},
         4,
         "Cannot write into " + readOnly.parent_path().string() + "...",
         readOnly,
         true},
        {{clips::clip("ass-pcm.mkv"), folder / "out.mp4", "--scale", "2"}, 4, "...", folder / "out.mp4"},
        {{sound, folder / "out.xyz", "--scale", "2"}, 4, "...", folder / "out.xyz"},
        {{sound, folder / "out.mkv", "--scale", "2", "--crf", "99"},
         2,
         "--crf must be a whole number from 0 to 51 for h264.",
         folder / "out.mkv"},
        {{sound, folder / "out.mkv", "--scale", "2", "--join"}, 8, "...", folder / "out.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // setpriv takes on the user and group 65534, drops the supplementary groups, and then
        // starts the program named after its options. The case's own arguments follow the
        // program's name.
        std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", TARNVEL_UPSCALE_VIDEO};
        nobody.insert(nobody.end(), c.arguments.begin(), c.arguments.end());
        // Only root needs the switch, and an ordinary user could not make it. For everyone else
        // the folder's mode alone refuses the write.
        const program::Result result = c.unprivileged && geteuid() == 0
                                           ? program::run(nobody, environment, {}, "/usr/bin/setpriv")
                                           : run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        // ASSERT rather than EXPECT, because the lines below cut off the closing newline and look
        // at the last character, which needs a line to be there.
        ASSERT_EQ(countLines(result.err), 1u) << result.err;
        const std::string line = result.err.substr(0, result.err.size() - 1);
        // The three dots are cut off and the rest must stand at the very start of the line, as
        // rfind with position 0 matches nowhere else. A message of "..." alone leaves an empty
        // start, which accepts whatever the line says.
        if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "...")
            EXPECT_EQ(line.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << line;
        else
            EXPECT_EQ(line, c.message);
        EXPECT_EQ(line.back(), '.') << "a finished sentence";
        // Only frame events are ruled out; other events may have been written before the refusal.
        EXPECT_EQ(result.out.find("\"frame\""), std::string::npos) << "nothing decoded or upscaled";
        if (c.output != folder / "exists.mkv") {
            EXPECT_FALSE(fs::exists(c.output));
        }
        // A refused job must not leave a work folder either, or a later run would find one to
        // resume.
        EXPECT_FALSE(fs::exists(c.output.string() + ".work"));
    }
    // The first letter of "mine": the file whose overwriting was refused still has its old
    // content.
    EXPECT_EQ(std::ifstream(folder / "exists.mkv").get(), 'm');
}

TEST_F(RunTest, AMissingOrFailingWorkerIsReportedAsSuch) {
    // The program alone in a folder, with no worker beside it or on PATH.
    const fs::path alone = folder / "alone";
    fs::create_directories(alone);
    // copy_file takes the permissions along with the content, so the copy can be executed.
    fs::copy_file(TARNVEL_UPSCALE_VIDEO, alone / "tarnvel-upscale-video");
    // The test never creates this folder, so the search of PATH comes up empty even on a machine
    // where the worker is installed.
    environment["PATH"] = (folder / "empty").string();
    const fs::path output = folder / "out.mkv";
    program::Result result = program::run({clips::clip("sound.mkv"), output, "--scale", "2"}, environment, {},
                                          alone / "tarnvel-upscale-video");
    // A worker that is not found and one that fails both end the program with 6. The worker's own
    // status, 7 below, appears only in the message.
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err,
              "tarnvel-video-upscaler was not found beside this program (" + alone.string() + ") or on PATH.\n");
    EXPECT_FALSE(fs::exists(output));
    // A worker beside it that fails once started.
    std::ofstream(alone / "tarnvel-video-upscaler")
        << "#!/bin/sh\necho '{\"event\":\"start\"}'\n"
           "echo 'Apple'\"'\"'s video upscaler failed on frame 0: out of luck (-3).' >&2\nexit 7\n";
    // The script needs the right to execute. The stream that wrote it was a temporary, closed at
    // the end of its statement, so the file is complete before it is started.
    fs::permissions(alone / "tarnvel-video-upscaler", fs::perms::owner_all);
    result = program::run({clips::clip("sound.mkv"), output, "--scale", "2"}, environment, {},
                          alone / "tarnvel-upscale-video");
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err,
              "The worker failed with status 7: Apple's video upscaler failed on frame 0: out of luck (-3).\n");
    EXPECT_FALSE(fs::exists(output));
}

// Reference for the resumed runs: the same job never stopped.
struct ResumeTest : RunTest {
    // Must stay ahead of job, whose initialiser copies it.
    fs::path output = folder / "out.mkv";
    // The output is item 1, which reference() relies on when it swaps in another file. The 24
    // frames in chunks of 4 make 6 chunks, the number behind the counts in the tests below.
    std::vector<std::string> job = {program::smallClip(folder.path), output, "--scale", "2", "--chunk", "4"};
    // Runs the job to another output and returns its frames. The work folder is named after the
    // output, so this run leaves nothing that the job under test could resume from. The status is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string reference() {
        const fs::path once = folder / "once.mkv";
        std::vector<std::string> arguments = job;
        arguments[1] = once;
        const program::Result result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        return decodedFrames(once);
    }
};

TEST_F(ResumeTest, KilledAtRandomMomentsAndRerunGivesTheSameFrames) {
    const auto started = std::chrono::steady_clock::now();
    const std::string frames = reference();
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(countLines(frames), 24u);
    // Killed programs leave their workers to this process, which ends them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A fixed seed gives the same series of draws in each run of the test. The moment in the job
    // that a kill hits still varies with the speed of the machine.
    std::mt19937 random(37);
    int kills = 0;
    // Left only by a run that ends with status 0; the limit of 40 keeps a job that makes no
    // progress from looping for ever.
    for (int runs = 0;; ++runs) {
        ASSERT_LT(runs, 40) << "no run got through";
        // The first two kills come within the first 40% of a whole run's time: a resumed run still
        // has more than that to do, so both land. Later ones may come after the end.
        const double latest = (runs < 2 ? 0.4 : 1.1) * whole;
        // If the whole run took 5 s, the first two kills fall between 0 and 2 s, and later ones
        // between 0 and 5.5 s.
        const double delay = std::uniform_real_distribution<double>(0.0, latest)(random);
        // Declared outside the callback, which starts it once the process id is known, so that it
        // can be joined after run() has returned.
        std::thread killer;
        const program::Result result = program::run(job, environment, {}, TARNVEL_UPSCALE_VIDEO, [&](pid_t pid) {
            killer = std::thread([pid, delay] {
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                kill(pid, SIGKILL);  // a zombie until run() has waited for it: never another process
            });
        });
        // A std::thread that is destroyed while still joinable ends the whole test process, so the
        // join comes before the break and the ASSERT below.
        killer.join();
        // Done before the next round, so that no worker of a killed run is still busy while the
        // resumed run works on the same job.
        program::endOrphans();
        if (result.status == 0) break;
        SCOPED_TRACE("killed after " + std::to_string(delay) + " s");
        // A death by signal is reported as 128 plus its number: 137 for SIGKILL. Another status
        // means that the program failed by itself on what the kill had left behind.
        ASSERT_EQ(result.status, 128 + SIGKILL) << result.err;
        ++kills;
        EXPECT_FALSE(fs::exists(output)) << "OUTPUT only once it is complete";
    }
    // Without this the test could pass on a first run that nothing interrupted, and would prove
    // nothing about resuming.
    EXPECT_GE(kills, 2);
    EXPECT_EQ(decodedFrames(output), frames);
    EXPECT_FALSE(fs::exists(output.string() + ".work"));
}

TEST_F(ResumeTest, CtrlCStopsCleanlyAndTheSameCommandResumes) {
    const std::string frames = reference();
    // Stopped in the middle of its second chunk.
    program::Result result = run(job, [](const std::string& line, pid_t pid) {
        // The event comes when a chunk is finished, so the first signal finds one chunk to keep
        // and the next under way. The search text has no spaces, as the program writes its JSON
        // without them.
        if (line.find("\"event\":\"segment\"") != std::string::npos) kill(pid, SIGINT);
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.err, "Interrupted; the same command resumes the job.\n");
    EXPECT_FALSE(fs::exists(output));
    const fs::path work = output.string() + ".work";
    // ASSERT, because the iterator below throws when the work folder is missing.
    ASSERT_TRUE(fs::exists(work / "plan.json"));
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        // Finished chunks may stay under their final names. What must be gone is whatever starts
        // with "chunk-" or has ".tmp." in its name.
        EXPECT_TRUE(name.rfind("chunk-", 0) != 0 && name.find(".tmp.") == std::string::npos)
            << entry.path() << " is left of the stopped chunk";
    }
    // A second Ctrl-C (or SIGTERM) does not wait for the worker.
    result = run(job, [](const std::string& line, pid_t pid) {
        if (line.find("\"event\":\"frame\"") != std::string::npos) {
            kill(pid, SIGTERM);
            kill(pid, SIGTERM);
        }
    });
    // Again 130, though the signal is SIGTERM: both ways of stopping share one status.
    EXPECT_EQ(result.status, 130);
    EXPECT_FALSE(fs::exists(output));

    result = run(job);
    ASSERT_EQ(result.status, 0) << result.err;
    // The first event of a resumed run tells how many frames were done before it started.
    const int kept = events(result).front()["done"];
    // At least 4, as the first run finished a chunk before it was stopped; below 24, as no run had
    // finished the job; and a multiple of 4, as only whole chunks count.
    EXPECT_TRUE(kept >= 4 && kept < 24 && kept % 4 == 0) << kept << " frames of finished chunks were kept";
    EXPECT_EQ(decodedFrames(output), frames);
}

TEST_F(ResumeTest, SharesThenTheJoinGiveTheSameFrames) {
    const std::string frames = reference();
    std::vector<std::string> share = job, join = job;
    // Share 0/3 takes every third chunk starting at 0, so 1/3 below takes chunks 1 and 4, and 2/3
    // takes 2 and 5. The index goes last because the loop below replaces the last item.
    share.insert(share.end(), {"--share", "0/3"});
    join.push_back("--join");
    program::Result result = run(share);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(events(result).back()["event"], "share-done");
    // A share ends well without an output; only the join writes it.
    EXPECT_FALSE(fs::exists(output));
    // 6 chunks of 4 frames: share 0 did 0 and 3.
    result = run(join);
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, "Chunks 1, 2, 4 and 5 of 6 are not done yet; run their shares first.\n");
    EXPECT_FALSE(fs::exists(output));
    // A share with other options is refused: the others rely on the plan.
    std::vector<std::string> other = share;
    other.insert(other.end(), {"--crf", "20"});
    // The list now ends in --share, 0/3, --crf, 20, so the third item from the end is the share's
    // index.
    other[other.size() - 3] = "1/3";
    result = run(other);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("holds a job with other options (encoding)"), std::string::npos) << result.err;
    for (const char* index : {"1/3", "2/3"}) {
        // share never got the --crf of the refused copy, so these two match the plan that share 0
        // made.
        share[share.size() - 1] = index;
        result = run(share);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    result = run(join);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(decodedFrames(output), frames);
    EXPECT_FALSE(fs::exists(output.string() + ".work"));
}

TEST_F(ResumeTest, OtherOptionsStartAfreshAndSaySo) {
    std::vector<std::string> share = job;
    share.insert(share.end(), {"--share", "0/2"});
    // Does every second of the 6 chunks, which leaves a work folder for the two runs below to
    // find.
    ASSERT_EQ(run(share).status, 0);
    // The same job goes on from what is there...
    std::vector<std::string> resumed = job;
    program::Result result = run(resumed, [](const std::string& line, pid_t pid) {
        // Stopped at its first event, which already carries the count of frames found.
        if (line.find("\"event\":\"start\"") != std::string::npos) kill(pid, SIGINT);
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(events(result).front()["done"], 12);  // chunks 0, 2 and 4
    // ...another starts afresh.
    std::vector<std::string> changed = job;
    // The opposite of the refused share above: a run of the whole job may throw away what other
    // options left, since no other share counts on it.
    changed.insert(changed.end(), {"--crf", "23"});
    result = run(changed);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto all = events(result);
    // The notice comes before the start event, which is why the count of frames done is read from
    // the second event.
    EXPECT_EQ(all[0]["event"], "notice");
    EXPECT_EQ(all[0]["message"], "The work folder " + output.string() +
                                     ".work held a job with other options (encoding); starting afresh.");
    EXPECT_EQ(all[1]["done"], 0);
}

TEST_F(RunTest, AFullDiskStopsWithStatus5AndTheRunResumes) {
    const fs::path output = folder / "out.mkv";
    const fs::path clip = program::smallClip(folder.path);
    // Going over the file size limit raises SIGXFSZ, which would kill the process. Ignored, which
    // exec passes on, it lets the write fail with an error that the program can report. ulimit
    // counts in blocks of 512 bytes, so 60 of them are 30 KiB. exec puts the program in the
    // shell's place, so the status is its own.
    const std::string command = "trap '' XFSZ; ulimit -f 60; exec " + std::string(TARNVEL_UPSCALE_VIDEO) + " " +
                                clips::quoted(clip) + " " + clips::quoted(output) + " --scale 2 --chunk 10";
    // The model installed first: its files would not fit under the limit.
    ASSERT_EQ(run({clips::clip("sound.mkv"), folder / "first.mkv", "--scale", "2"}).status, 0);
    // Files of at most 30 KiB: the source frames fit, the first enlarged picture does not.
    const program::Result full = program::run({"-c", command}, environment, {}, "/bin/sh");
    EXPECT_EQ(full.status, 5);
    ASSERT_EQ(countLines(full.err), 1u) << full.err;
    EXPECT_FALSE(fs::exists(output));
    // The same job without the limit; it finds the work folder of the failed run and has to finish
    // from there.
    const program::Result again = run({clip, output, "--scale", "2", "--chunk", "10"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(countLines(decodedFrames(output)), 24u);
}

}  // namespace
