// The progress line in a real terminal: tmux runs the program and shows what a person would see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "clips.h"
#include "program.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;

// Trailing spaces go and blank rows are dropped, so the number of lines returned is the number of
// screen rows with text on them.
std::vector<std::string> screenLines(const std::string& capture) {
    std::vector<std::string> lines;
    std::istringstream text(capture);
    for (std::string line; std::getline(text, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST(Bar, IsOneLineRedrawnInPlaceInATerminal) {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TemporaryFolder folder;
    // A server named after this process keeps the test apart from other tmux sessions, and
    // kill-server then ends this one alone.
    const std::string server = "tarnvel-bar-" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + server + " ";
    const fs::path output = folder / "out.mkv";
    // The echo comes straight after the program so that $? is its status. The sleep keeps the pane
    // alive to be captured after the program has ended.
    const std::string command = "env XDG_DATA_HOME=" + clips::quoted(folder / "data") + " " + TARNVEL_UPSCALE_VIDEO +
                                " " + clips::quoted(program::smallClip(folder.path)) + " " + clips::quoted(output) +
                                " --scale 2 --chunk 3; echo status=$?; sleep 600";
    ASSERT_EQ(std::system((tmux + "-f /dev/null new-session -d -x 110 -y 12 -s bar " + clips::quoted(command)).c_str()),
              0);
    // The destructor runs on a failed ASSERT too, which returns from the test early; otherwise the
    // server would linger with its sleeping shell.
    struct Server {
        std::string tmux;
        ~Server() { (void)std::system((tmux + "kill-server > /dev/null 2>&1").c_str()); }
    } stop{tmux};

    std::vector<std::string> last;
    int midway = 0;
    for (const auto started = std::chrono::steady_clock::now();;) {
        // This limit is shorter than the 600 seconds of sleep, so the pane outlasts the polling.
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(400)) << "the run did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        last = screenLines(clips::run(tmux + "capture-pane -p -t bar"));
        if (!last.empty() && last.back().rfind("status=", 0) == 0) break;
        // While it runs, the screen holds one line: the model's installation, then the bar over it; the
        // summary comes under it at the end.
        if (last.size() == 2 && last[1].find(" frames a second); ") != std::string::npos) continue;
        // A second row that is not the summary means that the bar was printed anew or wrapped
        // instead of being redrawn in place.
        ASSERT_LE(last.size(), 1u) << testing::PrintToString(last);
        // Only an unfinished bar counts as midway: "] 9/24 frames" does, "] 24/24 frames" does
        // not.
        if (last.size() == 1 && last[0].find("/24 frames") != std::string::npos &&
            last[0].find(" 24/24 frames") == std::string::npos) {
            ++midway;
            EXPECT_EQ(last[0].front(), '[') << last[0];
            EXPECT_NE(last[0].find(" fps  "), std::string::npos) << last[0];
            EXPECT_NE(last[0].find("  ETA "), std::string::npos) << last[0];
            EXPECT_NE(last[0].find("  chunk "), std::string::npos) << last[0];
        }
    }
    // Captures are samples about 20 ms or more apart and can miss states, so a single sighting is
    // enough.
    EXPECT_GE(midway, 1) << "the bar was never seen midway";
    // At the end: the bar at 24 of 24, the summary under it, and the status.
    ASSERT_EQ(last.size(), 3u) << testing::PrintToString(last);
    // rfind from position 0 matches only at the start of the row. The 24 frames in chunks of 3
    // make the 8 chunks expected below.
    EXPECT_EQ(last[0].rfind("[########################################] 24/24 frames  ", 0), 0u) << last[0];
    EXPECT_NE(last[0].find("  chunk 8/8"), std::string::npos) << last[0];
    EXPECT_EQ(last[1].rfind("24 frames in ", 0), 0u) << last[1];
    EXPECT_NE(last[1].find(" frames a second); " + output.string() + " is "), std::string::npos) << last[1];
    EXPECT_EQ(last[2], "status=0");
}

}  // namespace
