#include "upscale-video/join.h"

#include <algorithm>
#include <cstring>

#include "upscale-video/containers.h"
#include "upscale-video/libav.h"

namespace video {
namespace {

// The packets of the source's other streams, one at a time in the file's order.
class Others {
public:
    Others(AVFormatContext& input, const std::vector<int>& outputIndex, int video)
        : input_(input), outputIndex_(outputIndex), video_(video) {
        input_.streams[video]->discard = AVDISCARD_ALL;
        packet_.reset(av_packet_alloc());
        if (!packet_) throw Stop{"Out of memory.", internalError};
        next();
    }
    AVPacket* packet() { return more_ ? packet_.get() : nullptr; }
    void next() {
        for (;;) {
            av_packet_unref(packet_.get());
            int status = av_read_frame(&input_, packet_.get());
            if (status == AVERROR_EOF) {
                more_ = false;
                return;
            }
            if (status < 0)
                throw Stop{std::string(input_.url) + " is damaged: " + av::errorText(status) + ".", codecError};
            if (packet_->stream_index != video_ && outputIndex_[packet_->stream_index] >= 0) return;
        }
    }

private:
    AVFormatContext& input_;
    const std::vector<int>& outputIndex_;
    int video_;
    av::Packet packet_;
    bool more_ = true;
};

// The segments' packets in order, one segment open at a time, with their times in the output's time
// base. The segments hold the chunks' frames in order, so the k-th picture of a segment, in presentation
// order, is the source frame after those of the segments before it: its time is the source's, exactly,
// whatever the segment's container did to its times (NUT moves them all later where the first decoding
// time would be negative). Decoding times are made from those: the presentation times in increasing order,
// moved back by the encoder's reordering delay, and before the first picture one tick apart.
class Segments {
public:
    Segments(const Source& source, const std::vector<std::filesystem::path>& files, const AVCodecParameters& first,
             AVRational base)
        : source_(source), files_(files), first_(first), base_(base) {
        packet_.reset(av_packet_alloc());
        if (!packet_) throw Stop{"Out of memory.", internalError};
        next();
    }
    AVPacket* packet() { return more_ ? packet_.get() : nullptr; }
    void next() {
        for (;;) {
            av_packet_unref(packet_.get());
            if (input_) {
                int status = av_read_frame(input_.get(), packet_.get());
                if (status >= 0) {
                    if (read_ >= dts_.size()) throw changed();
                    packet_->pts = pts_[read_];
                    packet_->dts = dts_[read_++];
                    packet_->duration = av_rescale_q(packet_->duration, input_->streams[0]->time_base, base_);
                    return;
                }
                if (status != AVERROR_EOF) throw damaged(status);
                input_.reset();
            }
            if (at_ == files_.size()) {
                if (frame_ != source_.frames())
                    throw Stop{"The segments hold " + std::to_string(frame_) + " frames of the " +
                                   std::to_string(source_.frames()) + " of " + source_.path + ".",
                               codecError};
                more_ = false;
                return;
            }
            open(files_[at_++]);
        }
    }

    static av::Input openSegment(const std::filesystem::path& file) {
        AVFormatContext* opened = nullptr;
        if (int status = avformat_open_input(&opened, file.c_str(), nullptr, nullptr); status < 0)
            throw Stop{file.string() + " cannot be read: " + av::errorText(status) + ".", codecError};
        av::Input input(opened);
        if (int status = avformat_find_stream_info(input.get(), nullptr); status < 0 || input->nb_streams != 1)
            throw Stop{file.string() + " is not a segment of this job.", codecError};
        return input;
    }

private:
    Stop damaged(int status) const {
        return Stop{files_[at_ - 1].string() + " is damaged: " + av::errorText(status) + ".", codecError};
    }
    Stop changed() const { return Stop{files_[at_ - 1].string() + " changed while it was joined.", codecError}; }

