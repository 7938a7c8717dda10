#pragma once
// Test helpers for PNG files: libpng as the independent reader, chunk-level surgery to make damaged files, and a
// temporary directory.
#include <png.h>
#include <stdlib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temporary_folder.h"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

struct Picture {
    std::uint32_t width = 0, height = 0;
    int colourType = -1, bitDepth = 0, interlace = 0;  // as the file's header says
    Bytes rgb;                                         // 8-bit red, green, blue, rows packed
};

// libpng's reading of the file brought to 8-bit RGB as stored: palettes and low bit depths expanded, grey copied
// to three channels, alpha and transparency dropped, 16 bits scaled with rounding, no gamma. Nothing when libpng
// refuses the file.
inline std::optional<Picture> readWithLibpng(const std::filesystem::path& path) {
    // Everything that lives across the setjmp is made before it, so the longjmp skips no destructor.
    Picture picture;
    std::vector<png_bytep> rows;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    volatile bool ok = false;  // set after the setjmp
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        picture.width = png_get_image_width(png, info);
        picture.height = png_get_image_height(png, info);
        picture.colourType = png_get_color_type(png, info);
        picture.bitDepth = png_get_bit_depth(png, info);
        picture.interlace = png_get_interlace_type(png, info);
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_strip_alpha(png);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) == std::size_t{picture.width} * 3) {
            picture.rgb.resize(std::size_t{picture.width} * 3 * picture.height);
            rows.resize(picture.height);
            for (std::uint32_t y = 0; y < picture.height; ++y)
                rows[y] = &picture.rgb[std::size_t{y} * picture.width * 3];
            png_read_image(png, rows.data());
            png_read_end(png, nullptr);
            ok = true;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (!ok) return std::nullopt;
    return picture;
}

inline Bytes bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void save(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void putBigEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A whole chunk: length, type, data and a correct checksum.
inline Bytes chunk(const std::string& type, const Bytes& data) {
    Bytes out(12 + data.size());  // sized at once: GCC 12 misreads growing small vectors as overflows
    putBigEndian(out.data(), static_cast<std::uint32_t>(data.size()));
    std::copy(type.begin(), type.begin() + 4, out.begin() + 4);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    const uLong crc = crc32(0, out.data() + 4, static_cast<uInt>(4 + data.size()));
    putBigEndian(out.data() + 8 + data.size(), static_cast<std::uint32_t>(crc));
    return out;
}

inline const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline Bytes header(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth = 8, std::uint8_t colourType = 2) {
    Bytes data(13);
    putBigEndian(data.data(), width);
    putBigEndian(data.data() + 4, height);
    data[8] = bitDepth;
    data[9] = colourType;
    return chunk("IHDR", data);
}

// Where the chunk of this type starts (its length field), in a file whose chunks are intact.
inline std::size_t findChunk(const Bytes& png, const std::string& type) {
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length =
            std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 | std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) == type) return at;
        at += 12 + length;
    }
    throw std::runtime_error("no " + type + " chunk");
}

// The rows of an 8-bit RGB (channels 3) or RGBA (4) picture of pseudo-random samples with runs of 0 and 255 (where
// Paeth's ties fall), as a PNG stores them before compression: row y filtered with filters[y % filters.size()] (0 to
// 4), each after its filter type byte.
inline Bytes filteredRows(std::uint32_t width, std::uint32_t height, int channels, const std::vector<int>& filters,
                          unsigned seed) {
    const std::size_t length = std::size_t{width} * channels, n = channels;
    Bytes raw, previous(length, 0), current(length);
    raw.reserve((length + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (auto& sample : current) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = seed >> 8;
            sample = static_cast<std::uint8_t>(r % 4 == 0 ? (r & 16 ? 255 : 0) : r >> 8);
        }
        const int filter = filters[y % filters.size()];
        raw.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < length; ++i) {
            const int a = i >= n ? current[i - n] : 0, b = previous[i], c = i >= n ? previous[i - n] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int predictor[5] = {0, a, b, (a + b) / 2, paeth};
            raw.push_back(static_cast<std::uint8_t>(current[i] - predictor[filter]));
        }
        std::swap(previous, current);
    }
    return raw;
}

