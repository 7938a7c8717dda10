/*
 * Drives video::Progress with a clock and an output that belong to the test, so times and text
 * come out exact. Screen supplies both: a test moves now by hand, calls Progress as a run would,
 * from start through frame to finish, and reads the recorded writes. One test covers the redrawn
 * bar on descriptor 2, another the JSON lines on descriptor 1.
 */
#include "upscale-video/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// Both callbacks hold a pointer to this Screen, so it must outlive the Progress made from it and
// stay where it is.
struct Screen {
    double now = 100;
    std::vector<std::pair<int, std::string>> writes;
    video::Progress progress(bool bar) {
        return video::Progress(
            bar, [this] { return now; }, [this](int fd, const std::string& text) { writes.emplace_back(fd, text); });
    }
};

TEST(Progress, TheBarIsOneLineRedrawnInPlace) {
    Screen screen;
    video::Progress progress = screen.progress(true);
    progress.start(40, 4, 10, 64, 36, 128, 72);  // 10 frames from an earlier run
    // Drops what start wrote, so that the counts below begin at zero.
    screen.writes.clear();
    screen.now += 1;
    for (int i = 0; i < 5; ++i) {
        screen.now += 0.01;  // five frames in 50 ms: drawn once, not five times
        progress.frame(1);
    }
    ASSERT_EQ(screen.writes.size(), 1u);
    screen.now = 110;
    progress.frame(1);
    ASSERT_EQ(screen.writes.size(), 2u);
    // These references point into writes and may dangle once another write is added, so they are
    // used only before clear.
    const auto& [fd, line] = screen.writes.back();
    EXPECT_EQ(fd, 2);
    EXPECT_EQ(line.front(), '\r');
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // ESC [ K erases to the end of the line, so a shorter text leaves nothing of a longer one
    // behind.
    EXPECT_EQ(line.substr(line.size() - 3), "\033[K");
    // 6 frames in this run in 10 s: 0.6 a second, 24 to go: 40 s.
    EXPECT_NE(line.find("[#########"), std::string::npos) << line;
    // Chunks are passed from 0 but shown from 1: frame(1) gives 2/4.
    EXPECT_NE(line.find(" 16/40 frames  0.60 fps  0:10  ETA 0:40  chunk 2/4"), std::string::npos) << line;

    progress.clear();
    EXPECT_EQ(screen.writes.back().second, "\r\033[K");
    progress.notice("Starting afresh.");
    EXPECT_EQ(screen.writes[screen.writes.size() - 2].second, "Starting afresh.\n");
    EXPECT_EQ(screen.writes.back().second.front(), '\r');  // the line comes back under the sentence

    // An hour after the start at 100. The rate counts only this run's 6 frames: 6 / 3600 shows as
    // 0.00, where all 40 would show as 0.01.
    screen.now = 3700;
    progress.finish("out.mkv", 2500000);
    EXPECT_EQ(screen.writes.back().second.substr(screen.writes.back().second.find("40 frames")),
              "40 frames in 1:00:00 (0.00 frames a second); out.mkv is 2.5 MB.\n");
}

TEST(Progress, ElsewhereEachStepIsAJsonLineWithSortedKeys) {
    Screen screen;
    video::Progress progress = screen.progress(false);
    progress.start(20, 2, 0, 64, 36, 128, 72);
    progress.modelDownload(0.5);
    screen.now += 2;
    progress.frame(0);
    progress.segment(0);
    progress.notice("Note.");
    screen.now += 2;
    // The stage seconds go in as decode, worker, encode, join; the sorted keys print them in
    // another order. The rate is the 1 frame done over 4 s, 0.25, although frames reports the full
    // 20.
    progress.finish("out.mkv", 1234, {1.5, 3, 2.25, 0.5});
    const std::vector<std::string> expected = {
        R"({"chunks":2,"done":0,"event":"start","frames":20,"output":[128,72],"source":[64,36]})",
        R"({"event":"model-download","fraction":0.5})",
        R"({"chunk":0,"chunks":2,"done":1,"elapsed":2.0,"eta":38.0,"event":"frame","fps":0.5,"frames":20})",
        R"({"chunk":0,"chunks":2,"event":"segment"})",
        R"({"event":"notice","message":"Note."})",
        R"({"bytes":1234,"event":"done","fps":0.25,"frames":20,"output":"out.mkv","seconds":4.0,)"
        R"("stages":{"decode":1.5,"encode":2.25,"join":0.5,"worker":3.0}})",
    };
    // Stops before the loop could index past the writes, and rules out extra lines.
    ASSERT_EQ(screen.writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(screen.writes[i].first, 1);
        EXPECT_EQ(screen.writes[i].second, expected[i] + "\n");
    }
}

TEST(Progress, ClockText) {
    EXPECT_EQ(video::Progress::clockText(0), "0:00");
    // Seconds are rounded before they are split, so 59.6 becomes 1:00 and never 0:60.
    EXPECT_EQ(video::Progress::clockText(59.6), "1:00");
    EXPECT_EQ(video::Progress::clockText(3725), "1:02:05");
}

}  // namespace
