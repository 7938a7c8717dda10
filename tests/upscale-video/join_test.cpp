/*
 * Checks joining end to end: clips are probed, decoded and encoded into segments chunk by chunk,
 * the segments are joined with the source's other streams, and the result is read back. The
 * reading goes through ffprobe, whose packet lists are compared with the source's, and through the
 * program's own probe and decoder where the pictures themselves matter. Every test builds its
 * segments in a temporary folder before it calls join, since join takes their paths in frame
 * order. The failure tests expect a video::Stop with a given status and message.
 */
#include "upscale-video/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/temporary_folder.h"
#include "upscale-video/clips.h"
#include "upscale-video/decode.h"
#include "upscale-video/encode.h"

namespace {

using clips::clip;
using clips::frameFile;

// The whole clip decoded and encoded as it is, chunk by chunk, as the program does it: one segment a chunk.
std::vector<std::filesystem::path> segmentsOf(const video::Source& source, std::int64_t chunk,
                                              const std::filesystem::path& folder, const std::string& codec = "h264") {
    std::vector<std::filesystem::path> segments;
    video::Encoding encoding;
    encoding.codec = codec;
    encoding.width = source.width;
    encoding.height = source.height;
    // The last chunk takes what is left: 40 frames in chunks of 7 give starts 0, 7, ... 35, and
    // the one at 35 holds 5 frames.
    for (std::int64_t first = 0; first < source.frames(); first += chunk) {
        std::int64_t count = std::min(chunk, source.frames() - first);
        std::filesystem::path pictures = folder / ("pictures-" + std::to_string(first));
        // decodeChunk does not make its folder: a missing one is a disk error. Naming it by the
        // chunk's first frame keeps the chunks apart, as picture numbers start at 0 in each.
        std::filesystem::create_directory(pictures);
        video::decodeChunk(source, first, count, pictures);
        segments.push_back(folder / ("segment-" + std::to_string(first) + ".nut"));
        // The encoder needs the chunk's first source frame, since its pictures are numbered from 0
        // and their times are looked up from there: picture 2 of the chunk at 7 is source frame 9.
        video::SegmentEncoder encoder(source, encoding, first, segments.back());
        for (std::int64_t i = 0; i < count; ++i) encoder.add(frameFile(pictures, i));
        encoder.finish();
    }
    return segments;
}

// One packet as ffprobe prints it. Times in seconds can be compared between files.
struct Packet {
    int stream;
    double time;  // presentation time in seconds
    // In ticks of the stream's own time base, so comparable only within one stream of one file;
    // INT64_MIN where ffprobe gives none.
    std::int64_t dts;
    std::string hash;
};

// Lists a file's packets in the order ffprobe reads them, which for video with B-frames is
// decoding order, not presentation order.
std::vector<Packet> packetsOf(const std::filesystem::path& file) {
    std::istringstream lines(
        clips::run("ffprobe -v error -show_data_hash MD5 -show_entries "
                   "packet=stream_index,pts_time,dts,data_hash -of csv=p=0 " +
                   clips::quoted(file)));
    std::vector<Packet> packets;
    for (std::string line; std::getline(lines, line);) {
        // The cast matters: isdigit is undefined for a negative char.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // side data
        Packet packet;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        packet.stream = std::stoi(field);
        std::getline(fields, field, ',');
        // NaN never satisfies EXPECT_NEAR, so a packet without a time is not mistaken for one at 0
        // seconds.
        packet.time = field == "N/A" ? NAN : std::stod(field);
        std::getline(fields, field, ',');
        packet.dts = field == "N/A" ? INT64_MIN : std::stoll(field);
        std::getline(fields, packet.hash, ',');
        packets.push_back(packet);
    }
    return packets;
}

// The types of an MP4 or QuickTime file's top-level boxes, in the file's order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Reads a big-endian number, most significant byte first: 00 00 01 10 gives 272. The cast
    // stops a byte of 0x80 or more from being sign-extended over the higher bits. The caller
    // checks that the bytes are there.
    const auto number = [&](std::size_t at, int length) {
        std::uint64_t value = 0;
        for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    std::vector<std::string> types;
    // A box starts with 8 bytes, a 4-byte size and a 4-byte type, and the size counts those 8 as
    // well; fewer than 8 bytes left cannot be a box.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::uint64_t size = number(at, 4);
        if (size == 1 && at + 16 <= bytes.size()) size = number(at + 8, 8);  // a 64-bit size follows the type
        if (size == 0) size = bytes.size() - at;                             // to the end of the file
        types.push_back(bytes.substr(at + 4, 4));
        // A size below 8 does not even cover the box's own header, so the next step would land
        // inside it and read rubbish as a type.
        if (size < 8) break;
        at += size;
    }
    return types;
}

