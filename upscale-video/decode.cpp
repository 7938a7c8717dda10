#include "upscale-video/decode.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/png/encode.h"
#include "upscale-video/containers.h"
#include "upscale-video/libav.h"
#include "upscale-video/names.h"

namespace video {
namespace {

// The decoder's frames as full-range 8-bit RGB with a fourth byte, the layout the PNG writer takes.
class Converter {
public:
    Converter(const Source& source)
        : source_(source), pixels_(static_cast<std::size_t>(source.width) * source.height * 4) {}

    platform::imaging::View convert(const AVFrame& frame) {
        auto format = static_cast<AVPixelFormat>(frame.format);
        if (!scaler_ || format != format_ || frame.width != width_ || frame.height != height_) {
            // Exact C arithmetic (the same bytes on every CPU), accurate rounding, chroma interpolated
            // to every pixel; bicubic only matters for a stream whose frames change size.
            scaler_.reset(sws_getContext(
                frame.width, frame.height, format, source_.width, source_.height, AV_PIX_FMT_RGB0,
                SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT, nullptr, nullptr, nullptr));
            if (!scaler_)
                throw Stop{source_.path + ": frames of " + std::string(av_get_pix_fmt_name(format)) +
                               " pixels cannot be converted to RGB.",
                           codecError};
            const int* matrix = sws_getCoefficients(source_.colour.matrix);
            int full = source_.colour.range == AVCOL_RANGE_JPEG ? 1 : 0;
            sws_setColorspaceDetails(scaler_.get(), matrix, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                                     1 << 16);
            format_ = format;
            width_ = frame.width;
            height_ = frame.height;
        }
        std::uint8_t* planes[4] = {pixels_.data(), nullptr, nullptr, nullptr};
        int strides[4] = {source_.width * 4, 0, 0, 0};
        sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
        return {pixels_.data(), static_cast<std::size_t>(source_.height), static_cast<std::size_t>(source_.width),
                static_cast<std::size_t>(source_.width) * 4};
    }

private:
    const Source& source_;
    std::vector<std::uint8_t> pixels_;
    av::Scaler scaler_;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int width_ = 0, height_ = 0;
};

// One pass over the source from a seek point: decodes and writes the chunk's frames that it meets.
class Pass {
public:
    Pass(const Source& source, std::int64_t first, std::int64_t count, const std::filesystem::path& folder,
         std::vector<bool>& written, Converter& converter)
        : source_(source), first_(first), count_(count), folder_(folder), written_(written), converter_(converter) {}

    enum class Outcome { done, tooLate, ended };

    // Seeks to the last keyframe at or before `target` (from the file's start when `fromStart`), then
    // decodes until every frame of the chunk is written or the stream ends. tooLate: the keyframe
    // found lies after the chunk's first frame (at `landed`), or cannot be decoded from.
    Outcome run(std::int64_t target, bool fromStart, std::int64_t& landed) {
        av::Input input = openSource(source_.path);
        AVStream& stream = *input->streams[source_.stream];
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (static_cast<int>(i) != source_.stream) input->streams[i]->discard = AVDISCARD_ALL;
        av::Codec codec = openDecoder(stream);
        if (!fromStart && av_seek_frame(input.get(), source_.stream, target, AVSEEK_FLAG_BACKWARD) < 0)
            return Outcome::tooLate;  // landed stays: the caller goes back to the start

        av::Packet packet(av_packet_alloc());
        av::Frame frame(av_frame_alloc());
        if (!packet || !frame) throw Stop{"Out of memory.", internalError};
        const std::int64_t start = source_.times[first_];
        bool firstPacket = true, firstFrame = true;
        std::int64_t keyframe = AV_NOPTS_VALUE;  // the time of the packet the seek found
        for (bool more = true; more;) {
            int status = av_read_frame(input.get(), packet.get());
            if (status == AVERROR_EOF) {
                more = false;
                status = avcodec_send_packet(codec.get(), nullptr);
            } else if (status < 0) {
                throw Stop{source_.path + " is damaged: " + av::errorText(status) + ".", codecError};
            } else if (packet->stream_index != source_.stream) {
                av_packet_unref(packet.get());
                continue;
            } else {
                if (firstPacket && !fromStart) {
                    firstPacket = false;
                    std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                    keyframe = time;
                    if (time != AV_NOPTS_VALUE && time > start) {
                        landed = time;
                        return Outcome::tooLate;
                    }
                }
                status = avcodec_send_packet(codec.get(), packet.get());
                av_packet_unref(packet.get());
                // A damaged packet is the decoder's to conceal; a frame it cannot give is found missing below.
                if (status == AVERROR_INVALIDDATA) continue;
            }
            if (status < 0 && status != AVERROR_EOF)
                throw Stop{source_.path + ": decoding failed: " + av::errorText(status) + ".", codecError};
            for (;;) {
                status = avcodec_receive_frame(codec.get(), frame.get());
                if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
                if (status == AVERROR_INVALIDDATA) continue;
                if (status < 0)
                    throw Stop{source_.path + ": decoding failed: " + av::errorText(status) + ".", codecError};
                std::int64_t time = frame->best_effort_timestamp;
                if (firstFrame && !fromStart) {
                    firstFrame = false;
                    if (time != AV_NOPTS_VALUE && time > start) {
                        landed = time;
                        return Outcome::tooLate;
                    }
                }
                // A keyframe that the container marks but the stream cannot start from: its pictures miss
                // references. Every frame of this pass is suspect then, those before the error too. The
                // pictures of an open GOP that come before its keyframe in time miss theirs by design:
                // they are never the chunk's, and their damage says nothing of the keyframe.
                bool leading = keyframe != AV_NOPTS_VALUE && time != AV_NOPTS_VALUE && time < keyframe;
                if (!fromStart && !leading && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))) {
                    std::fill(written_.begin(), written_.end(), false);
                    remaining_ = count_;
                    landed = start;
                    return Outcome::tooLate;
                }
                take(*frame, time);
                av_frame_unref(frame.get());
                if (remaining_ == 0) return Outcome::done;
            }
        }
        return Outcome::ended;
    }

