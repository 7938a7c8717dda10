#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/png/decode.h"
#include "platform/png/png_fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::png::PngReader;

const fs::path suite = "/usr/share/doc/libsixel-examples/examples/images/pngsuite";

std::vector<std::uint8_t> decodeWhole(const fs::path& path) {
    auto opened = PngReader::open(path);
    if (!std::holds_alternative<PngReader>(opened)) return {};
    PngReader& reader = std::get<PngReader>(opened);
    std::vector<std::uint8_t> pixels(std::size_t{reader.width()} * 4 * reader.height());
    if (reader.decode({pixels.data(), reader.height(), reader.width(), std::size_t{reader.width()} * 4})) return {};
    return pixels;
}

// The strips joined, checking that they come in order, each of at most stripRows rows.
struct Joined {
    std::vector<std::uint8_t> pixels;
    std::size_t rows = 0, strips = 0;
    bool inOrder = true;
};

std::optional<platform::Error> decodeInStrips(PngReader& reader, std::size_t stripRows, Joined& joined) {
    const std::size_t width = reader.width();
    return reader.decodeStrips(
        stripRows, [&](std::size_t first, std::size_t count, const std::uint8_t* pixels, std::size_t rowBytes) {
            joined.inOrder = joined.inOrder && first == joined.rows && count > 0 &&
                             count <= std::max<std::size_t>(stripRows, 1) && rowBytes >= width * 4;
            for (std::size_t y = 0; y < count; ++y)
                joined.pixels.insert(joined.pixels.end(), pixels + y * rowBytes, pixels + y * rowBytes + width * 4);
            joined.rows += count;
            ++joined.strips;
        });
}

TEST(PngStrips, JoinToWhatDecodeWrites) {
    // Every decoding path: 8 and 16 bits, interlaced or not, with and without alpha, palette, low bit depth, and
    // each of the five filters.
    const char* names[] = {"basic/basn2c08.png",       "interlacing/basi2c08.png", "basic/basn6a16.png",
                           "interlacing/basi6a16.png", "basic/basn0g01.png",       "interlacing/basi3p02.png",
                           "basic/basn4a08.png",       "basic/basn6a08.png",       "basic/basn2c16.png",
                           "filter/f00n2c08.png",      "filter/f01n2c08.png",      "filter/f02n2c08.png",
                           "filter/f03n2c08.png",      "filter/f04n2c08.png",      "filter/f99n0g04.png"};
    for (const char* name : names) {
        const std::vector<std::uint8_t> whole = decodeWhole(suite / name);
        ASSERT_FALSE(whole.empty()) << name;
        for (std::size_t stripRows : {0, 1, 3, 7, 32, 33, 1000}) {
            SCOPED_TRACE(std::string(name) + " in strips of " + std::to_string(stripRows));
            auto opened = PngReader::open(suite / name);
            PngReader& reader = std::get<PngReader>(opened);
            Joined joined;
            ASSERT_FALSE(decodeInStrips(reader, stripRows, joined));
            EXPECT_TRUE(joined.inOrder);
            EXPECT_EQ(joined.rows, reader.height());
            const std::size_t per = std::max<std::size_t>(stripRows, 1);
            EXPECT_EQ(joined.strips, (reader.height() + per - 1) / per);
            EXPECT_TRUE(joined.pixels == whole);
        }
    }
}

}  // namespace
