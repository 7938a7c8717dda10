#include "platform/png/encode.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <random>

#include "platform/png/png_fixtures.h"

namespace {

namespace fs = std::filesystem;
using platform::png::PngSettings;
using platform::png::writePng;

TEST(WritePng, EverySettingMakesAPictureLibpngReadsBack) {
    fixtures::TemporaryDirectory directory;
    // Part smooth, part noise, at an odd width, so that every filter and match length is exercised.
    const std::size_t width = 37, height = 9;
    std::vector<std::uint8_t> pixels(width * 4 * height);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i < pixels.size() / 2 ? i / 16 : random());
    fixtures::Bytes rgb;
    for (std::size_t i = 0; i < pixels.size(); i += 4) rgb.insert(rgb.end(), &pixels[i], &pixels[i] + 3);

    for (int level : {0, 1, 2, 6, 9})
        for (int strategy : {0, 1, 3})
            for (int filters : {8, 16, 32, 128, 16 | 128, 248}) {
                SCOPED_TRACE(testing::Message()
                             << "level " << level << " strategy " << strategy << " filters " << filters);
                const fs::path path = directory / "picture.png";
                ASSERT_FALSE(writePng({pixels.data(), height, width, width * 4}, path, {level, strategy, filters}));
                const auto stored = fixtures::readWithLibpng(path);
                ASSERT_TRUE(stored);
                EXPECT_EQ(stored->colourType, PNG_COLOR_TYPE_RGB);
                EXPECT_EQ(stored->interlace, PNG_INTERLACE_NONE);
                EXPECT_TRUE(stored->rgb == rgb);
            }
}

TEST(WritePng, PicturesOfManyStripsJoinIntoOneStream) {
    // Rows are compressed in strips on several threads and written in batches of several strips; heights around
    // the strip size, a last strip of one row, and noise that fills several batches.
    fixtures::TemporaryDirectory directory;
    std::mt19937 random(5);
    struct Size {
        std::size_t width, height;
    };
    for (const Size size : {Size{13, 63}, {13, 64}, {13, 65}, {13, 129}, {13, 300}, {301, 700}}) {
        const std::size_t width = size.width, height = size.height;
        std::vector<std::uint8_t> pixels(width * 4 * height);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(width < 100 && i % 97 < 60 ? i / 40 : random());
        fixtures::Bytes rgb;
        for (std::size_t i = 0; i < pixels.size(); i += 4) rgb.insert(rgb.end(), &pixels[i], &pixels[i] + 3);
        for (const PngSettings& settings : {PngSettings{}, PngSettings{6, 0, 248}}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " level " << settings.level);
            const fs::path path = directory / "picture.png";
            ASSERT_FALSE(writePng({pixels.data(), height, width, width * 4}, path, settings));
            const auto stored = fixtures::readWithLibpng(path);
            ASSERT_TRUE(stored);
            EXPECT_TRUE(stored->rgb == rgb);
        }
    }
}

TEST(WritePng, AWriteThatFailsPartWayIsReportedAndLeavesNothingBehind) {
    // A file size limit stops the writes after the first batch of strips: noise does not compress.
    fixtures::TemporaryDirectory directory;
    const std::size_t width = 400, height = 600;
    std::vector<std::uint8_t> pixels(width * 4 * height);
    std::mt19937 random(7);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit = before;
    limit.rlim_cur = 300 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto error = writePng({pixels.data(), height, width, width * 4}, directory / "picture.png");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, handler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::png::cannotWrite);
    EXPECT_EQ(error->description, "Could not write picture.png: " + std::string(std::strerror(EFBIG)) + ".");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path), {}), 0);
}

// Another process that takes the temporary away while the picture is written (a clean-up run by hand, say)
// fails the write with its cause, and nothing takes the picture's name.
TEST(WritePng, ATemporaryTakenAwayMeanwhileFailsNamingTheCause) {
    fixtures::TemporaryDirectory directory;
    std::vector<std::uint8_t> pixels(16 * 4 * 16, 7);
    const auto takeAway = [&] {
        for (const auto& entry : fs::directory_iterator(directory.path)) fs::remove(entry.path());
    };
    const auto error = writePng({pixels.data(), 16, 16, 16 * 4}, directory / "picture.png", {}, takeAway);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::png::cannotWrite);
    EXPECT_EQ(error->description,
              "Could not write picture.png: its temporary file was removed or replaced while it was written.");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path), {}), 0);
}

TEST(WritePng, RefusesWhatCannotBeAPngAndLeavesNothingBehind) {
    fixtures::TemporaryDirectory directory;
    std::vector<std::uint8_t> pixels(64);
    const fs::path path = directory / "picture.png";
    const platform::imaging::View refused[] = {
        {pixels.data(), 4, 0, 16},  // no columns
        {pixels.data(), 0, 4, 16},  // no rows
        {pixels.data(), 4, 4, 15},  // rows overlap
        {nullptr, 4, 4, 16},
    };
    for (const auto& view : refused) {
        auto error = writePng(view, path);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, platform::png::cannotCreate);
    }
    auto error = writePng({pixels.data(), 4, 4, 16}, directory / "missing" / "picture.png");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::png::cannotCreate);

    // Renaming over a directory fails once the whole file is written: the temporary file goes again.
    fs::create_directories(directory / "picture.png" / "inside");
    error = writePng({pixels.data(), 4, 4, 16}, path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::png::cannotWrite);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path), {}), 1);
}

}  // namespace
