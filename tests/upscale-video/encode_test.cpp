#include "upscale-video/encode.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/temporary_folder.h"
#include "upscale-video/clips.h"
#include "upscale-video/decode.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

// libx265 3.5 keeps a few of its parameter strings and buffers past the encoder's close, for every encoder
// opened: its own leak, which LeakSanitizer is told to pass over.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using clips::clip;
using clips::frameFile;

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes frames [first, first + count) of a clip as the worker's input, and encodes them as they are.
void encodeFrames(const video::Source& source, const video::Encoding& encoding, std::int64_t first, std::int64_t count,
                  const std::filesystem::path& pictures, const std::filesystem::path& segment) {
    video::decodeChunk(source, first, count, pictures);
    video::SegmentEncoder encoder(source, encoding, first, segment);
    for (std::int64_t i = 0; i < count; ++i) encoder.add(frameFile(pictures, i));
    encoder.finish();
}

video::Encoding encodingFor(const video::Source& source, const std::string& codec) {
    video::Encoding encoding;
    encoding.codec = codec;
    encoding.width = source.width;
    encoding.height = source.height;
    return encoding;
}

// FFV1 keeps the worker's pictures exactly: decoded back to RGB, the segment gives the same bytes.
TEST(SegmentEncoder, Ffv1GivesThePicturesBackByteForByte) {
    video::Source source = video::probe(clip("indexed.mkv"));
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "pictures");
    ASSERT_TRUE(clips::succeeds(
        [&] { encodeFrames(source, encodingFor(source, "ffv1"), 9, 5, folder / "pictures", folder / "segment.nut"); }));
    std::string decoded = clips::run("ffmpeg -nostdin -v error -i " + clips::quoted(folder / "segment.nut") +
                                     " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    std::size_t size = static_cast<std::size_t>(source.width) * source.height * 3;
    ASSERT_EQ(decoded.size(), 5 * size);
    for (int i = 0; i < 5; ++i) {
        clips::Picture picture = clips::readPicture(frameFile(folder / "pictures", i));
        EXPECT_TRUE(std::equal(picture.rgb.begin(), picture.rgb.end(),
                               reinterpret_cast<const std::uint8_t*>(decoded.data()) + i * size))
            << "picture " << i;
    }
}

// Each frame of a segment carries its source frame's time exactly, also from time 0 with B-frames.
TEST(SegmentEncoder, FramesCarryTheirSourceTimes) {
    struct Case {
        const char* clip;
        int first, count;
    };
    for (const Case& c : {Case{"indexed.mp4", 5, 14}, Case{"portrait.mp4", 0, 6}}) {
        SCOPED_TRACE(c.clip);
        video::Source source = video::probe(clip(c.clip));
        TemporaryFolder folder;
        std::filesystem::create_directory(folder / "pictures");
        encodeFrames(source, encodingFor(source, "h264"), c.first, c.count, folder / "pictures",
                     folder / "segment.nut");
        // The segment keeps its own time base; each time is the same instant, exactly.
        std::string base = clips::run("ffprobe -v error -show_entries stream=time_base -of csv=p=0 " +
                                      clips::quoted(folder / "segment.nut"));
        int num = 0, den = 0;
        ASSERT_EQ(std::sscanf(base.c_str(), "%d/%d", &num, &den), 2);
        std::vector<std::int64_t> times = clips::ffprobeTimes(folder / "segment.nut");
        ASSERT_EQ(times.size(), static_cast<std::size_t>(c.count));
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(times[i] * num * source.timeBaseDen, source.times[c.first + i] * den * source.timeBaseNum) << i;
        std::string tags = clips::run(
            "ffprobe -v error -show_entries stream=pix_fmt,color_range,color_space"
            " -of csv=p=0 " +
            clips::quoted(folder / "segment.nut"));
        EXPECT_EQ(tags, "yuv420p,tv,smpte170m\n");
    }
}

// The same pictures give the same segment bytes whatever CPUs the encoder runs on: the thread counts are
// the encoding's, never the machine's.
TEST(SegmentEncoder, SameBytesOnAnyCpus) {
    video::Source source = video::probe(clip("indexed.mkv"));
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "pictures");
    video::decodeChunk(source, 0, 16, folder / "pictures");
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &all)) ++firstCpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(firstCpu, &one);
    for (const char* codec : {"h264", "h265", "av1", "ffv1"}) {
        SCOPED_TRACE(codec);
        std::string segments[2];
        for (int run = 0; run < 2; ++run) {
            // The encoders' threads inherit this thread's CPUs.
            ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), run == 0 ? &one : &all), 0);
            std::filesystem::path segment = folder / ("segment-" + std::to_string(run) + ".nut");
            EXPECT_TRUE(clips::succeeds([&] {
                video::SegmentEncoder encoder(source, encodingFor(source, codec), 0, segment);
                for (int i = 0; i < 16; ++i) encoder.add(frameFile(folder / "pictures", i));
                encoder.finish();
            }));
            segments[run] = bytesOf(segment);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_GT(segments[0].size(), 1000u);
        EXPECT_TRUE(segments[0] == segments[1]);
    }
}

struct Patch {
    int x, y;
    double mean[3];
};

