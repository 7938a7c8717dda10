#include "upscale-video/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>

#include "platform/files/durable.h"
#include "support/recording_sync.h"
#include "support/temporary_folder.h"
#include "upscale-video/status.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct JournalTest : testing::Test {
    TemporaryFolder folder;
    fs::path source = folder / "source.mkv";
    fs::path work = folder / "out.mkv.work";
    std::vector<std::string> notices;

    void SetUp() override { writeFile(source, std::string(3 << 20, 'v') + "end"); }

    video::Plan plan() {
        video::Plan p;
        p.source = video::identify(source);
        p.frames = 25;
        p.chunk = 10;
        p.width = 128;
        p.height = 72;
        p.model = "anime";
        p.encoding = {"h264", 18, 128, 72, 4};
        return p;
    }
    video::Journal open(const video::Plan& p, bool shared = false) {
        return video::Journal(work, p, shared, [&](const std::string& sentence) { notices.push_back(sentence); });
    }
    // A chunk as the loop finishes it: its folder, the segment put in place by its encoder, the marker.
    void finish(const video::Journal& journal, std::int64_t k, const std::string& bytes = "segment") {
        const fs::path chunk = journal.startChunk(k);
        EXPECT_TRUE(fs::is_directory(chunk / "frames") && fs::is_directory(chunk / "pictures"));
        writeFile(journal.segment(k), bytes + std::to_string(k));
        journal.finishChunk(k);
        EXPECT_FALSE(fs::exists(chunk));
    }
};

TEST_F(JournalTest, FinishedChunksSurviveARerunOfTheSameJob) {
    {
        const video::Journal journal = open(plan());
        EXPECT_EQ(plan().chunks(), 3);
        EXPECT_EQ(plan().count(2), 5);
        EXPECT_EQ(journal.missing(), (std::vector<std::int64_t>{0, 1, 2}));
        finish(journal, 1);
        // A chunk that was encoded but never marked, as after a kill between the two, does not count.
        journal.startChunk(2);
        writeFile(journal.segment(2), "unmarked");
    }
    const video::Journal journal = open(plan());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(journal.missing(), (std::vector<std::int64_t>{0, 2}));
    EXPECT_TRUE(journal.finished(1));
    // A segment that is not the one the marker describes (cut short, replaced) does not count either.
    writeFile(journal.segment(1), "segment");
    EXPECT_FALSE(journal.finished(1));
    writeFile(journal.segment(1), "segment1");
    EXPECT_TRUE(journal.finished(1));

    finish(journal, 0);
    finish(journal, 2);
    EXPECT_TRUE(journal.missing().empty());
    journal.remove();
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(JournalTest, AnotherJobStartsAfreshAndSaysWhy) {
    struct Case {
        std::function<void(video::Plan&)> change;
        std::string why;
    };
    const Case cases[] = {
        {[](video::Plan& p) { p.encoding.quality = 20; }, "other options (encoding)"},
        {[](video::Plan& p) { p.chunk = 5; }, "other options (chunk)"},
        {[](video::Plan& p) {
             p.model = "general";
             p.width = 192;
         },
         "other options (model, output)"},
        {[this](video::Plan& p) {
             writeFile(source, std::string(3 << 20, 'v') + "END");  // the same size, a change at the end
             p.source = video::identify(source);
         },
         "another or a changed source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        notices.clear();
        finish(open(plan()), 0);
        notices.clear();
        const video::Plan original = plan();
        video::Plan changed = original;
        c.change(changed);
        // Shares rely on the plan: a share with another job is refused, and the folder is left as it was.
        try {
            open(changed, true);
            ADD_FAILURE() << "no Stop";
        } catch (const video::Stop& stop) {
            EXPECT_EQ(stop.status, video::usageError);
            EXPECT_EQ(stop.message, "The work folder " + work.string() + " holds a job with " + c.why +
                                        "; every share and the join need the same source and options.");
        }
        EXPECT_TRUE(open(original).finished(0));
        const video::Journal journal = open(changed);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], "The work folder " + work.string() + " held a job with " + c.why + "; starting afresh.");
        EXPECT_FALSE(journal.finished(0));
        EXPECT_FALSE(fs::exists(journal.segment(0)));
        notices.clear();
        open(changed);  // the new plan is now the folder's
        EXPECT_TRUE(notices.empty());
        journal.remove();
    }
}

TEST_F(JournalTest, AFolderOfOtherFilesIsNeverEmptied) {
    fs::create_directories(work);
    writeFile(work / "holiday.jpg", "mine");
    try {
        open(plan());
        ADD_FAILURE() << "no Stop";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::usageError);
        EXPECT_EQ(stop.message, "The work folder " + work.string() +
                                    " holds other files; give an empty or a new folder with --work.");
    }
    EXPECT_TRUE(fs::exists(work / "holiday.jpg"));
    writeFile(work / "plan.json", "{\"something\":\"else\"}");
    try {
        open(plan(), true);
        ADD_FAILURE() << "no Stop";
    } catch (const video::Stop& stop) {
        EXPECT_NE(stop.message.find("holds a job with another job"), std::string::npos);
    }
}

