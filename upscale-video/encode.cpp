#include "upscale-video/encode.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files/durable.h"
#include "platform/png/decode.h"
#include "upscale-video/clock.h"
#include "upscale-video/containers.h"
#include "upscale-video/libav.h"
#include "upscale-video/picture_frame.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace video {
namespace {

// Segments are NUT files: any time base, every timestamp exact (presentation and decoding times),
// any codec, and no creation time or library version in them (bit-exact flag).
constexpr const char* segmentFormat = "nut";

struct EncoderChoice {
    const char* name;
    AVPixelFormat pixels;
};

EncoderChoice encoderFor(const std::string& codec) {
    if (codec == "h265") return {"libx265", AV_PIX_FMT_YUV420P};
    if (codec == "av1") return {"libsvtav1", AV_PIX_FMT_YUV420P};
    if (codec == "ffv1") return {"ffv1", AV_PIX_FMT_0RGB32};
    return {"libx264", AV_PIX_FMT_YUV420P};
}

void set(AVCodecContext& codec, const char* key, const std::string& value) {
    if (int status = av_opt_set(codec.priv_data, key, value.c_str(), 0); status < 0)
        throw Stop{std::string("The encoder does not take ") + key + "=" + value + ": " + av::errorText(status) + ".",
                   internalError};
}

bool highDefinition(int width, int height) { return std::max(width, height) >= 1280 || std::min(width, height) >= 720; }

}  // namespace

struct SegmentEncoder::State {
    const Source& source;
    Encoding encoding;
    std::int64_t firstFrame;
    std::filesystem::path segment;
    av::Codec codec;
    av::Output output;
    av::Packet packet;
    platform::files::DurableFile file;  // the segment under its temporary name until it is finished
    std::int64_t added = 0;
    bool finished = false;

    State(const Source& s, const Encoding& e, std::int64_t first, const std::filesystem::path& path)
        : source(s), encoding(e), firstFrame(first), segment(path) {}