// The mean of each 16x16 box of the reference that is flat (every sample within 1 of the box's mean).
std::vector<Patch> flatPatches(const clips::Picture& reference) {
    std::vector<Patch> patches;
    for (int y = 8; y + 24 <= reference.height; y += 16)
        for (int x = 8; x + 24 <= reference.width; x += 16) {
            Patch patch{x, y, {0, 0, 0}};
            int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
            for (int dy = 0; dy < 16; ++dy)
                for (int dx = 0; dx < 16; ++dx)
                    for (int c = 0; c < 3; ++c) {
                        int v = reference.at(x + dx, y + dy)[c];
                        patch.mean[c] += v / 256.0;
                        low[c] = std::min(low[c], v);
                        high[c] = std::max(high[c], v);
                    }
            if (high[0] - low[0] <= 2 && high[1] - low[1] <= 2 && high[2] - low[2] <= 2) patches.push_back(patch);
        }
    return patches;
}

// Colour bars through decode, encode (the pictures as they are, no worker) and decode again: every large
// flat patch keeps its mean within 2 levels in each channel of ffmpeg's own RGB of the source frame.
TEST(SegmentEncoder, ColourBarsKeepTheirColoursThroughTheChain) {
    struct Case {
        const char* clip;
        const char* matrix;
        const char* range;
    };
    for (const Case& c : {Case{"bars-sd-bt601.mkv", "bt601", "tv"}, Case{"bars-hd-bt709.mkv", "bt709", "tv"},
                          Case{"bars-sd-bt709-full.mkv", "bt709", "pc"}}) {
        SCOPED_TRACE(c.clip);
        video::Source source = video::probe(clip(c.clip));
        TemporaryFolder folder;
        std::filesystem::create_directory(folder / "pictures");
        std::filesystem::create_directory(folder / "again");
        encodeFrames(source, encodingFor(source, "h264"), 1, 2, folder / "pictures", folder / "segment.nut");
        video::Source segment = video::probe(folder / "segment.nut");
        // Tagged BT.709 from 1280x720 up, BT.601 below; limited range.
        EXPECT_EQ(segment.colour.matrix, source.width >= 1280 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M);
        EXPECT_EQ(segment.colour.primaries, source.width >= 1280 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M);
        EXPECT_EQ(segment.colour.range, AVCOL_RANGE_MPEG);
        video::decodeChunk(segment, 0, 2, folder / "again");
        std::vector<clips::Picture> reference =
            clips::ffmpegFrames(clip(c.clip), 1, 2, source.width, source.height, c.matrix, c.range);
        for (int i = 0; i < 2; ++i) {
            std::vector<Patch> expected = flatPatches(reference[i]);
            ASSERT_GT(expected.size(), 100u);
            std::vector<Patch> got = flatPatches(clips::readPicture(frameFile(folder / "again", i)));
            double worst = 0;
            for (const Patch& patch : expected) {
                auto found = std::find_if(got.begin(), got.end(),
                                          [&](const Patch& p) { return p.x == patch.x && p.y == patch.y; });
                if (found == got.end()) continue;  // compression ripples at a bar's edge
                for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(found->mean[ch] - patch.mean[ch]));
            }
            EXPECT_LE(worst, 2.0) << "frame " << i;
        }
    }
}

// Pictures are decoded in the background, several at a time: one damaged inside its picture data (which
// only decoding finds) still stops the segment, with its error, at the next add() or at finish(), and
// leaves no segment; the pictures after it are never sent.
TEST(SegmentEncoder, APictureFoundDamagedInTheBackgroundStopsTheSegment) {
    video::Source source = video::probe(clip("indexed.mkv"));
    for (int damaged : {0, 5, 11}) {
        SCOPED_TRACE(damaged);
        TemporaryFolder folder;
        std::filesystem::create_directory(folder / "pictures");
        video::decodeChunk(source, 0, 12, folder / "pictures");
        {
            // A byte of the compressed data changed: the chunk's checksum no longer holds.
            std::fstream file(frameFile(folder / "pictures", damaged), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(200);
            file.put('\x5a');
        }
        try {
            video::SegmentEncoder encoder(source, encodingFor(source, "h264"), 0, folder / "segment.nut");
            for (int i = 0; i < 12; ++i) encoder.add(frameFile(folder / "pictures", i));
            encoder.finish();
            ADD_FAILURE() << "accepted";
        } catch (const video::Stop& stop) {
            EXPECT_EQ(stop.status, video::codecError);
            EXPECT_NE(stop.message.find("Could not decode"), std::string::npos) << stop.message;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);  // pictures/ alone
    }
}

TEST(SegmentEncoder, RefusesPicturesOfAnotherSizeAndLeavesNoSegment) {
    video::Source source = video::probe(clip("portrait.mp4"));
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "pictures");
    video::decodeChunk(source, 0, 1, folder / "pictures");
    video::Encoding encoding = encodingFor(source, "h264");
    encoding.width = 540;
    encoding.height = 960;
    {
        video::SegmentEncoder encoder(source, encoding, 0, folder / "segment.nut");
        try {
            encoder.add(frameFile(folder / "pictures", 0));
            ADD_FAILURE() << "accepted";
        } catch (const video::Stop& stop) {
            EXPECT_EQ(stop.status, video::codecError);
            EXPECT_NE(stop.message.find("270x480, not the 540x960"), std::string::npos) << stop.message;
        }
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);  // pictures/ alone
    encoding.width = 853;
    encoding.height = 480;
    try {
        video::SegmentEncoder encoder(source, encoding, 0, folder / "segment.nut");
        ADD_FAILURE() << "accepted";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::codecError);
        EXPECT_NE(stop.message.find("even width and height"), std::string::npos) << stop.message;
    }
}

}  // namespace