TEST_F(JournalTest, LeftoversOfGoneProcessesOnThisHostAreRemoved) {
    const std::string tag = platform::files::processTag();
    const std::string host = tag.substr(0, tag.rfind('.'));
    // A process id that runs nowhere: a child that has been waited for.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = host + "." + std::to_string(gone);
    const std::string alive = host + "." + std::to_string(getppid());
    const fs::path removed[] = {
        work / ("chunk-000001." + dead),
        work / (".plan.json.tmp." + dead),
        work / "segments" / (".000001.nut.tmp." + dead),  // the segment encoder's
        work / "done" / (".000001.json.tmp." + dead),
        work / "done" / ("000002.json.tmp." + dead),  // as earlier versions named them
    };
    const fs::path kept[] = {
        work / ("chunk-000002." + alive),
        work / ("chunk-000000.other-host." + std::to_string(gone)),
        work / "segments" / (".000002.nut.tmp." + alive),
        work / "done" / (".000003.json.tmp.other-host." + std::to_string(gone)),
    };
    {
        const video::Journal journal = open(plan());
        for (const auto& path : removed) {
            if (path.filename().string().rfind("chunk-", 0) == 0)
                fs::create_directories(path / "frames");
            else
                writeFile(path, "x");
        }
        fs::create_directories(kept[0]);
        fs::create_directories(kept[1]);
        writeFile(kept[2], "x");
        writeFile(kept[3], "x");
    }
    open(plan());
    for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// Shares that start together: one writes the plan, every one takes it, and nothing else is left.
TEST_F(JournalTest, SharesStartingTogetherAllTakeOnePlan) {
    const video::Plan p = plan();
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> shares;
    for (int i = 0; i < 6; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(start[1]);
            char byte;
            (void)!read(start[0], &byte, 1);  // all at once, when the test closes its end
            try {
                video::Journal(work, p, true, [](const std::string&) { _exit(3); });
                _exit(0);
            } catch (...) {
                _exit(1);
            }
        }
        shares.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    for (const pid_t share : shares) {
        int status = 0;
        waitpid(share, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"done", "plan.json", "segments"}));
    open(plan());
    EXPECT_TRUE(notices.empty());
}

// A sync that fails is a disk error naming the file or folder, and leaves no temporary. A plan or a
// marker whose own sync failed is not taken; one whose folder's sync failed is in place, only its
// lasting past a power loss is in doubt.
TEST_F(JournalTest, AFailedSyncIsADiskErrorNamingWhatFailed) {
    struct Case {
        const char* name;
        bool folder;  // the folder's sync fails, else the file's
        bool chunk;   // while a chunk is marked, else while the plan is written
        fs::path named;
    };
    const Case cases[] = {
        {"the plan", false, false, work / "plan.json"},
        {"the plan's folder", true, false, work},
        {"a marker", false, true, work / "done" / "000000.json"},
        {"a marker's folder", true, true, work / "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work);
        ScopedSync sync;
        std::optional<video::Journal> journal;
        if (c.chunk) {
            journal.emplace(open(plan()));
            journal->startChunk(0);
            writeFile(journal->segment(0), "segment0");
        }
        sync->failing = [&](int fd) { return RecordingSync::isFolder(fd) == c.folder ? EIO : 0; };
        try {
            if (c.chunk)
                journal->finishChunk(0);
            else
                open(plan());
            ADD_FAILURE() << "no Stop";
        } catch (const video::Stop& stop) {
            EXPECT_EQ(stop.status, video::diskError);
            EXPECT_EQ(stop.message, "Could not write " + c.named.string() + ": Input/output error.");
        }
        sync->failing = nullptr;
        for (const auto& entry : fs::recursive_directory_iterator(work))
            EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
        EXPECT_EQ(fs::exists(c.chunk ? work / "done" / "000000.json" : work / "plan.json"), c.folder);
        if (c.chunk) {
            EXPECT_EQ(open(plan()).finished(0), c.folder);
        }
        EXPECT_TRUE(notices.empty());
    }
}

TEST_F(JournalTest, IdentityTakesSizeTimeAndBothEnds) {
    const video::Identity first = video::identify(source);
    EXPECT_EQ(first.size, (3 << 20) + 3);
    EXPECT_EQ(first.head.size(), 64u);
    EXPECT_NE(first.head, first.tail);
    EXPECT_EQ(video::identify(source), first);
    writeFile(folder / "tiny", "abc");  // shorter than a MiB: both ends are the whole file
    const video::Identity tiny = video::identify(folder / "tiny");
    EXPECT_EQ(tiny.head, tiny.tail);
    try {
        video::identify(folder / "missing");
        ADD_FAILURE() << "no Stop";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::inputError);
    }
}

}  // namespace
