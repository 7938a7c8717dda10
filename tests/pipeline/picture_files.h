/*
 * A painter, a function from pixel position to colour, describes a picture. One path packs its
 * colours into the chosen PNG layout, encodes them in memory with libspng and saves the bytes; the
 * reader decodes a file back to 8-bit RGB, and the upright check samples its corners against the
 * four-quarter painter's colours. Two further writers lay out PNG chunks by hand with zlib, for
 * files with too little data or too large to hold in memory. Failed libspng calls and failed
 * writes throw, while wrong pictures are reported through GoogleTest.
 */
#pragma once
// PNG fixtures for the job's tests, made and read with libspng directly, so that they do not depend on
// the worker's own reader and writer.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pictures {

using Colour = std::array<std::uint8_t, 3>;
using Painter = std::function<Colour(std::uint32_t x, std::uint32_t y)>;

constexpr Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};

// Red, green, blue and white quarters (top left, top right, bottom left, bottom right): shows which
// way up and which way round a picture came back.
inline Painter quarters(std::uint32_t width, std::uint32_t height) {
    // Captures the size by value, so the painter stays usable after this call returns.
    return [=](std::uint32_t x, std::uint32_t y) {
        // An odd size gives the extra column or row to the right or bottom: at width 5, columns 0
        // and 1 are left and 2 to 4 are right.
        const bool right = x >= width / 2, bottom = y >= height / 2;
        return bottom ? (right ? white : blue) : (right ? green : red);
    };
}

// How a fixture is stored: every colour type, and some bit depths.
enum class Kind { rgb8, rgba8, rgb16, grey8, greyAlpha8, grey1, palette8 };