    void open(const std::filesystem::path& file) {
        // Once for the presentation times, then for the packets.
        input_ = openSegment(file);
        const AVCodecParameters& p = *input_->streams[0]->codecpar;
        // Segments are joined without re-encoding: one set of encoder settings for all of them.
        if (p.codec_id != first_.codec_id || p.width != first_.width || p.height != first_.height ||
            p.extradata_size != first_.extradata_size ||
            (p.extradata_size && std::memcmp(p.extradata, first_.extradata, p.extradata_size) != 0))
            throw Stop{file.string() + " was encoded with other settings than the first segment.", codecError};
        std::vector<std::int64_t> raw;
        for (;;) {
            int status = av_read_frame(input_.get(), packet_.get());
            if (status == AVERROR_EOF) break;
            if (status < 0) throw damaged(status);
            if (packet_->pts == AV_NOPTS_VALUE)
                throw Stop{file.string() + " has a picture without a time.", codecError};
            raw.push_back(packet_->pts);
            av_packet_unref(packet_.get());
        }
        if (static_cast<std::int64_t>(raw.size()) > source_.frames() - frame_)
            throw Stop{file.string() + " holds more frames than " + source_.path + " has.", codecError};
        // Each packet's place in presentation order, and the source times of the segment's frames.
        std::vector<std::size_t> order(raw.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return raw[a] < raw[b]; });
        std::vector<std::int64_t> sorted(raw.size());
        const AVRational sourceBase{source_.timeBaseNum, source_.timeBaseDen};
        for (std::size_t k = 0; k < sorted.size(); ++k)
            sorted[k] = av_rescale_q(source_.times[static_cast<std::size_t>(frame_) + k], sourceBase, base_);
        pts_.resize(raw.size());
        std::vector<std::ptrdiff_t> rank(raw.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[order[k]] = static_cast<std::ptrdiff_t>(k);
            pts_[order[k]] = sorted[k];
        }
        // The delay: how far a packet comes after its place in presentation order.
        std::ptrdiff_t delay = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) delay = std::max(delay, static_cast<std::ptrdiff_t>(i) - rank[i]);
        dts_.resize(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            auto at = static_cast<std::ptrdiff_t>(i) - delay;
            dts_[i] = at >= 0 ? sorted[at] : sorted.front() + at;
        }
        frame_ += static_cast<std::int64_t>(raw.size());
        read_ = 0;
        input_ = openSegment(file);
    }

    const Source& source_;
    const std::vector<std::filesystem::path>& files_;
    const AVCodecParameters& first_;
    AVRational base_;
    std::size_t at_ = 0;
    std::int64_t frame_ = 0;  // the source frame of the open segment's first picture
    av::Input input_;
    av::Packet packet_;
    std::vector<std::int64_t> pts_, dts_;
    std::size_t read_ = 0;
    bool more_ = true;
};

void copyChapters(const AVFormatContext& input, AVFormatContext& output) {
    if (input.nb_chapters == 0) return;
    output.chapters = static_cast<AVChapter**>(av_calloc(input.nb_chapters, sizeof(AVChapter*)));
    if (!output.chapters) throw Stop{"Out of memory.", internalError};
    for (unsigned i = 0; i < input.nb_chapters; ++i) {
        const AVChapter& from = *input.chapters[i];
        auto* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!to) throw Stop{"Out of memory.", internalError};
        output.chapters[output.nb_chapters++] = to;
        to->id = from.id;
        to->time_base = from.time_base;
        to->start = from.start;
        to->end = from.end;
        av_dict_copy(&to->metadata, from.metadata, 0);
    }
}

}  // namespace