    std::int64_t remaining_ = 0;

private:
    av::Codec openDecoder(const AVStream& stream) {
        const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
        av::Codec codec(avcodec_alloc_context3(decoder));
        if (!decoder || !codec) throw Stop{source_.path + ": no decoder for its video.", codecError};
        avcodec_parameters_to_context(codec.get(), stream.codecpar);
        codec->pkt_timebase = stream.time_base;
        // Slice threads only: frame threads would hold frames back and report a frame's damage out of
        // step with the frames around it, which the check on a seek's keyframe relies on.
        codec->thread_count = 0;
        codec->thread_type = FF_THREAD_SLICE;
        if (int status = avcodec_open2(codec.get(), decoder, nullptr); status < 0)
            throw Stop{source_.path + ": its video cannot be decoded: " + av::errorText(status) + ".", codecError};
        return codec;
    }

    // Writes the frame when its time is one of the chunk's that is not written yet; other frames (before
    // the chunk, after it, or cut by an edit list) are passed over.
    void take(const AVFrame& frame, std::int64_t time) {
        if (time == AV_NOPTS_VALUE) return;
        auto found = std::lower_bound(source_.times.begin(), source_.times.end(), time);
        if (found == source_.times.end() || *found != time) return;
        std::int64_t index = found - source_.times.begin() - first_;
        if (index < 0 || index >= count_ || written_[index]) return;
        platform::imaging::View pixels = converter_.convert(frame);
        if (auto error = platform::png::writePng(pixels, folder_ / numberedName("frame", index)))
            throw Stop{error->description, diskError};
        written_[index] = true;
        --remaining_;
    }

    const Source& source_;
    std::int64_t first_, count_;
    const std::filesystem::path& folder_;
    std::vector<bool>& written_;
    Converter& converter_;
};

}  // namespace

void decodeChunk(const Source& source, std::int64_t first, std::int64_t count, const std::filesystem::path& folder) {
    if (first < 0 || count < 0 || first > source.frames() - count)
        throw Stop{"Frames " + std::to_string(first) + " to " + std::to_string(first + count - 1) + " are not in " +
                       source.path + ", which has " + std::to_string(source.frames()) + ".",
                   internalError};
    if (count == 0) return;
    std::vector<bool> written(static_cast<std::size_t>(count), false);
    Converter converter(source);
    Pass pass(source, first, count, folder, written, converter);
    pass.remaining_ = count;
    // Seek to the keyframe before the chunk's first frame; where the container's index places it after
    // that frame (a keyframe's decoding time before its presentation time), or the stream cannot be
    // decoded from it, seek further back, and after a few such steps read from the start.
    std::int64_t target = source.times[first];
    std::int64_t step = std::max<std::int64_t>(1, source.timeBaseDen / std::max(1, source.timeBaseNum));  // 1 s
    bool fromStart = first == 0;
    for (int attempt = 0;; ++attempt) {
        std::int64_t landed = AV_NOPTS_VALUE;
        Pass::Outcome outcome = pass.run(target, fromStart, landed);
        if (outcome == Pass::Outcome::done) return;
        if (outcome == Pass::Outcome::ended) {
            if (fromStart) break;
            fromStart = true;  // a frame the seek's pass never met: read the whole stream once more
            continue;
        }
        if (attempt >= 8 || landed == AV_NOPTS_VALUE) {
            fromStart = true;
        } else {
            target -= step;
            step *= 2;
        }
    }
    auto missing = std::find(written.begin(), written.end(), false) - written.begin();
    throw Stop{source.path + ": frame " + std::to_string(first + missing) + " cannot be decoded.", codecError};
}

}  // namespace video