namespace detail {
using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;
// libspng returns zero for success; `what` names the failed step in the exception's text.
inline void check(int error, const char* what) {
    if (error) throw std::runtime_error(std::string(what) + ": " + spng_strerror(error));
}
inline void save(const std::filesystem::path& path, const void* bytes, std::size_t length) {
    std::ofstream file(path, std::ios::binary);
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    // A stream that failed to open ignores the write and stays failed, so this one test reports
    // both cases.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace detail

// Calls the painter once for each pixel, row by row from the top. The grey kinds keep only the red
// component, and the kinds with alpha are fully opaque. palette8 needs a painter with at most 256
// different colours, because an index is one byte.
inline void write(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, const Painter& paint,
                  Kind kind = Kind::rgb8) {
    // bitDepth counts the bits of one sample, and samples the number of them in a pixel.
    struct Layout {
        std::uint8_t colourType, bitDepth, samples;
    };
    const std::map<Kind, Layout> layouts{{Kind::rgb8, {SPNG_COLOR_TYPE_TRUECOLOR, 8, 3}},
                                         {Kind::rgba8, {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 4}},
                                         {Kind::rgb16, {SPNG_COLOR_TYPE_TRUECOLOR, 16, 3}},
                                         {Kind::grey8, {SPNG_COLOR_TYPE_GRAYSCALE, 8, 1}},
                                         {Kind::greyAlpha8, {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 2}},
                                         {Kind::grey1, {SPNG_COLOR_TYPE_GRAYSCALE, 1, 1}},
                                         {Kind::palette8, {SPNG_COLOR_TYPE_INDEXED, 8, 1}}};
    const Layout layout = layouts.at(kind);
    spng_plte palette{};
    std::map<Colour, std::uint8_t> indices;
    // Rows start on a whole byte, so the bits are rounded up: ten pixels take 2 bytes in grey1 and
    // 60 in rgb16.
    const std::size_t rowBytes = (std::size_t{width} * layout.samples * layout.bitDepth + 7) / 8;
    // The zero fill matters for grey1, which only sets bits for light pixels and leaves the dark
    // ones as they are.
    std::vector<std::uint8_t> image(rowBytes * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.data() + y * rowBytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Colour c = paint(x, y);
            switch (kind) {
                case Kind::rgb8:
                    std::copy(c.begin(), c.end(), row + x * 3);
                    break;
                case Kind::rgba8:
                    std::copy(c.begin(), c.end(), row + x * 4);
                    row[x * 4 + 3] = 255;
                    break;
                case Kind::rgb16:
                    // Repeating the byte stretches 8 bits over the full 16-bit range (255 becomes
                    // 65535, 128 becomes 0x8080) and makes the sample the same in either byte
                    // order.
                    for (int k = 0; k < 3; ++k) row[x * 6 + k * 2] = row[x * 6 + k * 2 + 1] = c[k];
                    break;
                case Kind::grey8:
                    row[x] = c[0];
                    break;
                case Kind::greyAlpha8:
                    row[x * 2] = c[0];
                    row[x * 2 + 1] = 255;
                    break;
                case Kind::grey1:
                    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Of the
                    // four quarters, red and white come out light, green and blue dark.
                    if (c[0] >= 128) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                    break;
                case Kind::palette8: {
                    // A new colour takes the next free index, a known one keeps its own. The
                    // quarters, met in row order, become red 0, green 1, blue 2 and white 3.
                    auto [it, added] = indices.try_emplace(c, static_cast<std::uint8_t>(indices.size()));
                    if (added) palette.entries[it->second] = {c[0], c[1], c[2], 255};
                    row[x] = it->second;
                    break;
                }
            }
        }
    }
    palette.n_entries = static_cast<std::uint32_t>(std::max<std::size_t>(indices.size(), 1));

    detail::Context context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    // Has to be set before encoding, so that the finished PNG can be fetched from memory below.
    detail::check(spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1), "option");
    // The three zeros are the standard compression and filter methods and no interlacing.
    spng_ihdr ihdr{width, height, layout.bitDepth, layout.colourType, 0, 0, 0};
    detail::check(spng_set_ihdr(context.get(), &ihdr), "ihdr");
    // An indexed picture cannot be encoded without its palette, so this comes before the image.
    if (kind == Kind::palette8) detail::check(spng_set_plte(context.get(), &palette), "plte");
    // SPNG_FMT_PNG takes the samples exactly as the header describes them, so the buffer must be
    // rowBytes * height long. Finalizing also writes the end chunk.
    detail::check(spng_encode_image(context.get(), image.data(), image.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
                  "encode");
    std::size_t length = 0;
    int error = 0;
    // The caller owns this buffer, which comes from malloc, hence std::free.
    std::unique_ptr<void, decltype(&std::free)> bytes(spng_get_png_buffer(context.get(), &length, &error), std::free);
    detail::check(error, "buffer");
    detail::save(path, bytes.get(), length);
}

// Size, colour type and depth are those stored in the file, while the pixels are converted to
// 8-bit RGB whatever the file holds. The default colour type is -1 because 0 already means
// greyscale.
struct Png {
    std::uint32_t width = 0, height = 0;
    int colourType = -1, bitDepth = 0;
    std::vector<Colour> pixels;  // rows top to bottom
    // x must be below width: the bounds check covers the whole vector, not the row. Widening y
    // first keeps the product from overflowing 32 bits.
    Colour at(std::uint32_t x, std::uint32_t y) const { return pixels.at(std::size_t{y} * width + x); }
};

inline Png read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // libspng reads from this memory without copying it, so it is declared before the context and
    // outlives it. A file that cannot be opened gives no bytes, and a check below then throws.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    detail::Context context(spng_ctx_new(0), spng_ctx_free);
    detail::check(spng_set_png_buffer(context.get(), bytes.data(), bytes.size()), "buffer");
    spng_ihdr ihdr{};
    detail::check(spng_get_ihdr(context.get(), &ihdr), "ihdr");
    Png png{ihdr.width, ihdr.height, ihdr.color_type, ihdr.bit_depth, {}};
    std::size_t size = 0;
    detail::check(spng_decoded_image_size(context.get(), SPNG_FMT_RGB8, &size), "size");
    // A Colour is three adjacent bytes, so libspng can decode straight into the vector.
    png.pixels.resize(size / 3);
    detail::check(spng_decode_image(context.get(), png.pixels.data(), size, SPNG_FMT_RGB8, 0), "decode");
    return png;
}

// A PNG whose header states the size while its one data chunk holds a few bytes: decoding it must fail
// without first making room for the size it claims.
inline void writeHeaderOnly(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: the big-endian length of the body alone, the four-letter type, the body
    // and the checksum. A 13-byte body starts with 00 00 00 0D.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
        // Type and body are joined because the checksum covers both, but not the length.
        std::vector<std::uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        out.insert(out.end(), typed.begin(), typed.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(value >> shift));
    ihdr.insert(ihdr.end(), {8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0});
    chunk("IHDR", ihdr);
    // Sixteen bytes make one row of five RGB pixels, a filter byte and 15 samples, so any larger
    // picture runs out of data.
    std::vector<std::uint8_t> zeros(16, 0), data(64);
    // On entry the room in the buffer, after compress the bytes used, to which the chunk body is
    // then cut.
    uLongf packed = data.size();
    compress(data.data(), &packed, zeros.data(), zeros.size());
    data.resize(packed);
    chunk("IDAT", data);
    chunk("IEND", {});
    detail::save(path, out.data(), out.size());
}

