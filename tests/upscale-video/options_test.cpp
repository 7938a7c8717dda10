/*
 * Checks how a command line becomes Options, and what is said when it cannot. Accepted command
 * lines go straight to parseOptions and the resulting fields are compared; refused ones go through
 * stopOf, which turns the thrown Stop into a value whose sentence and status can be compared.
 * Tables of cases are run in loops, with the arguments or sizes traced so that a failure shows its
 * row. The last test covers the defaults worked out from frame sizes and from the output path,
 * which need no command line.
 */
#include "upscale-video/options.h"

#include <gtest/gtest.h>

#include "upscale-video/status.h"

namespace {

using video::Options;

// The optional model is a choice that comes from outside the arguments, handed to parseOptions as
// its second parameter; without it only the arguments count.
video::Stop stopOf(const std::vector<std::string>& arguments, std::optional<std::string> model = std::nullopt) {
    try {
        video::parseOptions(arguments, model);
    } catch (const video::Stop& stop) {
        return stop;
    }
    // Reached only when parsing succeeded. ADD_FAILURE records the failure without leaving the
    // function, so a Stop must still be returned; its status of -1 is not one a caller expects.
    ADD_FAILURE() << "no Stop was thrown";
    return {"", -1};
}

// The two files stand between options, and --name=value is mixed with --name value, so the parser
// may depend neither on position nor on one spelling.
TEST(Options, ReadsLongOptionsInEitherFormAnywhere) {
    const Options options =
        video::parseOptions({"--width=1280", "in.mp4", "--height", "720", "--codec=ffv1", "out.mkv", "--work", "w",
                             "--chunk=7", "--overwrite", "--json", "--model", "general", "--share", "2/4"});
    EXPECT_EQ(options.input, "in.mp4");
    EXPECT_EQ(options.output, "out.mkv");
    EXPECT_EQ(options.width, 1280);
    EXPECT_EQ(options.height, 720);
    // 0 means that no --scale was given; it cannot be mistaken for a choice, since only 2, 3 and 4
    // are accepted.
    EXPECT_EQ(options.scale, 0);
    EXPECT_EQ(options.codec, "ffv1");
    EXPECT_EQ(options.work, "w");
    EXPECT_EQ(options.chunk, 7);
    EXPECT_TRUE(options.overwrite && options.json && !options.join);
    EXPECT_EQ(options.model, "general");
    // The index counts from 0, so 2/4 is the third of four shares and 3/4 would be the last.
    EXPECT_EQ(options.shareIndex, 2);
    EXPECT_EQ(options.shareCount, 4);
}

TEST(Options, DefaultsAndWhatWins) {
    struct Case {
        std::vector<std::string> arguments;
        // The model from outside the arguments. It replaces the default anime, but an explicit
        // --model beats it, as the row with both general and --model anime shows.
        std::optional<std::string> variable;
        std::string model, codec;
        // Without --crf the quality follows the codec: 18 for h264, 20 for h265. An explicit --crf
        // 0 must come through as 0 and not be taken for a missing value.
        int quality, scale;
        std::string input;
    };
    // A bare -- ends the options, which is how a file whose name starts with dashes can be the
    // input in the last row.
    const Case cases[] = {
        {{"a", "b", "--scale", "2"}, std::nullopt, "anime", "h264", 18, 2, "a"},
        {{"a", "b", "--scale", "3", "--codec", "h265"}, std::nullopt, "anime", "h265", 20, 3, "a"},
        {{"a", "b", "--scale", "4", "--codec", "av1", "--crf", "63"}, "general", "general", "av1", 63, 4, "a"},
        {{"a", "b", "--scale", "2", "--model", "anime"}, "general", "anime", "h264", 18, 2, "a"},
        {{"a", "b", "--scale", "2", "--crf", "0", "--scale", "3"}, "", "anime", "h264", 0, 3, "a"},  // the last wins
        {{"--scale", "2", "--", "--odd-name", "b"}, std::nullopt, "anime", "h264", 18, 2, "--odd-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Options options = video::parseOptions(c.arguments, c.variable);
        EXPECT_EQ(options.model, c.model);
        EXPECT_EQ(options.codec, c.codec);
        EXPECT_EQ(options.quality, c.quality);
        EXPECT_EQ(options.scale, c.scale);
        EXPECT_EQ(options.input, c.input);
    }
}

// Either option lifts the demand for two files and an output size: the first call names no file,
// the second just one.
TEST(Options, HelpAndVersionNeedNothingElse) {
    EXPECT_TRUE(video::parseOptions({"--help"}).help);
    EXPECT_TRUE(video::parseOptions({"x", "--version"}).version);
    EXPECT_NE(video::usage().find("--share I/N"), std::string::npos);
}

TEST(Options, EachMistakeGetsOneSentenceAndStatus2) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        // Defaulted so that rows can leave it out. The photo row sets it, to show that the
        // sentence then names the variable and not --model.
        std::optional<std::string> variable = std::nullopt;
    };
    // The sentences are compared whole, so a change of wording must be made here too. Where a row
    // has two mistakes, it fixes which is told: with no arguments the size is missing as well, yet
    // the files are asked for. 99999999999 is all digits but too large for a 32-bit int. The --crf
    // limit follows the codec, so 52 fails for h264 while 63 passes for av1 in the test above; a
    // separate -1 is read as the value of --crf, not as an option.
    const Case cases[] = {
        {{}, "Give the INPUT and OUTPUT files (0 given); see --help."},
        {{"a", "--scale", "2"}, "Give the INPUT and OUTPUT files (1 given); see --help."},
        {{"a", "b", "c", "--scale", "2"}, "Give the INPUT and OUTPUT files (3 given); see --help."},
        {{"-", "b", "--scale", "2"}, "INPUT and OUTPUT must be files, not standard input or output."},
        {{"a", "b"}, "Give the output size: --width W --height H, or --scale 2, 3 or 4."},
        {{"a", "b", "--width", "10"}, "--width and --height go together."},
        {{"a", "b", "--scale", "2", "--height", "10"}, "Give either --scale or --width and --height, not both."},
        {{"a", "b", "--scale", "5"}, "--scale must be 2, 3 or 4."},
        {{"a", "b", "--scale=2.0"}, "--scale must be 2, 3 or 4."},
        {{"a", "b", "--width", "0", "--height", "10"}, "--width must be a positive whole number."},
        {{"a", "b", "--width", "+10", "--height", "10"}, "--width must be a positive whole number."},
        {{"a", "b", "--width", "10", "--height", "99999999999"}, "--height must be a positive whole number."},
        {{"a", "b", "--width", "10", "--height", "1e3"}, "--height must be a positive whole number."},
        {{"a", "b", "--scale", "2", "--model", "Anime"}, "--model must be anime or general."},
        {{"a", "b", "--scale", "2"}, "TARNVEL_MODEL must be anime or general.", "photo"},
        {{"a", "b", "--scale", "2", "--codec", "vp9"}, "--codec must be h264, h265, av1 or ffv1."},
        {{"a", "b", "--scale", "2", "--crf", "52"}, "--crf must be a whole number from 0 to 51 for h264."},
        {{"a", "b", "--scale", "2", "--crf", "-1"}, "--crf must be a whole number from 0 to 51 for h264."},
        {{"a", "b", "--scale", "2", "--crf=-1"}, "--crf must be a whole number from 0 to 51 for h264."},
        {{"a", "b", "--scale", "2", "--codec", "av1", "--crf", "64"},
         "--crf must be a whole number from 0 to 63 for av1."},
        {{"a", "b", "--scale", "2", "--codec", "ffv1", "--crf", "10"},
         "--crf does not apply to ffv1, which is lossless."},
        {{"a", "b", "--scale", "2", "--chunk", "0"}, "--chunk must be a positive whole number."},
        {{"a", "b", "--scale", "2", "--work="}, "--work needs a folder."},
        {{"a", "b", "--scale", "2", "--share", "4/4"}, "--share must be I/N with I from 0 to N - 1, such as 0/4."},
        {{"a", "b", "--scale", "2", "--share", "1"}, "--share must be I/N with I from 0 to N - 1, such as 0/4."},
        {{"a", "b", "--scale", "2", "--share", "0/0"}, "--share must be I/N with I from 0 to N - 1, such as 0/4."},
        {{"a", "b", "--scale", "2", "--share", "0/2", "--join"}, "--share and --join do not go together."},
        {{"a", "b", "--scale", "2", "--json=yes"}, "--json takes no value."},
        {{"a", "b", "--scale", "2", "--frobnicate"}, "Unknown option --frobnicate; see --help."},
        {{"a", "b", "--scale", "2", "-x"}, "Unknown option -x; see --help."},
        {{"a", "b", "--scale"}, "--scale needs a value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const video::Stop stop = stopOf(c.arguments, c.variable);
        EXPECT_EQ(stop.message, c.message);
        EXPECT_EQ(stop.status, video::usageError);
    }
}

// The two bounds together allow exactly one answer per row, the largest chunk that fits. For
// 1920x1080 to 3840x2160 a frame counts 3 * (2073600 + 8294400) = 31104000, so two chunks of 17
// take 1057536000, within 1073741824, and two of 18 take 1119744000, above it.
TEST(Options, DefaultChunkKeepsTwoChunksWithinAGibibyte) {
    struct Case {
        int sw, sh, w, h;
    };
    const Case cases[] = {
        {1920, 1080, 3840, 2160}, {480, 270, 1920, 1080}, {64, 36, 128, 72}, {1920, 1080, 7680, 4320}};
    for (const auto& [sw, sh, w, h] : cases) {
        SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(w) + "x" +
                     std::to_string(h));
        const std::int64_t chunk = video::defaultChunk(sw, sh, w, h);
        // A source picture and an output picture are counted together, at 3 for each pixel. The
        // casts make the products 64-bit before they are added and multiplied further.
        const std::int64_t frame = 3 * (std::int64_t(sw) * sh + std::int64_t(w) * h);
        EXPECT_GE(chunk, 1);
        EXPECT_LE(2 * chunk * frame, std::int64_t(1) << 30);
        EXPECT_GT(2 * (chunk + 1) * frame, std::int64_t(1) << 30);  // not needlessly small
    }
    EXPECT_EQ(video::defaultWork("/a/b/out.mkv"), "/a/b/out.mkv.work");
}

}  // namespace