// Sorted, so that the n-th time belongs to the n-th frame shown, however each file orders its
// packets. This hides a wrong order of pictures, which the stamped frames are there to show.
std::vector<double> sortedTimes(const std::vector<Packet>& packets, int stream) {
    std::vector<double> times;
    for (const Packet& packet : packets)
        if (packet.stream == stream) times.push_back(packet.time);
    std::sort(times.begin(), times.end());
    return times;
}

// VFR with B-frames, chunks of 7 frames (borders off the keyframes): in every container the frames keep
// their source times (to the container's precision) and their order, the start offset stays, decoding
// times only increase, and the sound is the source's, packet for packet.
TEST(Join, FramesKeepTheirSourceTimesAndTheSoundItsPackets) {
    for (const char* name : {"indexed.mkv", "indexed.mp4"}) {
        video::Source source = video::probe(clip(name));
        TemporaryFolder folder;
        std::vector<std::filesystem::path> segments;
        // Made once for each source and used for all three containers, so join has to leave the
        // segments as they are.
        ASSERT_TRUE(clips::succeeds([&] { segments = segmentsOf(source, 7, folder.path); }));
        std::vector<Packet> expected = packetsOf(clip(name));
        for (const char* extension : {".mkv", ".mp4", ".mov"}) {
            SCOPED_TRACE(testing::Message() << name << " -> " << extension);
            std::filesystem::path output = folder / (std::string("out") + extension);
            // The name says nothing of the container, so join has to take it from the output's
            // extension. The same name serves each container in turn, so join also has to replace
            // a file that is already there.
            std::filesystem::path file = folder / "joining.tmp";
            ASSERT_TRUE(clips::succeeds([&] {
                video::checkContainer(source, output, "h264");
                video::join(source, segments, file, output);
            }));
            std::vector<Packet> got = packetsOf(file);
            // Matroska times are rounded to whole milliseconds here, so they may be off by half of
            // one; for the others the limit is the six decimals ffprobe prints.
            double precision = std::string(extension) == ".mkv" ? 0.0005 : 1e-6;
            std::vector<double> want = sortedTimes(expected, 0), have = sortedTimes(got, 0);
            ASSERT_EQ(have.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], precision) << "frame " << i;
            // Pins the clip's own offset: with a source starting at 0, a join that dropped the
            // offset would pass unnoticed.
            EXPECT_NEAR(have.front(), 1.5, precision);
            std::int64_t last = INT64_MIN;
            std::vector<std::string> sound, soundWanted;
            for (const Packet& packet : got) {
                // Strictly increasing over the whole stream, so also from the last packet of one
                // segment to the first of the next, where reordering for B-frames could make them
                // overlap.
                if (packet.stream == 0 && packet.dts != INT64_MIN) {
                    EXPECT_GT(packet.dts, last);
                    last = packet.dts;
                }
                if (packet.stream == 1) sound.push_back(packet.hash);
            }
            for (const Packet& packet : expected)
                if (packet.stream == 1) soundWanted.push_back(packet.hash);
            // Compared in file order, so a lost, doubled or swapped packet fails as well as a
            // changed one.
            EXPECT_EQ(sound, soundWanted);
            std::vector<double> soundTimes = sortedTimes(got, 1), soundExpected = sortedTimes(expected, 1);
            ASSERT_EQ(soundTimes.size(), soundExpected.size());
            EXPECT_NEAR(soundTimes.front(), soundExpected.front(), precision);

            // MP4 and QuickTime files have their index before the media, for players that start early.
            if (std::string(extension) != ".mkv") {
                const std::vector<std::string> boxes = topLevelBoxes(file);
                const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
                const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
                // The checks against end() are needed: it lies after every box, so a file without
                // mdat would otherwise pass.
                EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat) << testing::PrintToString(boxes);
            }

            // Every frame once, in order.
            video::Source joined = video::probe(file);
            ASSERT_EQ(joined.frames(), 40);
            std::filesystem::path frames = folder / (std::string("frames") + extension);
            std::filesystem::create_directory(frames);
            video::decodeChunk(joined, 0, 40, frames);
            // The index is read from the picture itself, so this catches frames that swapped
            // places while the set of times stayed right.
            for (int i = 0; i < 40; ++i) EXPECT_EQ(clips::stampedIndex(clips::readPicture(frameFile(frames, i))), i);
        }
    }
}