// A valid black PNG of any size, grey or 16-bit RGB, made row by row so that a picture of 16384x16384 takes no
// memory to make: zeros compress near deflate's limit, so the file is a few hundred kilobytes to a few megabytes.
inline void writeBlack(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       bool rgb16 = false) {
    std::ofstream file(path, std::ios::binary);
    auto put32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) file.put(static_cast<char>(value >> shift));
    };
    // Writes straight to the file, so no more than one chunk's body is held at a time. The
    // checksum is carried from the type on to the body.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& body) {
        put32(static_cast<std::uint32_t>(body.size()));
        file.write(type, 4);
        file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        if (!body.empty()) crc = crc32(crc, body.data(), static_cast<uInt>(body.size()));  // a null buffer resets it
        put32(static_cast<std::uint32_t>(crc));
    };
    file.write("\x89PNG\r\n\x1a\n", 8);
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(value >> shift));
    ihdr.insert(ihdr.end(),
                {static_cast<std::uint8_t>(rgb16 ? 16 : 8),
                 static_cast<std::uint8_t>(rgb16 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_GRAYSCALE), 0, 0, 0});
    chunk("IHDR", ihdr);
    // This one row is fed to deflate again for each line of the picture. At width 16384 it is
    // 16385 bytes in grey and 98305 in 16-bit RGB.
    const std::vector<std::uint8_t> row(1 + std::size_t{width} * (rgb16 ? 6 : 1), 0);  // filter byte, then samples
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::vector<std::uint8_t> out(1 << 20);
    // Runs once more than there are rows: the extra pass brings no input and finishes the stream.
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int status;
        // A full output buffer may mean that more is waiting, so deflate is called again with an
        // empty one. The last pass also goes on until the stream reports its end.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t made = out.size() - stream.avail_out;
            // deflate often keeps its output back for many rows; skipping those calls avoids empty
            // data chunks. The stream may be split between chunks at any byte.
            if (made)
                chunk("IDAT", std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made)));
        } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    chunk("IEND", {});
    // Stream errors stay set, so a failed open or an earlier failed write is also reported here.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Whether two colours agree within tolerance in each of red, green and blue.
inline bool near(const Colour& a, const Colour& b, int tolerance) {
    // The bytes are promoted to int, so a difference may be negative. The tolerance is inclusive:
    // 247 agrees with 255 at 8, 246 does not.
    for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) > tolerance) return false;
    return true;
}

// The picture at path is 8-bit RGB of that size with the quarters of the source where they were; corners are
// looked at `inset` pixels in from the edges.
inline void expectUpright(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int tolerance,
                          std::uint32_t inset) {
    const Png png = read(path);
    // A wrong size stops here, before corners are sampled at the wrong places. It ends only this
    // function; the calling test goes on.
    ASSERT_EQ(png.width, width);
    ASSERT_EQ(png.height, height);
    EXPECT_EQ(png.colourType, SPNG_COLOR_TYPE_TRUECOLOR);
    EXPECT_EQ(png.bitDepth, 8);
    // inset must be less than half of each side, or the samples leave their quarters. For 32x48
    // and inset 3 the far corner is (28, 44).
    const std::uint32_t right = width - 1 - inset, bottom = height - 1 - inset;
    EXPECT_TRUE(near(png.at(inset, inset), red, tolerance));
    EXPECT_TRUE(near(png.at(right, inset), green, tolerance));
    EXPECT_TRUE(near(png.at(inset, bottom), blue, tolerance));
    EXPECT_TRUE(near(png.at(right, bottom), white, tolerance));
}

// `done` counts finished frames from 1, so picture 0 is announced with 1. Tests compare the line
// as exact text, so key order and the absence of spaces matter.
inline std::string frameLine(int done, int frames) {
    return "{\"done\":" + std::to_string(done) + ",\"event\":\"frame\",\"frames\":" + std::to_string(frames) + "}";
}

}  // namespace pictures
