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

bool holds(const AVOutputFormat& format, AVCodecID codec, AVMediaType type) {
    // Attached files (fonts for the subtitles) are Matroska's alone.
    if (type == AVMEDIA_TYPE_ATTACHMENT) return std::string(format.name) == "matroska";
    return avformat_query_codec(&format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

bool carried(const AVStream& stream) { return stream.codecpar->codec_id != AV_CODEC_ID_NONE; }

std::string suggestion(const AVFormatContext& input, int videoStream, AVCodecID video) {
    for (const char* extension : {".mkv", ".mov", ".mp4"}) {
        const AVOutputFormat* format = containerOf(std::string("output") + extension);
        bool all = format && holds(*format, video, AVMEDIA_TYPE_VIDEO);
        for (unsigned i = 0; all && i < input.nb_streams; ++i) {
            const AVStream& stream = *input.streams[i];
            if (static_cast<int>(i) != videoStream && carried(stream))
                all = holds(*format, stream.codecpar->codec_id, stream.codecpar->codec_type);
        }
        if (all) return extension;
    }
    return ".mkv";
}

}  // namespace video
