#pragma once
// One enlarged picture, a PNG file of RGB, as a frame for the encoder, converted a strip of rows at a time
// as the file is decoded, so that no whole RGB picture is held beside the frame.
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/png/decode.h"
#include "upscale-video/libav.h"

namespace video {

class PictureFrames {
public:
    // Frames of width x height in `pixels`: AV_PIX_FMT_0RGB32 keeps the RGB exactly; a YUV format is
    // limited range with the matrix `colorspace` (an AVColorSpace), by libswscale's exact C arithmetic,
    // the same bytes on every CPU.
    PictureFrames(int width, int height, AVPixelFormat pixels, int colorspace);

    // The decoded picture in a frame of this object's, valid until the next call. The frame's buffers are
    // reused from picture to picture once the encoder has let them go. Throws Stop for a damaged picture.
    AVFrame& fill(platform::png::PngReader& picture);

private:
    void convert(std::size_t first, std::size_t count, const std::uint8_t* pixels, std::size_t rowBytes);

    int width_, height_;
    AVPixelFormat pixels_;
    av::Scaler scaler_;
    av::Frame frame_;
};

}  // namespace video
