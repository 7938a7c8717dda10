#include "upscale-video/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/temporary_folder.h"
#include "upscale-video/clips.h"

namespace {

using clips::clip;
using clips::frameFile;

std::size_t filesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Chunk by chunk, borders off the keyframes (every 12th frame): each frame once, in order, numbered
// from 0 in its chunk; and the same pictures as one pass over the whole clip. With B-frames and variable
// frame rate, in Matroska (index by presentation time) and MP4 (by decoding time), and with open GOPs.
TEST(DecodeChunk, EveryFrameOnceInOrderAcrossChunkBorders) {
    for (const char* name : {"indexed.mkv", "indexed.mp4", "indexed-open-gop.mp4"}) {
        SCOPED_TRACE(name);
        video::Source source = video::probe(clip(name));
        ASSERT_EQ(source.frames(), 40);
        TemporaryFolder whole;
        video::decodeChunk(source, 0, 40, whole.path);
        ASSERT_EQ(filesIn(whole.path), 40u);
        for (std::int64_t first = 0; first < 40; first += 7) {
            std::int64_t count = std::min<std::int64_t>(7, 40 - first);
            TemporaryFolder chunk;
            video::decodeChunk(source, first, count, chunk.path);
            EXPECT_EQ(filesIn(chunk.path), static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i) {
                clips::Picture picture = clips::readPicture(frameFile(chunk.path, i));
                EXPECT_EQ(clips::stampedIndex(picture), first + i);
                EXPECT_EQ(picture.rgb, clips::readPicture(frameFile(whole.path, first + i)).rgb) << first + i;
            }
        }
    }
}

double meanDifference(const clips::Picture& a, const clips::Picture& b, int* largest) {
    double sum = 0;
    *largest = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        int d = std::abs(a.rgb[i] - b.rgb[i]);
        sum += d;
        *largest = std::max(*largest, d);
    }
    return sum / static_cast<double>(a.rgb.size());
}

// A chunk in the middle of a real clip (B-frames, few keyframes, MP4 edit list), of odd sizes and
// portrait, against ffmpeg's own decoding of the same frames with the same matrix.
TEST(DecodeChunk, SameFramesAsFfmpegInTheSourcesOwnColours) {
    struct Case {
        std::filesystem::path file;
        int first, count;
        const char* matrix;
        const char* range;
    };
    const Case cases[] = {
        {clips::cockatoo, 150, 4, "bt709", "tv"},
        {clip("portrait.mp4"), 2, 3, "bt601", "tv"},
        {clip("odd-853x480.mkv"), 1, 2, "bt601", "tv"},
        {clip("odd-720x528.mkv"), 0, 3, "bt601", "tv"},
        {clip("bars-sd-bt601.mkv"), 1, 1, "bt601", "tv"},
        {clip("bars-hd-bt709.mkv"), 1, 1, "bt709", "tv"},
        {clip("bars-sd-bt709-full.mkv"), 1, 1, "bt709", "pc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        video::Source source = video::probe(c.file);
        TemporaryFolder folder;
        video::decodeChunk(source, c.first, c.count, folder.path);
        std::vector<clips::Picture> expected =
            clips::ffmpegFrames(c.file, c.first, c.count, source.width, source.height, c.matrix, c.range);
        for (int i = 0; i < c.count; ++i) {
            clips::Picture picture = clips::readPicture(frameFile(folder.path, i));
            ASSERT_EQ(picture.width, source.width);
            ASSERT_EQ(picture.height, source.height);
            int largest = 0;
            double mean = meanDifference(picture, expected[i], &largest);
            EXPECT_LT(mean, 0.25) << "frame " << c.first + i;
            EXPECT_LE(largest, 3) << "frame " << c.first + i;
        }
    }
}

TEST(DecodeChunk, RefusesFramesTheSourceDoesNotHave) {
    video::Source source = video::probe(clip("portrait.mp4"));
    TemporaryFolder folder;
    EXPECT_THROW(video::decodeChunk(source, 4, 3, folder.path), video::Stop);
    EXPECT_THROW(video::decodeChunk(source, -1, 2, folder.path), video::Stop);
    EXPECT_EQ(filesIn(folder.path), 0u);
}

TEST(DecodeChunk, AFolderThatCannotBeWrittenIsADiskError) {
    video::Source source = video::probe(clip("portrait.mp4"));
    TemporaryFolder folder;
    try {
        video::decodeChunk(source, 0, 2, folder / "missing");
        ADD_FAILURE() << "no error";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::diskError) << stop.message;
    }
}

}  // namespace
