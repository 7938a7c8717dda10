/*
 * Reads what a job must know of its source through libav, and checks that the output's container
 * can take the streams. probe opens the file, picks the film's video stream, copies its properties
 * and then reads packets to the end of the file to collect the frame times, without decoding.
 * checkContainer works from the Source that probe returned, but opens the file again, since Source
 * keeps the other streams just as lines of text. Both report trouble by throwing Stop: inputError
 * for the source, outputError for the container.
 */
#include "upscale-video/probe.h"

#include <algorithm>
#include <array>

#include "upscale-video/containers.h"
#include "upscale-video/libav.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace video {
namespace {

// The untagged colours of a picture of this size, as players and encoders assume them: BT.709 from
// 1280x720 up (in either orientation), BT.601 below.
Colour untagged(int width, int height) {
    // The shorter side counts too: 960x720 has no side of 1280 but is taken as BT.709, as is an
    // upright 720x1280, while 720x576 falls to BT.601.
    bool hd = std::max(width, height) >= 1280 || std::min(width, height) >= 720;
    if (hd) return {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709};
    return {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M};
}

Colour colourOf(const AVCodecParameters& parameters) {
    // Starts from the size rule and replaces one field at a time, so a stream that tags just its
    // matrix still gets primaries and transfer by its size.
    Colour colour = untagged(parameters.width, parameters.height);
    auto format = static_cast<AVPixelFormat>(parameters.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // The descriptor is null for a format libav does not know; such a stream is treated as not
    // RGB.
    bool rgb = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
    if (rgb)
        colour.matrix = AVCOL_SPC_RGB;
    else if (parameters.color_space != AVCOL_SPC_UNSPECIFIED && parameters.color_space != AVCOL_SPC_RESERVED)
        colour.matrix = parameters.color_space;
    // The JPEG formats are full range whatever the tag says; RGB always is.
    bool jpeg = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    if (rgb || jpeg)
        colour.range = AVCOL_RANGE_JPEG;
    else if (parameters.color_range != AVCOL_RANGE_UNSPECIFIED)
        colour.range = parameters.color_range;
    // Reserved values carry no meaning, so they count as untagged, here and for the transfer
    // below.
    if (parameters.color_primaries != AVCOL_PRI_UNSPECIFIED && parameters.color_primaries != AVCOL_PRI_RESERVED &&
        parameters.color_primaries != AVCOL_PRI_RESERVED0)
        colour.primaries = parameters.color_primaries;
    if (parameters.color_trc != AVCOL_TRC_UNSPECIFIED && parameters.color_trc != AVCOL_TRC_RESERVED &&
        parameters.color_trc != AVCOL_TRC_RESERVED0)
        colour.transfer = parameters.color_trc;
    return colour;
}

std::string describeStream(const AVStream& stream) {
    // Gives null for a type without a name, which must not reach std::string. A usual line reads
    // "stream 1 (audio, aac)".
    const char* type = av_get_media_type_string(stream.codecpar->codec_type);
    std::string line = "stream " + std::to_string(stream.index) + " (" + (type ? type : "unknown") + ", " +
                       avcodec_get_name(stream.codecpar->codec_id) + ")";
    return line;
}

}  // namespace

av::Input openSource(const std::filesystem::path& path) {
    av::quiet();
    AVFormatContext* opened = nullptr;
    // On failure libav has already freed the context, so nothing is left to close before the
    // throw.
    if (int status = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); status < 0)
        throw Stop{path.string() + " cannot be read as a video: " + av::errorText(status) + ".", inputError};
    // From here the context has an owner, which closes it if the next step throws.
    av::Input input(opened);
    if (int status = avformat_find_stream_info(input.get(), nullptr); status < 0)
        throw Stop{path.string() + " is damaged: " + av::errorText(status) + ".", inputError};
    return input;
}

