#include "upscale-video/picture_frame.h"

#include "upscale-video/status.h"

namespace video {
namespace {

// Rows converted at a time: a strip of RGBx is all the decoder holds of a picture (3840 pixels: 480 KB).
constexpr std::size_t stripRows = 32;

}  // namespace

PictureFrames::PictureFrames(int width, int height, AVPixelFormat pixels, int colorspace)
    : width_(width), height_(height), pixels_(pixels), frame_(av_frame_alloc()) {
    if (!frame_) throw Stop{"Out of memory.", internalError};
    frame_->format = pixels;
    frame_->width = width;
    frame_->height = height;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) throw Stop{"Out of memory.", internalError};
    if (pixels == AV_PIX_FMT_0RGB32) return;
    scaler_.reset(sws_getContext(width, height, AV_PIX_FMT_RGB0, width, height, pixels,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_BITEXACT, nullptr, nullptr,
                                 nullptr));
    if (!scaler_) throw Stop{"Cannot convert pictures for the encoder.", internalError};
    const int matrix = colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_SMPTE170M;
    sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(matrix), 0, 0,
                             1 << 16, 1 << 16);
}

AVFrame& PictureFrames::fill(platform::png::PngReader& picture) {
    // The encoder may still hold the last picture's buffers (a reference of its own): then new ones.
    if (av_frame_make_writable(frame_.get()) < 0) throw Stop{"Out of memory.", internalError};
    auto error =
        picture.decodeStrips(stripRows, [&](std::size_t first, std::size_t count, const std::uint8_t* pixels,
                                            std::size_t rowBytes) { convert(first, count, pixels, rowBytes); });
    if (error) throw Stop{error->description, codecError};
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    return *frame_;
}

void PictureFrames::convert(std::size_t first, std::size_t count, const std::uint8_t* pixels, std::size_t rowBytes) {
    if (scaler_) {
        // Strips in order from the top: libswscale keeps the rows that its vertical filter still needs.
        const std::uint8_t* planes[4] = {pixels, nullptr, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        sws_scale(scaler_.get(), planes, strides, static_cast<int>(first), static_cast<int>(count), frame_->data,
                  frame_->linesize);
        return;
    }
    // Native 32-bit words 0x00RRGGBB: B, G, R, 0 in memory on a little-endian machine.
    constexpr bool little = AV_PIX_FMT_0RGB32 == AV_PIX_FMT_BGR0;
    for (std::size_t y = 0; y < count; ++y) {
        const std::uint8_t* in = pixels + y * rowBytes;
        std::uint8_t* out = frame_->data[0] + static_cast<std::ptrdiff_t>(first + y) * frame_->linesize[0];
        for (int x = 0; x < width_; ++x, in += 4, out += 4) {
            out[little ? 2 : 1] = in[0];
            out[little ? 1 : 2] = in[1];
            out[little ? 0 : 3] = in[2];
            out[little ? 3 : 0] = 0;
        }
    }
}

}  // namespace video
