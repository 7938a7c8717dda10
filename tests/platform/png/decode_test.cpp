/*
 * Tests PngReader in its two steps: open() gives either a reader or an error, and decode() then
 * fills pixel memory that the caller has sized from the reader's width and height. Files come from
 * an installed set of sample pictures or are built chunk by chunk in a temporary directory.
 * Refusals are checked by error code. Decoded pixels are compared with a second decode in another
 * layout, or with libpng's reading of the same file.
 */
#include "platform/png/decode.h"

#include <gtest/gtest.h>

#include "platform/png/png_fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::png::PngReader;

// Tests that read from here need these pictures installed: they assert that open() gives a reader,
// and do not skip.
const fs::path suite = "/usr/share/doc/libsixel-examples/examples/images/pngsuite";

TEST(PngReader, RefusesAHugeHeaderBeforeAnyPixelMemoryIsNeeded) {
    fixtures::TemporaryDirectory directory;
    // A 16384 x 16384 header, the largest accepted, over a few bytes of data: open() itself must refuse it, since
    // the caller allocates a gigabyte as soon as open() succeeds.
    fixtures::Bytes file = fixtures::signature;
    // The four IDAT bytes are a two-byte zlib header and a final block holding only its end code,
    // so they inflate to nothing. The header promises 16384 rows of 1 + 3 * 16384 bytes,
    // 805,322,752 in all.
    for (const auto& part : {fixtures::header(16384, 16384), fixtures::chunk("IDAT", {0x78, 0x9c, 0x03, 0x00}),
                             fixtures::chunk("IEND", {})})
        file.insert(file.end(), part.begin(), part.end());
    fixtures::save(directory / "huge.png", file);
    auto opened = PngReader::open(directory / "huge.png");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(opened));
    EXPECT_EQ(std::get<platform::Error>(opened).code, platform::png::damaged);
    EXPECT_EQ(std::get<platform::Error>(opened).domain, platform::png::errorDomain);
}

TEST(PngReader, RefusesAFileLongerThanAnyPictureBeforeReadingIt) {
    // A valid small picture followed by a hole to past largestFile: refused as damaged without being read.
    fixtures::TemporaryDirectory directory;
    fixtures::Bytes file = fixtures::signature;
    for (const auto& part :
         {fixtures::header(1, 1), fixtures::chunk("IDAT", {0x78, 0x9c, 0x03, 0x00}), fixtures::chunk("IEND", {})})
        file.insert(file.end(), part.begin(), part.end());
    fixtures::save(directory / "long.png", file);
    // Growing the file this way adds zeros after IEND, so no buffer of that length is needed here.
    fs::resize_file(directory / "long.png", platform::png::largestFile + 1);
    auto opened = PngReader::open(directory / "long.png");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(opened));
    EXPECT_EQ(std::get<platform::Error>(opened).code, platform::png::damaged);
}

TEST(PngReader, DecodesIntoRowsFartherApartThanTheyAreWide) {
    // Every decoding path: 8 and 16 bits, interlaced or not, with and without alpha, palette, low bit depth.
    const char* names[] = {"basic/basn2c08.png",       "interlacing/basi2c08.png", "basic/basn6a16.png",
                           "interlacing/basi6a16.png", "basic/basn0g01.png",       "interlacing/basi3p02.png",
                           "basic/basn4a08.png",       "interlacing/basi4a08.png"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Each layout gets its own reader, so neither decode depends on what the other left
        // behind.
        auto tight = PngReader::open(suite / name);
        auto loose = PngReader::open(suite / name);
        ASSERT_TRUE(std::holds_alternative<PngReader>(tight));
        ASSERT_TRUE(std::holds_alternative<PngReader>(loose));
        PngReader& a = std::get<PngReader>(tight);
        PngReader& b = std::get<PngReader>(loose);
        const std::size_t width = a.width(), height = a.height(), gap = 12;
        // The gap's fill value shows stray writes. The last row has a gap too, so an overrun there
        // stays inside the vector and is still seen.
        std::vector<std::uint8_t> packed(width * 4 * height), spaced((width * 4 + gap) * height, 0xa5);
        // A View is data, rows, columns, then the bytes from one row to the next; an empty result
        // means success.
        ASSERT_FALSE(a.decode({packed.data(), height, width, width * 4}));
        ASSERT_FALSE(b.decode({spaced.data(), height, width, width * 4 + gap}));
        for (std::size_t y = 0; y < height; ++y) {
            const auto* row = spaced.data() + y * (width * 4 + gap);
            // Comparing the two decodes checks only that the stride leaves the pixels alone.
            EXPECT_TRUE(std::equal(row, row + width * 4, packed.data() + y * width * 4)) << "row " << y;
            EXPECT_TRUE(std::all_of(row + width * 4, row + width * 4 + gap, [](auto v) { return v == 0xa5; }))
                << "the gap after row " << y << " was written";
        }
    }
}

