/*
 * Checks what probe reads from real clips and which streams checkContainer lets into an output.
 * Each clip is opened by probe, and the Source it returns is either compared field by field or
 * handed on to checkContainer with an output name and a codec. Refusals arrive as a thrown
 * video::Stop: inputError when the input cannot be used, outputError when the output cannot hold a
 * stream. Messages are matched by the parts that matter, not by their full text.
 */
#include "upscale-video/probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temporary_folder.h"
#include "upscale-video/clips.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

using clips::clip;

// The values probe must report for one clip. The matrix and range hold libavutil's AVCOL_SPC and
// AVCOL_RANGE numbers, where MPEG is limited range and JPEG is full range.
struct Expected {
    std::filesystem::path file;
    int width, height;
    std::int64_t frames;
    int matrix, range;
};

TEST(Probe, SizesFramesAndColoursOfRealClips) {
    // Some rows sit where a guess and a tag would differ. cockatoo is exactly 1280x720, the first
    // size that gets BT.709. The tagged BT.601 clip gives BT470BG, while the guess for a small
    // clip is SMPTE170M, and the full-range clip is BT.709 at 720x480, where size alone would give
    // BT.601.
    const Expected cases[] = {
        // Untagged: BT.601 below 1280x720, BT.709 from there up.
        {clips::cockatoo, 1280, 720, 280, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {clip("indexed.mkv"), 320, 180, 40, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        {clip("portrait.mp4"), 270, 480, 6, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        {clip("odd-853x480.mkv"), 853, 480, 3, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        {clip("odd-720x528.mkv"), 720, 528, 3, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
        // Tagged: as tagged, whatever the size.
        {clip("bars-sd-bt601.mkv"), 720, 480, 3, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
        {clip("bars-hd-bt709.mkv"), 1280, 720, 3, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
        {clip("bars-sd-bt709-full.mkv"), 720, 480, 3, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
    };
    for (const Expected& expected : cases) {
        SCOPED_TRACE(expected.file);
        video::Source source = video::probe(expected.file);
        EXPECT_EQ(source.width, expected.width);
        EXPECT_EQ(source.height, expected.height);
        EXPECT_EQ(source.frames(), expected.frames);
        EXPECT_EQ(source.colour.matrix, expected.matrix);
        EXPECT_EQ(source.colour.range, expected.range);
        EXPECT_EQ(source.stream, 0);
    }
}

// Every frame's time, as ffprobe reads the packets: variable frame rate, B-frames, a start offset, and
// MP4's edit list; the other streams listed.
TEST(Probe, FrameTimesAndStartOffsetAsTheContainerHasThem) {
    for (const char* name : {"indexed.mkv", "indexed.mp4"}) {
        SCOPED_TRACE(name);
        video::Source source = video::probe(clip(name));
        // The times are in units of the stream's time base, so the whole list is compared without
        // rounding.
        EXPECT_EQ(source.times, clips::ffprobeTimes(clip(name)));
        // Integer division drops the last three digits, so 1436000 to 1436999 all pass. Taken as
        // microseconds that is about 1.436 s, some 64 ms ahead of the first frame at 1.5 s.
        EXPECT_EQ(source.startTime / 1000, 1436);  // the AAC sound's priming starts before the first frame
        // ASSERT and not EXPECT, because the next line reads element 0, which an empty list does
        // not have.
        ASSERT_EQ(source.others.size(), 1u);
        EXPECT_EQ(source.others[0], "stream 1 (audio, aac)");
        // The cast comes first so that the division is not done in integers. With a time base of
        // 1/1000, for example, a first time of 1500 gives 1.5 seconds.
        double first = static_cast<double>(source.times.front()) * source.timeBaseNum / source.timeBaseDen;
        EXPECT_DOUBLE_EQ(first, 1.5);
    }
    video::Source source = video::probe(clips::cockatoo);
    EXPECT_DOUBLE_EQ(source.frameRate, 20);
}

TEST(Probe, RefusesWhatIsNotAVideo) {
    TemporaryFolder folder;
    // The stream is a temporary, destroyed at the end of this statement, so the text is written
    // out before probe opens the file.
    std::ofstream(folder / "notes.mkv") << "Not a video at all, only some words.\n";
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {folder / "notes.mkv", "cannot be read as a video"},
        {folder / "missing.mkv", "cannot be read as a video: No such file or directory."},
        {clip("sound-only.m4a"), "has no video stream."},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        try {
            video::probe(file);
            ADD_FAILURE() << "accepted";
        } catch (const video::Stop& stop) {
            EXPECT_EQ(stop.status, video::inputError);
            EXPECT_NE(stop.message.find(message), std::string::npos) << stop.message;
            // The message must stay a single line, even where it carries a reason from the system
            // or a library.
            EXPECT_EQ(stop.message.find('\n'), std::string::npos);
        }
    }
}

// One clip, output name and codec. When refused is null the pair must be accepted and suggested is
// null too; otherwise both are set.
struct ContainerCase {
    const char* clip;
    const char* output;
    const char* codec;
    const char* refused;  // the part of the message naming the stream; null: accepted
    const char* suggested;
};

TEST(CheckContainer, RefusesStreamsTheOutputCannotHoldBeforeAnyWork) {
    // out.MP4 shows that the case of the extension does not matter. The codec of the new video
    // counts as well as the copied streams: ffv1 is refused in .mp4 although the same clip passes
    // there with h264.
    const ContainerCase cases[] = {
        {"sound.mkv", "out.mkv", "h264", nullptr, nullptr},
        {"indexed.mkv", "out.mp4", "h264", nullptr, nullptr},
        {"indexed.mp4", "out.mov", "h265", nullptr, nullptr},
        {"indexed.mkv", "out.MP4", "av1", nullptr, nullptr},
        {"ass-pcm.mkv", "out.mkv", "ffv1", nullptr, nullptr},
        {"sound.mkv", "out.mp4", "h264", "stream 4 (subtitle, subrip)", ".mkv"},
        {"ass-pcm.mkv", "out.mp4", "h264", "stream 1 (audio, pcm_s16le)", ".mkv"},
        {"ass-pcm.mkv", "out.mov", "h264", "stream 2 (subtitle, ass)", ".mkv"},
        {"indexed.mkv", "out.mp4", "ffv1", "the video stream as ffv1", ".mkv"},
        {"indexed.mkv", "out.webm", "h264", "the video stream as h264", ".mkv"},
        {"indexed.mkv", "out.webm", "av1", "stream 1 (audio, aac)", ".mkv"},
        {"sound.mkv", "out.webm", "av1", "stream 1 (audio, aac)", ".mkv"},
        // Where Matroska cannot hold a stream either, the message names a container that can.
        {"mov-text.mp4", "out.mov", "h264", nullptr, nullptr},
        // In the list of QuickTime's codecs, but refused by its writer: Opus only goes into MP4.
        {"sound.mkv", "out.mov", "h264", "stream 2 (audio, opus)", ".mkv"},
        {"mov-text.mp4", "out.mkv", "h264", "stream 1 (subtitle, mov_text)", ".mov"},
    };
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clip << " -> " << c.output << " " << c.codec);
        video::Source source = video::probe(clip(c.clip));
        try {
            video::checkContainer(source, c.output, c.codec);
            // Reached only when no Stop was thrown, so a row that names a refused stream fails
            // here.
            EXPECT_EQ(c.refused, nullptr) << "accepted";
        } catch (const video::Stop& stop) {
            // Leaves the test if an accepted row was refused; going on would search for a null
            // string and build a std::string from null.
            ASSERT_NE(c.refused, nullptr) << stop.message;
            EXPECT_EQ(stop.status, video::outputError);
            EXPECT_NE(stop.message.find(c.refused), std::string::npos) << stop.message;
            // The extension must be followed by " can", so a message that merely mentions .mkv,
            // say as the container that failed, does not pass.
            std::string suggested = c.suggested;
            suggested += " can";
            EXPECT_NE(stop.message.find(suggested), std::string::npos) << stop.message;
        }
    }
    // An .avi output is refused as well. Only the hint at .mkv is checked here, not which stream
    // is named.
    video::Source source = video::probe(clip("indexed.mkv"));
    try {
        video::checkContainer(source, "out.avi", "h264");
        ADD_FAILURE() << "accepted";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::outputError);
        EXPECT_NE(stop.message.find(".mkv"), std::string::npos) << stop.message;
    }
}

}  // namespace
