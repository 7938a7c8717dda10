// The PNG reader on arbitrary bytes: no crash, no out-of-bounds access, no leak, no allocation out of proportion
// to the input (libFuzzer's malloc limit), and pixels written only inside the rows the header promises.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "platform/png/decode.h"

namespace {

// Mutations nearly always break a chunk's checksum, which stops the reader at once. Inputs of even length
// get every checksum made right again, so that the fuzzer reaches the chunk parsers and the pixel decoding.
void repairChecksums(std::vector<std::uint8_t>& file) {
    auto bigEndian = [&](std::size_t at) {
        return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
               file[at + 3];
    };
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = bigEndian(at);
        if (length > file.size() - at - 12) break;
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &file[at + 4], static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);
    if (size % 2 == 0) repairChecksums(file);
    auto opened = platform::png::PngReader::parse(file, "input");
    auto* reader = std::get_if<platform::png::PngReader>(&opened);
    if (!reader) return 0;
    auto again = platform::png::PngReader::parse(std::move(file), "input");
    auto* inStrips = std::get_if<platform::png::PngReader>(&again);
    if (!inStrips) __builtin_trap();
    // Rows with a gap after them, in memory of exactly the right size, so that AddressSanitizer sees a write past
    // the last row and the check below sees one into a gap.
    constexpr std::size_t gap = 8;
    const std::size_t width = reader->width(), height = reader->height(), rowBytes = width * 4 + gap;
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[rowBytes * height]);
    std::memset(pixels.get(), 0x5a, rowBytes * height);
    const bool decoded = !reader->decode({pixels.get(), height, width, rowBytes});
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels.get() + y * rowBytes;
        for (std::size_t i = width * 4; i < rowBytes; ++i)
            if (row[i] != 0x5a) __builtin_trap();
        if (decoded)
            for (std::size_t x = 0; x < width; ++x)
                if (row[x * 4 + 3] != 255) __builtin_trap();
    }
    // The same file in strips of a height the input chooses: in order, each row as decode() wrote it, and the
    // same outcome; after an error, only the rows before it.
    const std::size_t stripRows = 1 + size % 5;
    std::size_t next = 0;
    const bool stripped = !inStrips->decodeStrips(
        stripRows, [&](std::size_t first, std::size_t count, const std::uint8_t* strip, std::size_t stride) {
            if (first != next || count == 0 || count > stripRows || first + count > height || stride < width * 4)
                __builtin_trap();
            for (std::size_t y = 0; y < count; ++y)
                if (decoded && std::memcmp(strip + y * stride, pixels.get() + (first + y) * rowBytes, width * 4) != 0)
                    __builtin_trap();
            next = first + count;
        });
    if (stripped != decoded || (stripped && next != height)) __builtin_trap();
    return 0;
}