    void openEncoder() {
        EncoderChoice choice = encoderFor(encoding.codec);
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.name);
        if (!encoder)
            throw Stop{std::string("This system's libavcodec has no ") + choice.name + " encoder.", codecError};
        if (choice.pixels == AV_PIX_FMT_YUV420P && (encoding.width % 2 || encoding.height % 2))
            throw Stop{"A " + encoding.codec + " video in 4:2:0 needs an even width and height; " +
                           std::to_string(encoding.width) + "x" + std::to_string(encoding.height) + " is not.",
                       codecError};
        codec.reset(avcodec_alloc_context3(encoder));
        if (!codec) throw Stop{"Out of memory.", internalError};
        AVCodecContext& c = *codec;
        c.width = encoding.width;
        c.height = encoding.height;
        c.pix_fmt = choice.pixels;
        c.time_base = {source.timeBaseNum, source.timeBaseDen};
        c.framerate = av_d2q(source.frameRate, 1 << 16);
        // The picture keeps its shape on the screen: a source pixel's shape, times the change of size.
        av_reduce(&c.sample_aspect_ratio.num, &c.sample_aspect_ratio.den,
                  static_cast<std::int64_t>(source.aspectNum) * source.width * encoding.height,
                  static_cast<std::int64_t>(source.aspectDen) * source.height * encoding.width, 1 << 16);
        // Colours: BT.709 from 1280x720 up, BT.601 below, limited range; FFV1 keeps the RGB as it is.
        bool hd = highDefinition(encoding.width, encoding.height);
        c.color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
        c.color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
        c.colorspace = choice.pixels == AV_PIX_FMT_0RGB32 ? AVCOL_SPC_RGB : hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        c.color_range = choice.pixels == AV_PIX_FMT_0RGB32 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        // The thread count is the plan's, never the machine's: the encoders' output depends on it.
        c.thread_count = encoding.threads;
        c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
        std::string threads = std::to_string(encoding.threads);
        std::string quality = std::to_string(encoding.quality);
        if (encoding.codec == "h265") {
            set(c, "preset", "fast");
            set(c, "crf", quality);
            // One frame at a time, its rows in parallel (wavefront) on the pool: with frames encoded side by
            // side, x265's rate control reads the sizes of those still in flight, and the bytes follow the
            // threads' timing (one run in 16 differed under load).
            set(c, "x265-params", "pools=" + threads + ":frame-threads=1:lookahead-slices=0:log-level=none");
        } else if (encoding.codec == "av1") {
            set(c, "preset", "8");
            set(c, "crf", quality);
            set(c, "svtav1-params", "lp=" + threads);
        } else if (encoding.codec == "ffv1") {
            // Version 3: slices coded in parallel, each with its checksum; range coding.
            c.level = 3;
            c.slices = 4;
            set(c, "slicecrc", "1");
            set(c, "coder", "range_def");
            c.thread_type = FF_THREAD_SLICE;
        } else {
            // The encoder runs beside the worker on the cores that it leaves idle, two or so: there the fast
            // preset fell behind the worker at 1920x1080, veryfast keeps up, with files no larger at CRF 18.
            set(c, "preset", "veryfast");
            set(c, "crf", quality);
            // Above 1920x1080 each frame x264 holds ahead (lookahead, B-frames, one for each frame thread)
            // takes 40 MB or more: there the threads share each frame's slices and no frame waits ahead,
            // which keeps a 3840x2160 encoder near 200 MB instead of over 1 GB.
            const bool large = std::int64_t(encoding.width) * encoding.height > 1920 * 1080;
            set(c, "x264-params",
                large ? "deterministic=1:sliced-threads=1:rc-lookahead=0:bframes=0:ref=1"
                      : "deterministic=1:sliced-threads=0");
        }
        if (int status = avcodec_open2(codec.get(), encoder, nullptr); status < 0)
            throw Stop{std::string("The ") + choice.name + " encoder cannot start: " + av::errorText(status) + ".",
                       codecError};
    }

    void openOutput() {
        AVFormatContext* made = nullptr;
        if (int status = avformat_alloc_output_context2(&made, nullptr, segmentFormat, segment.c_str()); status < 0)
            throw Stop{"Cannot make a segment: " + av::errorText(status) + ".", internalError};
        output.reset(made);
        output->flags |= AVFMT_FLAG_BITEXACT;
        // Times as given, also where B-frames make the first decoding time negative.
        output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
        AVStream* stream = avformat_new_stream(output.get(), nullptr);
        if (!stream) throw Stop{"Out of memory.", internalError};
        stream->time_base = codec->time_base;
        stream->avg_frame_rate = codec->framerate;
        avcodec_parameters_from_context(stream->codecpar, codec.get());
        if (int code = platform::files::createSharedTemporary(segment, file))
            throw Stop{"Cannot write " + segment.string() + ": " + platform::files::describe(code) + ".", diskError};
        if (int status = avio_open(&output->pb, file.temporary().c_str(), AVIO_FLAG_WRITE); status < 0)
            throw Stop{"Cannot write " + segment.string() + ": " + av::errorText(status) + ".", diskError};
        if (int status = avformat_write_header(output.get(), nullptr); status < 0)
            throw Stop{"Cannot write " + segment.string() + ": " + av::errorText(status) + ".", diskError};
    }

    // Sends a picture (or the end, for null) and writes every packet the encoder has ready.
    void encode(const AVFrame* picture) {
        int status = avcodec_send_frame(codec.get(), picture);
        if (status < 0) throw Stop{"Encoding failed: " + av::errorText(status) + ".", codecError};
        for (;;) {
            status = avcodec_receive_packet(codec.get(), packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) throw Stop{"Encoding failed: " + av::errorText(status) + ".", codecError};
            packet->stream_index = 0;
            av_packet_rescale_ts(packet.get(), codec->time_base, output->streams[0]->time_base);
            status = av_write_frame(output.get(), packet.get());
            av_packet_unref(packet.get());
            if (status < 0)
                throw Stop{"Cannot write " + segment.string() + ": " + av::errorText(status) + ".", diskError};
        }
    }

    // Pictures read and waiting for a preparer, in order; each is sent to the encoder in its turn.
    struct Waiting {
        std::int64_t index;
        std::optional<platform::png::PngReader> picture;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Waiting> waiting;
    std::int64_t sent = 0;           // pictures sent to the encoder, in order
    std::size_t inFlight = 0;        // read and not yet sent
    double busy = 0, busySince = 0;  // seconds with pictures in flight, and since when
    std::size_t ahead = 1;           // at most so many in flight, and as many preparers
    std::exception_ptr failure;
    bool closing = false;
    std::vector<std::thread> preparers;

    // Preparers decode and convert pictures side by side, and send them to the encoder one at a time in
    // their order. The encoder's bytes do not depend on how many there are, or on which does which.
    void prepare() {
        try {
            PictureFrames frames(encoding.width, encoding.height, codec->pix_fmt, codec->colorspace);
            for (;;) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !waiting.empty() || closing; });
                if (waiting.empty()) return;
                Waiting next = std::move(waiting.front());
                waiting.pop_front();
                lock.unlock();
                AVFrame& frame = frames.fill(*next.picture);
                next.picture.reset();  // its file and decoding buffers go before the wait
                frame.pts = source.times[firstFrame + next.index];
                lock.lock();
                changed.wait(lock, [&] { return sent == next.index || failure || closing; });
                if (sent != next.index) return;
                lock.unlock();
                encode(&frame);
                lock.lock();
                ++sent;
                if (--inFlight == 0) busy += steadySeconds() - busySince;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            changed.notify_all();
        }
    }

    // Stops the preparers, once those that are through with their pictures notice.
    void stopPreparers() {
        {
            std::lock_guard lock(mutex);
            closing = true;
            changed.notify_all();
        }
        for (auto& preparer : preparers) preparer.join();
        preparers.clear();
    }

    void rethrowFailure() {
        std::lock_guard lock(mutex);
        if (failure) std::rethrow_exception(failure);
    }

    ~State() { stopPreparers(); }
};

