/*
 * Checks that decoding a PNG in strips gives the same pixels, and the same errors, as decoding it
 * in one call. decodeWhole makes the reference picture, and decodeInStrips feeds a Joined, whose
 * callback appends rows and watches their order, so that the tests can compare the two buffers.
 * The tests pass through the limit that decides whether rows are inflated in one go or as a
 * stream, and a limit of 0 forces streaming on small files too. Pictures come from an installed
 * suite, from fixtures built byte by byte, and from the project's own encoder. A reader is opened
 * afresh for each decode, so no comparison depends on what an earlier decode left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/png/decode.h"
#include "platform/png/encode.h"
#include "platform/png/png_fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::png::PngReader;

// These files are read from the system, not from the source tree. If one is absent, decodeWhole
// returns an empty vector and JoinToWhatDecodeWrites stops with that file's name.
const fs::path suite = "/usr/share/doc/libsixel-examples/examples/images/pngsuite";

// Gives tightly packed pixels of four bytes each, width * 4 bytes a row. Failure to open and
// failure to decode both come back as an empty vector, so callers assert that the result is not
// empty before they compare anything with it.
std::vector<std::uint8_t> decodeWhole(const fs::path& path) {
    auto opened = PngReader::open(path);
    if (!std::holds_alternative<PngReader>(opened)) return {};
    PngReader& reader = std::get<PngReader>(opened);
    // The width is widened before the multiplication, so the product is computed in std::size_t.
    std::vector<std::uint8_t> pixels(std::size_t{reader.width()} * 4 * reader.height());
    if (reader.decode({pixels.data(), reader.height(), reader.width(), std::size_t{reader.width()} * 4})) return {};
    return pixels;
}

// The strips joined, checking that they come in order, each of at most stripRows rows.
struct Joined {
    std::vector<std::uint8_t> pixels;
    // rows doubles as the row number the next strip has to start at, which is how a gap, a repeat
    // or a swap is noticed.
    std::size_t rows = 0, strips = 0;
    // Once false it stays false, since each strip only ands its own result into it. One check
    // after decoding therefore covers the whole sequence.
    bool inOrder = true;
};

// wholeUpTo 0 inflates every RGB and RGBA file as a stream, as the reader does for large pictures.
std::optional<platform::Error> decodeInStrips(PngReader& reader, std::size_t stripRows, Joined& joined,
                                              std::size_t wholeUpTo = platform::png::largestWholeInflation) {
    // Taken before decoding, because the callback needs it to tell a row's pixels from the padding
    // that may follow them.
    const std::size_t width = reader.width();
    return reader.decodeStrips(
        stripRows,
        [&](std::size_t first, std::size_t count, const std::uint8_t* pixels, std::size_t rowBytes) {
            // A strip height of 0 is held to the same bound as 1, so a request for 0 has to arrive
            // one row at a time. An empty strip counts as a failure even at the right position.
            // rowBytes may exceed width * 4 but not fall below it, as the copy below reads that
            // many bytes from each row.
            joined.inOrder = joined.inOrder && first == joined.rows && count > 0 &&
                             count <= std::max<std::size_t>(stripRows, 1) && rowBytes >= width * 4;
            // Rows are copied one by one and without their padding, because the result is compared
            // byte for byte with decodeWhole's packed buffer.
            for (std::size_t y = 0; y < count; ++y)
                joined.pixels.insert(joined.pixels.end(), pixels + y * rowBytes, pixels + y * rowBytes + width * 4);
            joined.rows += count;
            ++joined.strips;
        },
        wholeUpTo);
}

// The values for wholeUpTo: the reader's normal limit first, then 0. The tests also use the value
// as a flag, nonzero meaning not forced to stream, to label their traces.
const std::size_t inflatedWholeOrStreamed[] = {platform::png::largestWholeInflation, 0};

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
        // Besides guarding the comparison, this shows that the file opens, which the std::get on
        // the reopened file below relies on.
        ASSERT_FALSE(whole.empty()) << name;
        // The heights cover 0, which counts as 1, sizes that leave a short last strip, and sizes
        // at or beyond a small picture's height, where one strip holds everything.
        for (std::size_t stripRows : {0, 1, 3, 7, 32, 33, 1000})
            for (std::size_t wholeUpTo : inflatedWholeOrStreamed) {
                SCOPED_TRACE(std::string(name) + " in strips of " + std::to_string(stripRows) +
                             (wholeUpTo ? "" : ", streamed"));
                auto opened = PngReader::open(suite / name);
                PngReader& reader = std::get<PngReader>(opened);
                Joined joined;
                ASSERT_FALSE(decodeInStrips(reader, stripRows, joined, wholeUpTo));
                EXPECT_TRUE(joined.inOrder);
                EXPECT_EQ(joined.rows, reader.height());
                const std::size_t per = std::max<std::size_t>(stripRows, 1);
                // The division rounds up, so a short last strip is counted: 32 rows in strips of 7
                // give (32 + 6) / 7 = 5, four full strips and one of 4 rows. Together with the row
                // total this rules out strips that are split more finely than asked.
                EXPECT_EQ(joined.strips, (reader.height() + per - 1) / per);
                EXPECT_TRUE(joined.pixels == whole);
            }
    }
}

TEST(PngStrips, ReconstructedFilesJoinToWhatDecodeWrites) {
    // The files the decoder reconstructs itself, RGB and RGBA in one chunk or several, in strips of every kind,
    // inflated whole and as a stream.
    fixtures::TemporaryDirectory directory;
    for (int channels : {3, 4})
        for (int chunks : {1, 4}) {
            const fs::path path = directory / "filtered.png";
            // The list names all five PNG filter types, so rows that need the row above and rows
            // that do not are mixed, and strip borders fall between them. The same path is
            // overwritten on each pass, so the reference has to be decoded again after each save.
            fixtures::save(path, fixtures::filteredPng(37, 23, channels, {4, 1, 2, 3, 0}, chunks, 7));
            const std::vector<std::uint8_t> whole = decodeWhole(path);
            ASSERT_FALSE(whole.empty());
            // For 23 rows these give single rows, five strips of 4 with a last one of 3, exactly
            // one full strip, and a strip height one larger than the picture.
            for (std::size_t stripRows : {1, 4, 23, 24})
                for (std::size_t wholeUpTo : inflatedWholeOrStreamed) {
                    SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(chunks) +
                                 " chunks, strips of " + std::to_string(stripRows) + (wholeUpTo ? "" : ", streamed"));
                    auto opened = PngReader::open(path);
                    Joined joined;
                    ASSERT_FALSE(decodeInStrips(std::get<PngReader>(opened), stripRows, joined, wholeUpTo));
                    EXPECT_TRUE(joined.inOrder);
                    EXPECT_TRUE(joined.pixels == whole);
                }
        }
}

TEST(PngStrips, AnErrorMidwayLeavesTheStripsBeforeIt) {
    // The picture data cut halfway: the strips decoded before the cut arrive as the intact file's, then the error,
    // the same as decode() reports. RGB takes the reader's own path first, whole or streamed, grey only libspng's.
    fixtures::TemporaryDirectory directory;
    for (std::uint8_t colourType : {2, 0}) {
        SCOPED_TRACE("colour type " + std::to_string(colourType));
        const std::uint32_t width = 40, height = 64;
        const std::size_t channels = colourType == 2 ? 3 : 1;
        fixtures::Bytes raw;
        unsigned seed = 3;
        for (std::uint32_t y = 0; y < height; ++y) {
            // Each row begins with its filter type byte. Type 0 stores samples as they are, so the
            // damage under test lies in the compressed stream and not in the filtering.
            raw.push_back(0);
            // Pseudo-random samples barely compress, so the stream's length grows evenly with the
            // rows and cutting it in half leaves roughly half of them readable. Flat samples could
            // pack nearly the whole picture into the first few bytes.
            for (std::size_t i = 0; i < width * channels; ++i)
                raw.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16));
        }
        fixtures::Bytes stream(compressBound(static_cast<uLong>(raw.size())));
        // compress2 reads this as the room available and overwrites it with the length used. The
        // vector keeps its larger worst-case size, so everything below goes by streamLength and
        // not by stream.size().
        uLongf streamLength = static_cast<uLongf>(stream.size());
        ASSERT_EQ(compress2(stream.data(), &streamLength, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
        // The IDAT chunk is built around the shortened data and IEND still follows it. The file's
        // structure therefore stays complete, and only the compressed stream inside it ends too
        // early.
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

        for (std::size_t wholeUpTo : inflatedWholeOrStreamed) {
            SCOPED_TRACE(wholeUpTo ? "inflated whole" : "streamed");
            auto opened = PngReader::open(directory / "cut.png");
            ASSERT_TRUE(std::holds_alternative<PngReader>(opened));
            Joined joined;
            const auto error = decodeInStrips(std::get<PngReader>(opened), 8, joined, wholeUpTo);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, platform::png::damaged);
            EXPECT_TRUE(joined.inOrder);
            EXPECT_GT(joined.strips, 0u);
            EXPECT_LT(joined.rows, height);
            // The fault lies partway through the picture, so only full strips may have been handed
            // over; rows of a strip that was begun but not completed must not reach the callback.
            EXPECT_EQ(joined.rows % 8, 0u);
            // The range compared is that of the joined pixels, so this checks them as a prefix of
            // the intact picture.
            EXPECT_TRUE(std::equal(joined.pixels.begin(), joined.pixels.end(), whole.begin()));

            auto again = PngReader::open(directory / "cut.png");
            std::vector<std::uint8_t> pixels(whole.size());
            const auto decodeError = std::get<PngReader>(again).decode({pixels.data(), height, width, width * 4});
            ASSERT_TRUE(decodeError);
            EXPECT_EQ(decodeError->description, error->description);
        }
    }
}

TEST(PngStrips, StreamedFilesEndAsTheWholeOnesDo) {
    // Faults in the compressed data or the rows, which the stream finds only where they lie, and faults of the file's
    // structure, which both find before any row: inflated as a stream, the strips and the outcome are those of the
    // file inflated whole, and the error decode()'s. libspng takes bytes after the stream and rows past the last,
    // which libdeflate refuses, and libdeflate some damaged streams that zlib refuses (decode() then gives its rows);
    // a control case and a file that only libspng reads.
    fixtures::TemporaryDirectory directory;
    const std::uint32_t width = 40, height = 64;
    for (int channels : {3, 4}) {
        const int colourType = channels == 3 ? 2 : 6;
        // One filter byte and then the samples: 121 bytes a row for RGB and 161 for RGBA. Offsets
        // into rows are multiples of this.
        const std::size_t stride = width * channels + 1;
        // One row more than the picture holds is made on purpose. rows drops it for the ordinary
        // cases, while raw keeps it for the case whose stream has a row too many.
        const fixtures::Bytes raw = fixtures::filteredRows(width, height + 1, channels, {4, 1, 2, 3, 0, 4, 4}, 5);
        const fixtures::Bytes rows(raw.begin(), raw.end() - static_cast<std::ptrdiff_t>(stride));  // height of them
        const fixtures::Bytes stream = fixtures::zlibStream(rows);
        auto png = [&](const fixtures::Bytes& data, int chunks) {
            return fixtures::pngOfStream(width, height, colourType, data, chunks);
        };
        // The type is changed before compression, so the fault shows only when the row is
        // unfiltered and not while the data is inflated.
        auto withFilter = [&](std::size_t row, std::uint8_t type) {
            fixtures::Bytes changed = rows;
            changed[row * stride] = type;
            return fixtures::zlibStream(changed);
        };
        auto plus = [](fixtures::Bytes bytes, const fixtures::Bytes& more) {
            bytes.insert(bytes.end(), more.begin(), more.end());
            return bytes;
        };
        auto insertedAfterHeader = [](fixtures::Bytes file, const fixtures::Bytes& chunk) {
            // 33 is the end of the header chunk: 8 bytes of signature, then 4 of length, 4 of
            // type, 13 of data and 4 of checksum.
            file.insert(file.begin() + 33, chunk.begin(), chunk.end());
            return file;
        };
        fixtures::Bytes badChecksum = png(stream, 5);
        badChecksum[fixtures::findChunk(badChecksum, "IEND") - 1] ^= 1;  // the last picture data chunk's checksum
        fixtures::Bytes badStreamChecksum = stream;
        // A zlib stream ends with the Adler-32 checksum of its contents, so flipping a bit of the
        // last byte leaves the compressed rows intact and makes only the final check fail.
        badStreamChecksum.back() ^= 1;
        auto beforeEnd = [](fixtures::Bytes file, const fixtures::Bytes& chunk) {
            // An IEND chunk carries no data and takes 12 bytes, for length, type and checksum, so
            // this position is just before it.
            file.insert(file.end() - 12, chunk.begin(), chunk.end());
            return file;
        };
        {
            // Checks the fixture itself first: zlib has to give exactly 40 correct rows and then
            // refuse. Otherwise the last case in the table would not exercise the disagreement
            // between the two libraries.
            const fixtures::Bytes lenient = fixtures::overrunningStream(rows, 40 * stride);
            fixtures::Bytes back(rows.size());
            uLongf length = static_cast<uLongf>(back.size());
            ASSERT_EQ(uncompress(back.data(), &length, lenient.data(), static_cast<uLong>(lenient.size())),
                      Z_DATA_ERROR);
            EXPECT_EQ(length, 40 * stride);  // zlib's rows before it refuses
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + length, rows.begin()));
        }
        struct Case {
            const char* name;
            fixtures::Bytes file;
            bool decodes;  // what decode() says
        };
        const Case cases[] = {
            {"intact, in one chunk", png(stream, 1), true},
            {"intact, in seven chunks after a pixel size chunk",
             insertedAfterHeader(png(stream, 7), fixtures::chunk("pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1})), true},
            {"a text chunk, which libspng reads",
             insertedAfterHeader(png(stream, 1), fixtures::chunk("tEXt", {'a', 0})), true},
            {"cut halfway", png(fixtures::Bytes(stream.begin(), stream.begin() + stream.size() / 2), 3), false},
            {"filter type 5 on row 40", png(withFilter(40, 5), 3), false},
            {"filter type 5 on row 16, the first of the stream's second window of rows", png(withFilter(16, 5), 3),
             false},
            {"filter type 255 on the last row", png(withFilter(height - 1, 255), 1), false},
            {"a wrong stream checksum", png(badStreamChecksum, 2), false},
            {"bytes after the stream", png(plus(stream, {1, 2, 3, 4}), 1), true},
            {"bytes after the stream, in a chunk of their own",
             beforeEnd(png(stream, 1), fixtures::chunk("IDAT", {1, 2, 3, 4})), true},
            {"a row more than the header says", png(fixtures::zlibStream(raw), 2), true},
            {"a row less than the header says",
             png(fixtures::zlibStream(fixtures::Bytes(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(stride))),
                 2),
             false},
            {"a wrong checksum on the last of five picture data chunks", badChecksum, false},
            {"a stream that libdeflate reads and zlib refuses after 40 rows",
             png(fixtures::overrunningStream(rows, 40 * stride), 3), true},
        };
        for (const auto& [name, file, decodes] : cases) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + name);
            const fs::path path = directory / "case.png";
            fixtures::save(path, file);
            auto whole = PngReader::open(path);
            ASSERT_TRUE(std::holds_alternative<PngReader>(whole));
            std::vector<std::uint8_t> pixels(std::size_t{width} * 4 * height);
            const auto decodeError = std::get<PngReader>(whole).decode({pixels.data(), height, width, width * 4});
            // The expected outcome is written in the table, so the three ways of decoding cannot
            // pass merely by agreeing on a wrong one.
            EXPECT_EQ(!decodeError, decodes);
            for (std::size_t stripRows : {1, 8}) {
                SCOPED_TRACE("strips of " + std::to_string(stripRows));
                Joined inflatedWhole, streamed;
                auto first = PngReader::open(path), second = PngReader::open(path);
                // This call takes the default limit and the next one passes 0, which is the only
                // difference between the two.
                const auto wholeError = decodeInStrips(std::get<PngReader>(first), stripRows, inflatedWhole);
                const auto streamedError = decodeInStrips(std::get<PngReader>(second), stripRows, streamed, 0);
                EXPECT_TRUE(streamed.inOrder);
                // Rows and pixels are compared whether or not decoding failed, so a damaged file
                // has to stop both ways after the same strip.
                EXPECT_EQ(streamed.rows, inflatedWhole.rows);
                EXPECT_TRUE(streamed.pixels == inflatedWhole.pixels);
                // These two are fatal because the code below dereferences streamedError whenever
                // decodeError is set.
                ASSERT_EQ(streamedError.has_value(), decodeError.has_value());
                ASSERT_EQ(wholeError.has_value(), decodeError.has_value());
                if (decodeError) {
                    EXPECT_EQ(streamedError->description, decodeError->description);
                    EXPECT_EQ(streamedError->code, platform::png::damaged);
                } else {
                    EXPECT_TRUE(streamed.pixels == pixels);
                }
            }
        }
    }
}

TEST(PngStrips, APictureTooLargeToInflateWholeJoinsToWhatDecodeWrites) {
    // 3840x2160 as the encoder writes it, the video program's largest picture, in its strips of 32 rows: its
    // inflated rows are over largestWholeInflation, so they are streamed.
    const std::size_t width = 3840, height = 2160;
    // Counts three bytes a pixel and a filter byte a row, 2160 * 11521 = 24885360 bytes. If the
    // limit were raised past that, the test would stop here instead of passing without streaming.
    ASSERT_GT(height * (width * 3 + 1), platform::png::largestWholeInflation);
    std::vector<std::uint8_t> picture(width * height * 4);
    unsigned seed = 9;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            std::uint8_t* pixel = &picture[(y * width + x) * 4];
            // Smooth ramps with a little noise: x / 15 runs from 0 to 255 and the seed's top three
            // bits add 0 to 7, with sums past 255 wrapping in the cast.
            pixel[0] = static_cast<std::uint8_t>(x / 15 + (seed >> 29));
            pixel[1] = static_cast<std::uint8_t>(y / 9);
            pixel[2] = static_cast<std::uint8_t>((x ^ y) + (seed >> 28));
        }
    fixtures::TemporaryDirectory directory;
    const fs::path path = directory / "large.png";
    ASSERT_FALSE(platform::png::writePng({picture.data(), height, width, width * 4}, path));
    const std::vector<std::uint8_t> whole = decodeWhole(path);
    ASSERT_FALSE(whole.empty());
    auto opened = PngReader::open(path);
    Joined joined;
    ASSERT_FALSE(decodeInStrips(std::get<PngReader>(opened), 32, joined));
    EXPECT_TRUE(joined.inOrder);
    // 2160 rows make 68 strips: 67 of 32 rows, which cover 2144, and a last one of 16.
    EXPECT_EQ(joined.strips, (height + 31) / 32);
    EXPECT_TRUE(joined.pixels == whole);
}

}  // namespace
