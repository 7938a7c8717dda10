#include "upscale-video/containers.h"

#include <array>
#include <cctype>
#include <utility>

namespace video {

const AVOutputFormat* containerOf(const std::filesystem::path& output) {
    static const std::array<std::pair<const char*, const char*>, 5> names{
        {{".mkv", "matroska"}, {".mp4", "mp4"}, {".m4v", "mp4"}, {".mov", "mov"}, {".webm", "webm"}}};
    std::string extension = output.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [ending, name] : names)
        if (extension == ending) return av_guess_format(name, nullptr, nullptr);
    return nullptr;
}

AVCodecID videoCodecId(const std::string& codec) {
    if (codec == "h265") return AV_CODEC_ID_HEVC;
    if (codec == "av1") return AV_CODEC_ID_AV1;
    if (codec == "ffv1") return AV_CODEC_ID_FFV1;
    return AV_CODEC_ID_H264;
}

bool holds(const AVOutputFormat& format, const AVCodecParameters& parameters, const AVDictionary* metadata) {
    // Attached files (fonts for the subtitles) are Matroska's alone.
    if (parameters.codec_type == AVMEDIA_TYPE_ATTACHMENT) return std::string(format.name) == "matroska";
    if (avformat_query_codec(&format, parameters.codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
    // The writer's own checks go further than its list of codecs (QuickTime files take Opus in the list
    // but not in the file): a header with the stream alone, written to memory, says.
    AVFormatContext* made = nullptr;
    if (avformat_alloc_output_context2(&made, &format, nullptr, nullptr) < 0) return false;
    av::Output output(made);
    output->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, &parameters) < 0) return false;
    stream->codecpar->codec_tag = 0;
    stream->time_base = {1, 90000};
    av_dict_copy(&stream->metadata, metadata, 0);
    if (avio_open_dyn_buf(&output->pb) < 0) return false;
    int status = avformat_write_header(output.get(), nullptr);
    std::uint8_t* bytes = nullptr;
    avio_close_dyn_buf(output->pb, &bytes);
    av_free(bytes);
    output->pb = nullptr;
    return status >= 0;
}

bool holds(const AVOutputFormat& format, AVCodecID video) {
    // Our own encoders' streams: the writers take what their lists have (a header written without the
    // encoder's parameter sets would prove nothing).
    return avformat_query_codec(&format, video, FF_COMPLIANCE_NORMAL) == 1;
}

bool carried(const AVStream& stream) { return stream.codecpar->codec_id != AV_CODEC_ID_NONE; }

std::string suggestion(const AVFormatContext& input, int videoStream, AVCodecID video) {
    for (const char* extension : {".mkv", ".mov", ".mp4"}) {
        const AVOutputFormat* format = containerOf(std::string("output") + extension);
        bool all = format && holds(*format, video);
        for (unsigned i = 0; all && i < input.nb_streams; ++i) {
            const AVStream& stream = *input.streams[i];
            if (static_cast<int>(i) != videoStream && carried(stream))
                all = holds(*format, *stream.codecpar, stream.metadata);
        }
        if (all) return extension;
    }
    return ".mkv";
}

}  // namespace video
