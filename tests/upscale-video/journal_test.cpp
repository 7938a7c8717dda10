#include "upscale-video/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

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
    // A chunk as the loop finishes it: its folder, a segment encoded under the temporary name, the marker.
    void finish(const video::Journal& journal, std::int64_t k, const std::string& bytes = "segment") {
        const fs::path chunk = journal.startChunk(k);
        EXPECT_TRUE(fs::is_directory(chunk / "frames") && fs::is_directory(chunk / "pictures"));
        writeFile(journal.segmentTemporary(k), bytes + std::to_string(k));
        journal.finishChunk(k);
        EXPECT_FALSE(fs::exists(chunk));
        EXPECT_FALSE(fs::exists(journal.segmentTemporary(k)));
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
        writeFile(journal.segmentTemporary(2), "half");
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
    const std::string tag = video::processTag();
    const std::string host = tag.substr(0, tag.rfind('.'));
    // A process id that runs nowhere: a child that has been waited for.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = host + "." + std::to_string(gone);
    const std::string alive = host + "." + std::to_string(getppid());
    {
        const video::Journal journal = open(plan());
        fs::create_directories(work / ("chunk-000001." + dead) / "frames");
        fs::create_directories(work / ("chunk-000002." + alive));
        fs::create_directories(work / ("chunk-000000.other-host." + std::to_string(gone)));
        writeFile(work / "segments" / ("000001.tmp." + dead + ".nut"), "x");
        writeFile(work / "done" / ("000001.json.tmp." + dead), "x");
    }
    open(plan());
    EXPECT_FALSE(fs::exists(work / ("chunk-000001." + dead)));
    EXPECT_FALSE(fs::exists(work / "segments" / ("000001.tmp." + dead + ".nut")));
    EXPECT_FALSE(fs::exists(work / "done" / ("000001.json.tmp." + dead)));
    EXPECT_TRUE(fs::exists(work / ("chunk-000002." + alive)));
    EXPECT_TRUE(fs::exists(work / ("chunk-000000.other-host." + std::to_string(gone))));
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