void join(const Source& source, const std::vector<std::filesystem::path>& segments, const std::filesystem::path& file,
          const std::filesystem::path& output) {
    const AVOutputFormat* format = containerOf(output);
    if (!format)
        throw Stop{output.string() + ": the extension names no container that this program writes.", outputError};
    if (segments.empty()) throw Stop{"No segments to join.", internalError};
    av::Input input = openSource(source.path);
    av::Input first = Segments::openSegment(segments.front());
    const AVCodecParameters& video = *first->streams[0]->codecpar;

    AVFormatContext* made = nullptr;
    if (int status = avformat_alloc_output_context2(&made, format, nullptr, file.c_str()); status < 0)
        throw Stop{"Cannot make " + output.string() + ": " + av::errorText(status) + ".", internalError};
    av::Output out(made);
    // No random identifiers or library version: the same job gives the same file.
    out->flags |= AVFMT_FLAG_BITEXACT;
    av_dict_copy(&out->metadata, input->metadata, 0);
    copyChapters(*input, *out);

    // The streams in the source's order; the video's place holds the segments'.
    std::vector<int> outputIndex(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream& from = *input->streams[i];
        bool isVideo = static_cast<int>(i) == source.stream;
        if (!isVideo && !carried(from)) continue;
        AVStream* to = avformat_new_stream(out.get(), nullptr);
        if (!to) throw Stop{"Out of memory.", internalError};
        if (avcodec_parameters_copy(to->codecpar, isVideo ? &video : from.codecpar) < 0)
            throw Stop{"Out of memory.", internalError};
        to->codecpar->codec_tag = 0;  // the output container's own tag for the codec
        // Apple's players take H.265 in MP4 and QuickTime files only as hvc1 (parameter sets in the header).
        if (isVideo && video.codec_id == AV_CODEC_ID_HEVC && std::string(format->name) != "matroska" &&
            std::string(format->name) != "webm")
            to->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        to->time_base = isVideo ? first->streams[0]->time_base : from.time_base;
        to->disposition = from.disposition;
        if (isVideo) {
            to->sample_aspect_ratio = video.sample_aspect_ratio;
            to->avg_frame_rate = first->streams[0]->avg_frame_rate;
        }
        av_dict_copy(&to->metadata, from.metadata, 0);
        outputIndex[i] = to->index;
    }
    // Every stream keeps its times as the source has them, its start offset included; where nothing
    // would be negative, no container shifts them.
    const bool mp4 = std::string(format->name) == "mp4" || std::string(format->name) == "mov";
    bool negative = input->start_time != AV_NOPTS_VALUE && input->start_time < 0;
    if (!negative && !mp4) out->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

    auto failed = [&](int status) {
        return Stop{"Cannot write " + output.string() + ": " + av::errorText(status) + ".", diskError};
    };
    if (int status = avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE); status < 0) throw failed(status);
    // MP4 and QuickTime files with their index before the media, so that a player can start before it has
    // the whole file: the writer moves the media once, at the end, within the file.
    AVDictionary* options = nullptr;
    if (mp4) av_dict_set(&options, "movflags", "+faststart", 0);
    const int header = avformat_write_header(out.get(), &options);
    av_dict_free(&options);
    if (header < 0)
        throw Stop{output.string() + " cannot hold these streams: " + av::errorText(header) + ".", outputError};

    const int videoOut = outputIndex[source.stream];
    const AVRational videoBase = out->streams[videoOut]->time_base;
    std::int64_t lastDts = AV_NOPTS_VALUE;
    Others others(*input, outputIndex, source.stream);
    Segments pieces(source, segments, video, videoBase);
    for (;;) {
        AVPacket* a = others.packet();
        AVPacket* v = pieces.packet();
        if (!a && !v) break;
        // Whichever comes first in decoding time goes first, so that the muxer's buffers stay small.
        bool takeVideo = !a;
        if (a && v) {
            std::int64_t at = a->dts != AV_NOPTS_VALUE ? a->dts : a->pts;
            takeVideo = at != AV_NOPTS_VALUE &&
                        av_compare_ts(v->dts, videoBase, at, input->streams[a->stream_index]->time_base) <= 0;
        }
        if (takeVideo) {
            v->stream_index = videoOut;
            v->pos = -1;
            // Decoding times go on increasing from one segment into the next.
            if (lastDts != AV_NOPTS_VALUE && v->dts <= lastDts) v->dts = lastDts + 1;
            if (v->dts > v->pts)
                throw Stop{"The segments' times do not fit together in " + output.string() + ".", codecError};
            lastDts = v->dts;
            if (int status = av_interleaved_write_frame(out.get(), v); status < 0) throw failed(status);
            pieces.next();
        } else {
            AVStream& from = *input->streams[a->stream_index];
            int index = outputIndex[a->stream_index];
            av_packet_rescale_ts(a, from.time_base, out->streams[index]->time_base);
            a->stream_index = index;
            a->pos = -1;
            if (int status = av_interleaved_write_frame(out.get(), a); status < 0) throw failed(status);
            others.next();
        }
    }
    if (int status = av_write_trailer(out.get()); status < 0) throw failed(status);
    if (int status = avio_closep(&out->pb); status < 0) throw failed(status);
}

}  // namespace video