// Gives the stream's index, or -1 when there is none but cover art.
int videoStream(AVFormatContext& input) {
    // Cover art is a video stream of one picture; the film is the best stream that is not one.
    int best = -1;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (stream.codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (stream.disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        // The first candidate stays unless a later one is marked default and it is not. With
        // stream 0 unmarked and streams 1 and 2 both default, the answer is 1.
        if (best < 0 || (stream.disposition & AV_DISPOSITION_DEFAULT &&
                         !(input.streams[best]->disposition & AV_DISPOSITION_DEFAULT)))
            best = static_cast<int>(i);
    }
    return best;
}

Source probe(const std::filesystem::path& path) {
    av::Input input = openSource(path);
    int index = videoStream(*input);
    if (index < 0) throw Stop{path.string() + " has no video stream.", inputError};
    const AVStream& stream = *input->streams[index];
    const AVCodecParameters& parameters = *stream.codecpar;
    // Checked before the packets are read, which can take long on a large file; the decoder test
    // below stands here for the same reason.
    if (parameters.width <= 0 || parameters.height <= 0)
        throw Stop{path.string() + " is damaged: its video stream has no picture size.", inputError};
    if (!avcodec_find_decoder(parameters.codec_id))
        throw Stop{path.string() + "'s video (" + std::string(avcodec_get_name(parameters.codec_id)) +
                       ") cannot be decoded here.",
                   inputError};

    Source source;
    source.path = path.string();
    source.width = parameters.width;
    source.height = parameters.height;
    source.stream = index;
    source.timeBaseNum = stream.time_base.num;
    source.timeBaseDen = stream.time_base.den;
    // A container that gives no start time counts as starting at 0; the marker value itself would
    // wreck later sums.
    source.startTime = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
    source.colour = colourOf(parameters);
    AVRational aspect = av_guess_sample_aspect_ratio(input.get(), input->streams[index], nullptr);
    // An unknown aspect comes back with a zero numerator, and Source keeps its 1:1. Otherwise the
    // ratio is stored in lowest terms, 128:90 as 64:45.
    if (aspect.num > 0 && aspect.den > 0) {
        av_reduce(&source.aspectNum, &source.aspectDen, aspect.num, aspect.den, 1 << 30);
    }
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (static_cast<int>(i) != index) source.others.push_back(describeStream(*input->streams[i]));

    // Only the video stream's packets are wanted; the demuxer skips the others' data where it can.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (static_cast<int>(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
    av::Packet packet(av_packet_alloc());
    if (!packet) throw Stop{"Out of memory.", internalError};
    for (;;) {
        int status = av_read_frame(input.get(), packet.get());
        // The end of the file is the one normal way out of the loop; another negative status means
        // the reading broke off, and a shortened list of times would pass for a shorter film.
        if (status == AVERROR_EOF) break;
        if (status < 0) throw Stop{path.string() + " is damaged: " + av::errorText(status) + ".", inputError};
        // Packets that an edit list cuts away are decoded but never shown.
        if (packet->stream_index == index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            // The decoding time stands in when a packet has no presentation time.
            std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (time == AV_NOPTS_VALUE)
                throw Stop{path.string() + " has video frames without times, which cannot be cut exactly.", inputError};
            source.times.push_back(time);
        }
        // Releases the packet's data before the next read fills the same packet, including for
        // packets that were passed over.
        av_packet_unref(packet.get());
    }
    if (source.times.empty()) throw Stop{path.string() + " has no video frames.", inputError};
    // Packets arrive in decoding order, which differs from display order with B-frames: 0, 3, 1, 2
    // becomes 0, 1, 2, 3.
    std::sort(source.times.begin(), source.times.end());
    // Equal times are neighbours after the sort, so comparing neighbours finds them all. It also
    // makes the span in the rate below more than zero for two frames or more.
    if (std::adjacent_find(source.times.begin(), source.times.end()) != source.times.end())
        throw Stop{path.string() + " has two video frames at the same time, which cannot be cut exactly.", inputError};

    // Takes the average rate, then libav's base rate, then one counted from the times: 101 frames
    // spanning 4000 ticks of 1/1000 second give 100 / 4 = 25. A single frame without a stated rate
    // has no span to divide by and gets 25.
    AVRational rate =
        stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        source.frameRate = av_q2d(rate);
    else if (source.frames() > 1)
        source.frameRate = static_cast<double>(source.frames() - 1) /
                           (static_cast<double>(source.times.back() - source.times.front()) * av_q2d(stream.time_base));
    else
        source.frameRate = 25;
    return source;
}

void checkContainer(const Source& source, const std::filesystem::path& output, const std::string& codec) {
    const AVOutputFormat* format = containerOf(output);
    if (!format)
        throw Stop{output.string() + ": the extension names no container that this program writes; use " +
                       "one of .mkv, .mp4, .m4v, .mov or .webm.",
                   outputError};
    // The stream parameters and metadata that holds() needs are not in Source, so the file is
    // opened once more.
    av::Input input = openSource(source.path);
    std::string extension = output.extension().string();
    // Throws, so the first stream that does not fit ends the check, and its message names another
    // container that suggestion() picked.
    auto refuse = [&](const std::string& what, const std::string& where) {
        throw Stop{output.string() + ": a " + extension + " file cannot hold " + what + "; " + where + " can.",
                   outputError};
    };
    // The codec tested is the one to be written, not the source's own, as the video is encoded
    // anew.
    AVCodecID video = videoCodecId(codec);
    if (!holds(*format, video))
        refuse(std::string("the video stream as ") + avcodec_get_name(video), suggestion(*input, source.stream, video));
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream& stream = *input->streams[i];
        // The source's video stream was dealt with above, and a stream that is not carried along
        // cannot rule out a container.
        if (static_cast<int>(i) == source.stream || !carried(stream)) continue;
        if (!holds(*format, *stream.codecpar, stream.metadata))
            refuse(describeStream(stream), suggestion(*input, source.stream, video));
    }
}

}  // namespace video
