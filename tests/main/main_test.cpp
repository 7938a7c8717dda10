// The worker's command line, through the real binary: the message, the status, and nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/run.h"

namespace {
// The line callers match, byte for byte; the worker's own options beyond it are documented elsewhere.
const std::string usage =
    "Usage: tarnvel-video-upscaler check | upscale --input <dir> --output <dir> --frames <n> --width <w> --height "
    "<h>\n";

// Takes the options by value, so putting the command word in front leaves the caller's list
// unchanged; an empty list becomes just "upscale", which gets past the usage check and on to the
// options.
std::vector<std::string> upscaleWith(std::vector<std::string> options) {
    options.insert(options.begin(), "upscale");
    return options;
}
}  // namespace

// The command word has to match exactly: other case, a space at either end or a longer word is
// refused, and so is an option standing first. No argument and an empty argument are separate
// cases.
TEST(CommandLine, RefusesAnythingButTheTwoCommands) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"Check"},
        {"CHECK"},
        {"check "},
        {" check"},
        {"Upscale"},
        {"upscale "},
        {"help"},
        {""},
        {"--help"},
        {"upscale2"},
        {"Upscale", "--input", "x"},
        {"--model", "anime"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        RunResult run = runWorker(line);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, usage);
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, ReportsTheFirstBadOptionInTheirOrder) {
    const std::vector<std::string> all{"--input", "in",      "--output", "out",      "--frames",
                                       "2",       "--width", "64",       "--height", "36"};
    // The list holds names and values in pairs, so the loop steps by two and drops a name together
    // with its value.
    auto without = [&](const std::string& name) {
        std::vector<std::string> options;
        for (std::size_t i = 0; i < all.size(); i += 2)
            if (all[i] != name) options.insert(options.end(), {all[i], all[i + 1]});
        return options;
    };
    // The old pair goes first because the first of two equal options counts: a value appended
    // after it would not be looked at.
    auto with = [&](const std::string& name, const std::string& value) {
        std::vector<std::string> options = without(name);
        options.insert(options.end(), {name, value});
        return options;
    };
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Each option is checked for presence and value before the next one, in the order input,
    // output, frames, width, height. So a bad --frames is reported ahead of a bad --width and a
    // missing --height. "--input=in" and a last "--input" with no value both count as missing, and
    // 9223372036854775808 is one above the largest signed 64-bit number.
    const Case cases[] = {
        {{}, "Missing --input."},
        {without("--input"), "Missing --input."},
        {without("--output"), "Missing --output."},
        {without("--frames"), "Missing --frames."},
        {without("--width"), "Missing --width."},
        {without("--height"), "Missing --height."},
        {{"--frames", "2", "--width", "64", "--height", "36"}, "Missing --input."},
        {{"--input=in", "--output", "out", "--frames", "2", "--width", "64", "--height", "36"}, "Missing --input."},
        {{"--output", "out", "--frames", "2", "--width", "64", "--height", "36", "--input"}, "Missing --input."},
        {with("--frames", ""), "--frames must be a positive whole number."},
        {with("--frames", "0"), "--frames must be a positive whole number."},
        {with("--width", "-64"), "--width must be a positive whole number."},
        {with("--height", "36.0"), "--height must be a positive whole number."},
        {with("--height", "9223372036854775808"), "--height must be a positive whole number."},
        {{"--input", "in", "--output", "out", "--frames", "x", "--width", "y"},
         "--frames must be a positive whole number."},
        {{"--input", "in", "--output", "out", "--frames", "2", "--frames", "x", "--width", "0", "--height", "1"},
         "--width must be a positive whole number."},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(options));
        RunResult run = runWorker(upscaleWith(options));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, message + "\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, CheckIgnoresFurtherWords) {
    RunResult plain = runWorker({"check"});
    RunResult extra = runWorker({"check", "--input", "x", "upscale"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(extra.status, 0);
    EXPECT_EQ(extra.err, "");
    EXPECT_EQ(extra.out, plain.out);
    // Two empty outputs would be equal as well, so the line is counted too.
    EXPECT_EQ(std::count(extra.out.begin(), extra.out.end(), '\n'), 1);
}

TEST(CommandLine, AReaderThatHasGoneDoesNotEndTheWorker) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // every write to standard output now fails with EPIPE
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        execl(TARNVEL_WORKER, TARNVEL_WORKER, "check", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 fails the status check below.
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process; the
    // status below has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