TEST(PngReader, ReadsEachFilterOnThreeAndFourBytePixelsAsLibpngDoes) {
    // The files that the decoder reconstructs itself: 8-bit RGB and RGBA, each filter type alone (its first row
    // above zeros) and all five in turn, in one IDAT chunk or several, one pixel wide up to wider than a vector.
    fixtures::TemporaryDirectory directory;
    // Row y uses entry y % size, so the last pattern filters the seven rows as 4, 0, 3, 1, 2, 4,
    // 0.
    const std::vector<std::vector<int>> patterns = {{0}, {1}, {2}, {3}, {4}, {4, 0, 3, 1, 2}};
    for (int channels : {3, 4})
        for (std::uint32_t width : {1, 2, 5, 33, 641})
            for (std::size_t pattern = 0; pattern < patterns.size(); ++pattern)
                for (int chunks : {1, 3}) {
                    SCOPED_TRACE(std::to_string(channels) + " channels, width " + std::to_string(width) + ", pattern " +
                                 std::to_string(pattern) + ", " + std::to_string(chunks) + " chunks");
                    const std::uint32_t height = 7;
                    const fs::path path = directory / "filtered.png";
                    // The seed leaves out the chunk count, so one chunk and three carry the same
                    // samples: width 5 with pattern 2 gives 157 for both.
                    fixtures::save(path, fixtures::filteredPng(width, height, channels, patterns[pattern], chunks,
                                                               width * 31 + static_cast<unsigned>(pattern)));
                    const auto expected = fixtures::readWithLibpng(path);
                    ASSERT_TRUE(expected);
                    auto opened = PngReader::open(path);
                    ASSERT_TRUE(std::holds_alternative<PngReader>(opened));
                    std::vector<std::uint8_t> pixels(std::size_t{width} * 4 * height);
                    ASSERT_FALSE(std::get<PngReader>(opened).decode({pixels.data(), height, width, width * 4}));
                    bool same = true;
                    // Output pixels take four bytes and libpng's three. The fourth must be 255
                    // even for RGBA files, whose alpha samples vary: alpha is dropped, and the
                    // colours stay as stored.
                    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
                        same = same && pixels[4 * i + 3] == 255 &&
                               std::equal(&pixels[4 * i], &pixels[4 * i + 3], &expected->rgb[3 * i]);
                    EXPECT_TRUE(same);
                }
}

TEST(PngReader, RefusesPixelMemoryOfAnotherSize) {
    auto opened = PngReader::open(suite / "basic/basn2c08.png");
    ASSERT_TRUE(std::holds_alternative<PngReader>(opened));
    PngReader& reader = std::get<PngReader>(opened);
    std::vector<std::uint8_t> memory(reader.width() * 4 * reader.height());
    // Each view breaks one thing: a column short, a row short, a stride one byte less than a row,
    // no memory.
    const platform::imaging::View wrong[] = {
        {memory.data(), reader.height(), reader.width() - 1, reader.width() * 4},
        {memory.data(), reader.height() - 1, reader.width(), reader.width() * 4},
        {memory.data(), reader.height(), reader.width(), reader.width() * 4 - 1},
        {nullptr, reader.height(), reader.width(), reader.width() * 4},
    };
    // The same reader takes all four views, so it must go on refusing after an earlier refusal.
    for (const auto& view : wrong) {
        auto error = reader.decode(view);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, platform::png::damaged);
    }
}

}  // namespace