SegmentEncoder::SegmentEncoder(const Source& source, const Encoding& encoding, std::int64_t firstFrame,
                               const std::filesystem::path& segment)
    : state_(std::make_unique<State>(source, encoding, firstFrame, segment)) {
    av::quiet();
    State& s = *state_;
    if (firstFrame < 0 || firstFrame >= source.frames())
        throw Stop{"Frame " + std::to_string(firstFrame) + " is not in " + source.path + ".", internalError};
    s.openEncoder();
    s.packet.reset(av_packet_alloc());
    if (!s.packet) throw Stop{"Out of memory.", internalError};
    s.openOutput();
    // Pictures in flight each hold their file and, while decoded, their filtered rows and a frame: about
    // 6 bytes a pixel. Within 64 MiB, up to 4 at 1920x1080 and 1 at 3840x2160.
    const double perPicture = 6.0 * encoding.width * encoding.height;
    s.ahead = static_cast<std::size_t>(std::clamp(std::floor(double(64 << 20) / perPicture), 1.0, 4.0));
}

// An unfinished segment is no segment: its temporary goes with the DurableFile.
SegmentEncoder::~SegmentEncoder() = default;

void SegmentEncoder::add(const std::filesystem::path& picture) {
    State& s = *state_;
    s.rethrowFailure();
    if (s.finished || s.firstFrame + s.added >= s.source.frames())
        throw Stop{"A picture beyond the last frame of " + s.source.path + ".", internalError};
    // The file is read here, so that the caller may remove it once this returns; it is decoded, converted
    // and sent in the background, while the next pictures are read.
    auto opened = platform::png::PngReader::open(picture);
    if (auto* error = std::get_if<platform::Error>(&opened)) throw Stop{error->description, codecError};
    auto& reader = std::get<platform::png::PngReader>(opened);
    if (static_cast<int>(reader.width()) != s.encoding.width || static_cast<int>(reader.height()) != s.encoding.height)
        throw Stop{picture.string() + " is " + std::to_string(reader.width()) + "x" + std::to_string(reader.height()) +
                       ", not the " + std::to_string(s.encoding.width) + "x" + std::to_string(s.encoding.height) +
                       " of the output.",
                   codecError};
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.inFlight < s.ahead || s.failure; });
        if (s.failure) std::rethrow_exception(s.failure);
        s.waiting.push_back({s.added, std::move(reader)});
        if (s.inFlight++ == 0) s.busySince = steadySeconds();
        s.changed.notify_all();
    }
    ++s.added;
    if (s.preparers.size() < s.ahead) s.preparers.emplace_back([&s] { s.prepare(); });
}

void SegmentEncoder::finish() {
    State& s = *state_;
    if (s.finished) return;
    const double started = steadySeconds();
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.sent == s.added || s.failure; });
    }
    s.stopPreparers();
    s.rethrowFailure();
    s.encode(nullptr);
    if (int status = av_write_trailer(s.output.get()); status < 0)
        throw Stop{"Cannot write " + s.segment.string() + ": " + av::errorText(status) + ".", diskError};
    int closed = avio_closep(&s.output->pb);
    if (closed < 0 || s.output->pb)
        throw Stop{"Cannot write " + s.segment.string() + ": " + av::errorText(closed) + ".", diskError};
    // In place under its name and on the disk, name included, before the caller records it as done.
    int code = platform::files::place(s.file);
    if (!code) code = platform::files::syncFile(s.file);
    if (!code) code = platform::files::syncFolder(s.segment.parent_path().empty() ? "." : s.segment.parent_path());
    if (code)
        throw Stop{"Cannot write " + s.segment.string() + ": " + platform::files::describe(code) + ".", diskError};
    s.finished = true;
    s.busy += steadySeconds() - started;
}

double SegmentEncoder::busySeconds() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

}  // namespace video
