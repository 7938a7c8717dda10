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

TEST(PngStrips, ReconstructedFilesJoinToWhatDecodeWrites) {
    // The files the decoder reconstructs itself, RGB and RGBA in one chunk or several, in strips of every kind.
    fixtures::TemporaryDirectory directory;
    for (int channels : {3, 4})
        for (int chunks : {1, 4}) {
            const fs::path path = directory / "filtered.png";
            fixtures::save(path, fixtures::filteredPng(37, 23, channels, {4, 1, 2, 3, 0}, chunks, 7));
            const std::vector<std::uint8_t> whole = decodeWhole(path);
            ASSERT_FALSE(whole.empty());
            for (std::size_t stripRows : {1, 4, 23, 24}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(chunks) + " chunks, strips of " +
                             std::to_string(stripRows));
                auto opened = PngReader::open(path);
                Joined joined;
                ASSERT_FALSE(decodeInStrips(std::get<PngReader>(opened), stripRows, joined));
                EXPECT_TRUE(joined.inOrder);
                EXPECT_TRUE(joined.pixels == whole);
            }
        }
}

TEST(PngStrips, AnErrorMidwayLeavesTheStripsBeforeIt) {
    // The picture data cut halfway: the strips decoded before the cut arrive as the intact file's, then the error,
    // the same as decode() reports. RGB takes the reader's own path first, grey only libspng's.
    fixtures::TemporaryDirectory directory;
    for (std::uint8_t colourType : {2, 0}) {
        SCOPED_TRACE("colour type " + std::to_string(colourType));
        const std::uint32_t width = 40, height = 64;
        const std::size_t channels = colourType == 2 ? 3 : 1;
        fixtures::Bytes raw;
        unsigned seed = 3;
        for (std::uint32_t y = 0; y < height; ++y) {
            raw.push_back(0);
            for (std::size_t i = 0; i < width * channels; ++i)
                raw.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16));
        }
        fixtures::Bytes stream(compressBound(static_cast<uLong>(raw.size())));
        uLongf streamLength = static_cast<uLongf>(stream.size());
        ASSERT_EQ(compress2(stream.data(), &streamLength, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
        auto fileWith = [&](std::size_t dataLength) {
            fixtures::Bytes file = fixtures::signature;
            for (const auto& part :
                 {fixtures::header(width, height, 8, colourType),
                  fixtures::chunk("IDAT", fixtures::Bytes(stream.begin(), stream.begin() + dataLength)),
                  fixtures::chunk("IEND", {})})
                file.insert(file.end(), part.begin(), part.end());
            return file;
        };
        fixtures::save(directory / "intact.png", fileWith(streamLength));
        fixtures::save(directory / "cut.png", fileWith(streamLength / 2));
        const std::vector<std::uint8_t> whole = decodeWhole(directory / "intact.png");
        ASSERT_FALSE(whole.empty());

        auto opened = PngReader::open(directory / "cut.png");
        ASSERT_TRUE(std::holds_alternative<PngReader>(opened));
        Joined joined;
        const auto error = decodeInStrips(std::get<PngReader>(opened), 8, joined);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, platform::png::damaged);
        EXPECT_TRUE(joined.inOrder);
        EXPECT_GT(joined.strips, 0u);
        EXPECT_LT(joined.rows, height);
        EXPECT_EQ(joined.rows % 8, 0u);
        EXPECT_TRUE(std::equal(joined.pixels.begin(), joined.pixels.end(), whole.begin()));

        auto again = PngReader::open(directory / "cut.png");
        std::vector<std::uint8_t> pixels(whole.size());
        const auto decodeError = std::get<PngReader>(again).decode({pixels.data(), height, width, width * 4});
        ASSERT_TRUE(decodeError);
        EXPECT_EQ(decodeError->description, error->description);
    }
}

}  // namespace