// A zlib stream of the bytes, at zlib's level 6.
inline Bytes zlibStream(const Bytes& raw) {
    Bytes stream(compressBound(static_cast<uLong>(raw.size())));
    uLongf streamLength = static_cast<uLongf>(stream.size());
    if (compress2(stream.data(), &streamLength, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    stream.resize(streamLength);
    return stream;
}

// A file of the header, the stream split into `chunks` IDAT chunks of about equal length, and the end marker.
inline Bytes pngOfStream(std::uint32_t width, std::uint32_t height, int colourType, const Bytes& stream, int chunks) {
    Bytes file = signature;
    const Bytes head = header(width, height, 8, static_cast<std::uint8_t>(colourType));
    file.insert(file.end(), head.begin(), head.end());
    for (int k = 0; k < chunks; ++k) {
        const std::size_t from = stream.size() * k / chunks, to = stream.size() * (k + 1) / chunks;
        const Bytes part = chunk("IDAT", Bytes(stream.begin() + from, stream.begin() + to));
        file.insert(file.end(), part.begin(), part.end());
    }
    const Bytes end = chunk("IEND", {});
    file.insert(file.end(), end.begin(), end.end());
    return file;
}

// A zlib stream of the bytes that libdeflate reads but zlib refuses: the first `stored` bytes (at most 65535) in a
// stored block, the rest as literals in a block of Huffman codes whose header ends with a repeat of the last code
// length that runs past the lengths it gives. libdeflate ignores the excess; zlib calls it an invalid bit length
// repeat.
inline Bytes overrunningStream(const Bytes& raw, std::size_t stored) {
    Bytes out = {0x78, 0x01};
    std::uint32_t buffer = 0;
    int bits = 0;
    auto put = [&](std::uint32_t value, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i) {
            buffer |= ((value >> i) & 1u) << bits;
            if (++bits == 8) {
                out.push_back(static_cast<std::uint8_t>(buffer));
                buffer = 0;
                bits = 0;
            }
        }
    };
    auto putCode = [&](std::uint32_t code, int length) {  // Huffman codes go most significant bit first
        for (int i = length - 1; i >= 0; --i) put((code >> i) & 1u, 1);
    };
    put(0, 1);  // not the last block
    put(0, 2);  // stored
    if (bits) put(0, 8 - bits);
    put(static_cast<std::uint32_t>(stored), 16);
    put(static_cast<std::uint32_t>(~stored & 0xffff), 16);
    for (std::size_t i = 0; i < stored; ++i) put(raw[i], 8);
    put(1, 1);   // the last block
    put(2, 2);   // Huffman codes of its own
    put(0, 5);   // 257 literal and length codes: 0 to 253 and 256 of 8 bits, 254 and 255 of 9
    put(1, 5);   // 2 distance codes of 1 bit
    put(14, 4);  // 18 code length code lengths, in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    for (int length : {2, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
        put(static_cast<std::uint32_t>(length), 3);
    // Code length codes of 2 bits, in order of symbol: 1 is 00, 8 is 01, 9 is 10, 16 (repeat) is 11.
    for (int i = 0; i < 254; ++i) putCode(1, 2);
    putCode(2, 2);
    putCode(2, 2);
    putCode(1, 2);  // 256
    putCode(0, 2);  // the first distance code
    putCode(3, 2);  // its length 3 times again: the second distance code's, then 2 past the last
    put(0, 2);
    for (std::size_t i = stored; i < raw.size(); ++i) {
        if (raw[i] < 254)
            putCode(raw[i], 8);
        else
            putCode(510u + (raw[i] - 254u), 9);
    }
    putCode(254, 8);  // 256, the end of the block
    if (bits) put(0, 8 - bits);
    const uLong check = adler32(1, raw.data(), static_cast<uInt>(raw.size()));  // adler32 starts at 1
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(check >> (24 - 8 * i)));
    return out;
}

// filteredRows as a file, not interlaced, the zlib stream split into `chunks` IDAT chunks.
inline Bytes filteredPng(std::uint32_t width, std::uint32_t height, int channels, const std::vector<int>& filters,
                         int chunks, unsigned seed) {
    return pngOfStream(width, height, channels == 3 ? 2 : 6,
                       zlibStream(filteredRows(width, height, channels, filters, seed)), chunks);
}

using TemporaryDirectory = ::TemporaryFolder;

}  // namespace fixtures