// A source that starts at 0 with B-frames: its segments' first decoding times are negative, which their
// container moves; the joined frames keep the source's times all the same.
TEST(Join, FramesFromTimeZeroKeepTheirTimes) {
    video::Source source = video::probe(clip("portrait.mp4"));
    // The test means nothing for a source that starts later, so the clip is checked first.
    ASSERT_EQ(source.times.front(), 0);
    TemporaryFolder folder;
    std::vector<std::filesystem::path> segments;
    // The clip has 6 frames, so this makes segments of 4 and 2 and one border to cross.
    ASSERT_TRUE(clips::succeeds([&] { segments = segmentsOf(source, 4, folder.path); }));
    std::vector<double> want = sortedTimes(packetsOf(clip("portrait.mp4")), 0);
    for (const char* extension : {".mkv", ".mp4"}) {
        SCOPED_TRACE(extension);
        std::filesystem::path file = folder / (std::string("out") + extension);
        ASSERT_TRUE(clips::succeeds([&] { video::join(source, segments, file, file); }));
        std::vector<double> have = sortedTimes(packetsOf(file), 0);
        ASSERT_EQ(have.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(have[i], want[i], 0.0005) << "frame " << i;
    }
}

// Every codec into the containers that hold it: all frames there, decodable, with the codec's tag.
TEST(Join, EveryCodecIntoTheContainersThatHoldIt) {
    struct Case {
        const char* codec;
        const char* name;  // as ffprobe says it
        std::vector<const char*> extensions;
        const char* tag;  // in MP4 and QuickTime files
    };
    const Case cases[] = {{"h265", "hevc", {".mkv", ".mp4", ".mov"}, "hvc1"},
                          {"av1", "av1", {".webm", ".mp4"}, "av01"},
                          {"ffv1", "ffv1", {".mkv"}, ""}};
    video::Source source = video::probe(clip("portrait.mp4"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TemporaryFolder folder;
        std::vector<std::filesystem::path> segments;
        ASSERT_TRUE(clips::succeeds([&] { segments = segmentsOf(source, 4, folder.path, c.codec); }));
        for (const char* extension : c.extensions) {
            SCOPED_TRACE(extension);
            std::filesystem::path file = folder / (std::string("out") + extension);
            ASSERT_TRUE(clips::succeeds([&] {
                video::checkContainer(source, file, c.codec);
                video::join(source, segments, file, file);
            }));
            // With -count_frames ffprobe decodes the stream, so the last field counts frames that
            // could be read, not what a header claims.
            std::string stream = clips::run(
                "ffprobe -v error -count_frames -show_entries "
                "stream=codec_name,codec_tag_string,nb_read_frames -of csv=p=0 " +
                clips::quoted(file));
            std::string expected = std::string(c.name) + ",";
            bool tagged = std::string(extension) == ".mp4" || std::string(extension) == ".mov";
            // Outside MP4 and QuickTime the tag is not under test, so it is copied from ffprobe's
            // own answer. For "ffv1,[0][0][0][0],6" the expected text is "ffv1," so far; the
            // search from position 5 finds the comma at 17, and the 12 characters between are
            // added.
            expected +=
                tagged ? c.tag : stream.substr(expected.size(), stream.find(',', expected.size()) - expected.size());
            expected += ",6\n";
            EXPECT_EQ(stream, expected);
        }
    }
}

// Sound of three codecs, subtitles, chapters and the title: all copied as they are.
TEST(Join, EveryOtherStreamChaptersAndMetadataAreCopied) {
    video::Source source = video::probe(clip("sound.mkv"));
    TemporaryFolder folder;
    std::vector<std::filesystem::path> segments;
    ASSERT_TRUE(clips::succeeds([&] { segments = segmentsOf(source, 100, folder.path); }));
    std::filesystem::path file = folder / "out.mkv";
    ASSERT_TRUE(clips::succeeds([&] { video::join(source, segments, file, file); }));
    std::string streams =
        "ffprobe -v error -show_entries stream=index,codec_name:stream_tags=language"
        " -show_entries format_tags=title -show_chapters -of compact=p=0 ";
    std::string want = clips::run(streams + clips::quoted(clip("sound.mkv")));
    std::string have = clips::run(streams + clips::quoted(file));
    // The reports are compared whole, so stream order, languages and chapter times count too, and
    // the video must have the source's codec name although it was encoded anew.
    EXPECT_EQ(have, want);
    // Equal reports could both lack these, so the title and the subtitles are looked for by name.
    EXPECT_NE(have.find("title=Second"), std::string::npos) << have;
    EXPECT_NE(have.find("codec_name=subrip"), std::string::npos) << have;
    std::vector<Packet> expected = packetsOf(clip("sound.mkv")), got = packetsOf(file);
    // Stream 0 is the video, encoded anew, so its packets cannot match; the copied streams are 1
    // to 4.
    for (int stream = 1; stream <= 4; ++stream) {
        SCOPED_TRACE(stream);
        std::vector<std::string> a, b;
        std::vector<double> at, bt;
        for (const Packet& p : expected)
            if (p.stream == stream) a.push_back(p.hash), at.push_back(p.time);
        for (const Packet& p : got)
            if (p.stream == stream) b.push_back(p.hash), bt.push_back(p.time);
        // Keeps the comparisons from passing on a stream with no packets.
        EXPECT_GE(a.size(), 2u);
        EXPECT_EQ(b, a);
        ASSERT_EQ(bt.size(), at.size());
        // libavformat's Matroska writer and reader round Opus's codec delay apart: each copy, by this
        // program or by ffmpeg -c copy, moves Opus 2 ms earlier.
        double precision = stream == 2 ? 0.0021 : 0.0005;
        for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(bt[i], at[i], precision) << "packet " << i;
    }
}

// A full disk is a disk error, which the program can resume from once there is room.
TEST(Join, AFullDiskIsADiskError) {
    video::Source source = video::probe(clip("portrait.mp4"));
    TemporaryFolder folder;
    std::vector<std::filesystem::path> segments;
    ASSERT_TRUE(clips::succeeds([&] { segments = segmentsOf(source, 6, folder.path); }));
    try {
        // Linux fails each write to /dev/full as if the disk had no room. The second path supplies
        // the container, which this name cannot.
        video::join(source, segments, "/dev/full", folder / "out.mkv");
        ADD_FAILURE() << "joined";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::diskError);
        EXPECT_NE(stop.message.find("No space left on device"), std::string::npos) << stop.message;
    }
}

// Two segments that follow on from each other, frames 0 to 2 and 3 to 5, and differ only in
// quality, so nothing but the settings gives join a reason to refuse.
TEST(Join, RefusesSegmentsOfOtherSettings) {
    video::Source source = video::probe(clip("portrait.mp4"));
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "pictures");
    video::decodeChunk(source, 0, 6, folder / "pictures");
    std::vector<std::filesystem::path> segments;
    for (int quality : {18, 30}) {
        video::Encoding encoding;
        encoding.width = source.width;
        encoding.height = source.height;
        encoding.quality = quality;
        segments.push_back(folder / ("segment-" + std::to_string(quality) + ".nut"));
        video::SegmentEncoder encoder(source, encoding, quality == 18 ? 0 : 3, segments.back());
        for (int i = 0; i < 3; ++i) encoder.add(frameFile(folder / "pictures", quality == 18 ? i : 3 + i));
        encoder.finish();
    }
    try {
        video::join(source, segments, folder / "out.mp4", folder / "out.mp4");
        ADD_FAILURE() << "joined";
    } catch (const video::Stop& stop) {
        EXPECT_EQ(stop.status, video::codecError);
        // Other failures share the codec status, so the message has to show that this one is about
        // the settings.
        EXPECT_NE(stop.message.find("other settings"), std::string::npos) << stop.message;
    }
}

}  // namespace
