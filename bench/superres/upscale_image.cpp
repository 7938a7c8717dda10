// upscale_image <input.png> <output.png> <factor 2|3|4> [tile width] [tile height]
// Runs the network on one picture and writes 8-bit RGB; prints the time and the peak memory. The
// network is the one TARNVEL_MODEL names, as the worker takes it: anime (the default) or general.
#include <spng.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/imaging/half.h"
#include "platform/superres/network.h"
#include "platform/superres/upscaler.h"

using namespace platform::superres;

// Exit codes tell the stages apart: 2 for bad arguments or TARNVEL_MODEL, 3 for an unreadable
// picture, 4 for a network or upscaler that cannot be set up, 7 for a failed upscale, 5 for a
// failed encode.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: upscale_image input.png output.png factor [tile width] [tile height]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    // The decoder works from this memory without copying it, so the vector has to outlive ctx. A
    // file that cannot be opened leaves it empty, which the check below catches.
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr header;
    std::size_t size = 0;
    if (file.empty() || spng_get_ihdr(ctx, &header) || spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 3;
    }
    // RGB8 is asked for whatever the PNG's own colour type, so rows are packed at 3 bytes a pixel
    // and pixel i starts at 3 * i.
    std::vector<std::uint8_t> rgb(size);
    if (spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0)) return 3;
    spng_ctx_free(ctx);
    const int width = int(header.width), height = int(header.height);

    const char* model = std::getenv("TARNVEL_MODEL");
    // Unset and empty both mean anime. There the factor's text becomes part of the file name: 2
    // opens realesr-animevideov3-x2.param and .bin.
    const bool general = model && std::string(model) == "general";
    if (model && *model && !general && std::string(model) != "anime") {
        std::fprintf(stderr, "TARNVEL_MODEL must be anime or general.\n");
        return 2;
    }
    const std::string name = general ? std::string("realesrgan-x4fast") : std::string("realesr-animevideov3-x") + argv[3];
    const std::filesystem::path dir = TARNVEL_MODEL_DIR;
    Network network;
    if (auto error = loadNetwork(dir / (name + ".param"), dir / (name + ".bin"), network)) {
        std::fprintf(stderr, "%s\n", error->description.c_str());
        return 4;
    }
    // Factor 2 gives 0.5, factor 4 gives 1.
    if (general) network.reduction = std::atof(argv[3]) / 4;  // one x4 network, reduced by the engine below x4
    UpscalerOptions options;
    // A tile size counts only when both numbers are given; otherwise the defaults of
    // UpscalerOptions stay.
    if (argc > 5) {
        options.tileWidth = std::atoi(argv[4]);
        options.tileHeight = std::atoi(argv[5]);
    }
    std::unique_ptr<Upscaler> upscaler;
    if (auto error = Upscaler::make(network, width, height, options, upscaler)) {
        std::fprintf(stderr, "%s\n", error->description.c_str());
        return 4;
    }
    // Four 16-bit halves make 8 bytes a pixel, hence the strides of 8 * width and 8 * ow passed to
    // process. The size_t factor comes first so that the product is not computed in int.
    std::vector<std::uint16_t> source(std::size_t(4) * width * height);
    {
        // The float copy takes 16 bytes a pixel; the block ends its life before the upscaling
        // starts.
        std::vector<float> rgba(source.size());
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
            for (int c = 0; c < 3; ++c) rgba[4 * i + c] = rgb[3 * i + c] / 255.0f;
            // PNG alpha was dropped in decoding, so every pixel goes in opaque.
            rgba[4 * i + 3] = 1;
        }
        platform::imaging::unitToHalf(rgba.data(), source.data(), rgba.size());
    }
    const int ow = upscaler->outputWidth(), oh = upscaler->outputHeight();
    std::vector<std::uint16_t> out(std::size_t(4) * ow * oh);
    // Only process is timed, not loading, setup or pixel conversion. It is a single run with no
    // warm-up.
    const auto start = std::chrono::steady_clock::now();
    if (auto error = upscaler->process(reinterpret_cast<const std::uint8_t*>(source.data()), std::size_t(8) * width,
                                       reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(8) * ow)) {
        std::fprintf(stderr, "%s\n", error->description.c_str());
        return 7;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::uint8_t> result(std::size_t(3) * ow * oh);
    std::vector<float> values(out.size());
    platform::imaging::halfToFloat(out.data(), values.data(), out.size());
    // The clamp comes before the conversion to a byte, where an overshoot would wrap: 1.02 would
    // give 260, stored as 4. Rounding is to nearest, so 0.5 becomes 128, and fmax turns a NaN into
    // 0. The fourth sample is skipped.
    for (std::size_t i = 0; i < std::size_t(ow) * oh; ++i)
        for (int c = 0; c < 3; ++c)
            result[3 * i + c] = std::uint8_t(std::lround(std::fmin(1.0f, std::fmax(0.0f, values[4 * i + c])) * 255));
    spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
    // Has to be set before encoding, or there is no internal buffer for spng_get_png_buffer to
    // return.
    spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ohdr{};
    ohdr.width = std::uint32_t(ow);
    ohdr.height = std::uint32_t(oh);
    ohdr.bit_depth = 8;
    ohdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(enc, &ohdr);
    // SPNG_FMT_PNG means the pixels already have the header's layout, 8-bit RGB; finalizing writes
    // the closing chunk that makes the PNG complete.
    if (spng_encode_image(enc, result.data(), result.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return 5;
    int error = 0;
    std::size_t length = 0;
    // Ownership of the buffer passes to the caller, so it survives spng_ctx_free and is released
    // with std::free.
    void* png = spng_get_png_buffer(enc, &length, &error);
    spng_ctx_free(enc);
    if (!png) return 5;
    std::ofstream(argv[2], std::ios::binary).write(static_cast<const char*>(png), std::streamsize(length));
    std::free(png);
    // Linux gives ru_maxrss in KB, hence the division by 1024. It is the high-water mark of the
    // whole process, decoding and encoding included.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%dx%d -> %dx%d in %d tiles of %dx%d on %d threads: %.0f ms, peak memory %.0f MB\n", width, height, ow,
                oh, upscaler->tiles(), upscaler->tileWidth(), upscaler->tileHeight(), upscaler->inference().threads(),
                seconds * 1000, usage.ru_maxrss / 1024.0);
    return 0;
}
