#include "frames/png.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "../platform/png/png_fixtures.h"
#include "support/failure_of.h"
#include "support/recording_sync.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

// The pictures come from an installed system package, not from the test's own directory.
const fs::path suite = "/usr/share/doc/libsixel-examples/examples/images/pngsuite";

// A raster of the given size whose rows carry `gap` spare bytes, filled with a fixed pattern; the spare bytes
// hold other values, so that a writer that reads them shows.
struct Pattern {
    Raster raster;
    std::vector<std::uint8_t> memory;
    Pattern(std::int64_t width, std::int64_t height, std::int64_t gap = 0) : memory((width * 4 + gap) * height) {
        std::mt19937 random(7);
        for (auto& byte : memory) byte = static_cast<std::uint8_t>(random());
        raster = Raster{width, height, width * 4 + gap, memory.data(), {}};  // the memory stays the vector's
    }
    std::uint8_t* pixel(std::int64_t x, std::int64_t y) { return memory.data() + y * raster.rowBytes + x * 4; }
};

// Red, green and blue of a raster, rows packed: the form libpng's reading takes.
Bytes rgbOf(const Raster& raster) {
    Bytes rgb;
    for (std::int64_t y = 0; y < raster.height; ++y)
        for (std::int64_t x = 0; x < raster.width; ++x) {
            const auto* p = static_cast<const std::uint8_t*>(raster.data) + y * raster.rowBytes + x * 4;
            // The fourth byte is left out, since the written files store no alpha and could not
            // give it back.
            rgb.insert(rgb.end(), p, p + 3);
        }
    return rgb;
}

bool fourthBytesAre255(const Raster& raster) {
    for (std::int64_t y = 0; y < raster.height; ++y)
        for (std::int64_t x = 0; x < raster.width; ++x)
            if (static_cast<const std::uint8_t*>(raster.data)[y * raster.rowBytes + x * 4 + 3] != 255) return false;
    return true;
}

std::vector<fs::path> suiteFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(suite))
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    // Directory iteration has no set order; sorting makes the runs and their traces repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// A small picture from our own writer, as bytes: the base of the damaged files below.
Bytes smallPng(const fixtures::TemporaryDirectory& directory) {
    // The cases below rebuild this picture with a header of 3 by 2, so the two sizes must change
    // together.
    Pattern pattern(3, 2);
    writeFrame(pattern.raster, directory / "small.png");
    return fixtures::bytesOf(directory / "small.png");
}

TEST(ReadFrame, MatchesLibpngOnEveryValidFileOfTheConformanceSuite) {
    ASSERT_TRUE(fs::is_directory(suite)) << "scripts/setup installs libsixel-examples, which carries the suite";
    int valid = 0;
    for (const auto& path : suiteFiles()) {
        if (path.filename().string().starts_with("x")) continue;
        SCOPED_TRACE(path.filename().string());
        const auto expected = fixtures::readWithLibpng(path);
        ASSERT_TRUE(expected) << "libpng refuses it";
        const Raster raster = readFrame(path);
        EXPECT_EQ(raster.width, expected->width);
        EXPECT_EQ(raster.height, expected->height);
        EXPECT_EQ(raster.rowBytes, raster.width * 4);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raster.data) % 64, 0u);
        EXPECT_TRUE(rgbOf(raster) == expected->rgb) << "colour bytes differ from libpng's";
        EXPECT_TRUE(fourthBytesAre255(raster));
        ++valid;
    }
    EXPECT_GT(valid, 150) << "the suite looks incomplete";
}

TEST(ReadFrame, RefusesEveryCorruptFileOfTheConformanceSuite) {
    // A broken signature or header means no picture at all; a good header with broken data is a damaged one.
    const std::vector<std::string> damagedData = {"xcsn0g01.png", "xdtn0g01.png"};
    int corrupt = 0;
    for (const auto& path : suiteFiles()) {
        const std::string name = path.filename().string();
        if (!name.starts_with("x")) continue;
        SCOPED_TRACE(name);
        const bool damaged = std::find(damagedData.begin(), damagedData.end(), name) != damagedData.end();
        const Failure failure = failureOf([&] { readFrame(path); });
        EXPECT_EQ(failure.code, 3);
        EXPECT_EQ(failure.message, (damaged ? "Could not decode " : "Could not read ") + name + ".");
        ++corrupt;
    }
    EXPECT_EQ(corrupt, 14);
}

TEST(ReadFrame, NamesTheFileAndTellsNoPictureFromADamagedOne) {
    fixtures::TemporaryDirectory directory;
    const Bytes good = smallPng(directory);
    const std::size_t ihdr = fixtures::findChunk(good, "IHDR"), idat = fixtures::findChunk(good, "IDAT");
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
    const std::size_t idatLength = good[idat + 2] << 8 | good[idat + 3];
    const Bytes compressed(good.begin() + static_cast<long>(idat + 8),
                           good.begin() + static_cast<long>(idat + 8 + idatLength));
    // Whole files with correct checksums, so that only the header or the compressed stream is wrong.
    auto made = [&](const Bytes& ihdr, const Bytes& data) {
        Bytes b = fixtures::signature;
        for (const Bytes& part : {ihdr, fixtures::chunk("IDAT", data), fixtures::chunk("IEND", {})})
            b.insert(b.end(), part.begin(), part.end());
        return b;
    };
    auto withHeader = [&](std::uint32_t width, std::uint32_t height) {
        return made(fixtures::header(width, height), compressed);
    };
    Bytes garbled = compressed;
    garbled[garbled.size() / 2] ^= 0x40;
    Bytes shortened(compressed.begin(), compressed.end() - 6);

    struct Case {
        std::string what;
        std::optional<Bytes> contents;  // nothing: no file at all
        const char* message;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "Could not read "},
        {"empty file", Bytes{}, "Could not read "},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "Could not read "},
        {"signature alone", fixtures::signature, "Could not read "},
        {"header checksum flipped", flipped(ihdr + 8 + 13), "Could not read "},
        {"cut inside the header", cut(ihdr + 10), "Could not read "},
        {"data checksum flipped", flipped(good.size() - 13), "Could not decode "},
        {"compressed data garbled", made(fixtures::header(3, 2), garbled), "Could not decode "},
        {"compressed data cut short", made(fixtures::header(3, 2), shortened), "Could not decode "},
        {"our own picture, rebuilt", made(fixtures::header(3, 2), compressed), nullptr},
        {"cut inside the data", cut(idat + 12), "Could not decode "},
        {"end marker cut off", cut(good.size() - 12), "Could not decode "},
        {"last byte cut off", cut(good.size() - 1), "Could not decode "},
        {"header larger than the data", withHeader(16384, 16384), "Could not decode "},
        {"wider than 16384", withHeader(16385, 1), "Could not decode "},
        {"higher than 16384", withHeader(1, 16385), "Could not decode "},
    };
    for (const auto& [what, contents, message] : cases) {
        SCOPED_TRACE(what);
        const fs::path path = directory / "frame_000004.png";
        fs::remove(path);
        if (contents) fixtures::save(path, *contents);
        const auto start = std::chrono::steady_clock::now();
        if (!message) {  // the control: the rebuilding itself is sound
            readFrame(path);
            continue;
        }
        const Failure failure = failureOf([&] { readFrame(path); });
        EXPECT_EQ(failure.code, 3);
        EXPECT_EQ(failure.message, std::string(message) + "frame_000004.png.");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(ReadFrame, TakesTheFirstPictureOfAnAnimatedFile) {
    fixtures::TemporaryDirectory directory;
    // Two different pictures from our writer; the second becomes the animation's next frame (fcTL + fdAT).
    auto compressedOf = [&](std::uint32_t seed) {
        Pattern pattern(5, 4);
        for (auto& byte : pattern.memory) byte = static_cast<std::uint8_t>(byte * seed + seed);
        writeFrame(pattern.raster, directory / "part.png");
        const Bytes file = fixtures::bytesOf(directory / "part.png");
        const std::size_t idat = fixtures::findChunk(file, "IDAT");
        const std::size_t length = file[idat + 2] << 8 | file[idat + 3];
        return std::pair{
            Bytes(file.begin() + static_cast<long>(idat + 8), file.begin() + static_cast<long>(idat + 8 + length)),
            rgbOf(pattern.raster)};
    };
    const auto [first, firstRgb] = compressedOf(1);
    const auto [second, secondRgb] = compressedOf(3);
    ASSERT_NE(firstRgb, secondRgb);
    auto frameControl = [](std::uint8_t sequence) {
        Bytes data(26, 0);
        data[3] = sequence;
        data[7] = 5;   // width
        data[11] = 4;  // height
        data[21] = 1;  // delay 0/1
        return fixtures::chunk("fcTL", data);
    };
    Bytes data = {0, 0, 0, 1};
    data.insert(data.end(), second.begin(), second.end());
    Bytes file = fixtures::signature;
    for (const Bytes& part :
         {fixtures::header(5, 4), fixtures::chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0}), frameControl(0),
          fixtures::chunk("IDAT", first), frameControl(2), fixtures::chunk("fdAT", data), fixtures::chunk("IEND", {})})
        file.insert(file.end(), part.begin(), part.end());
    fixtures::save(directory / "frame_000000.png", file);

    const Raster raster = readFrame(directory / "frame_000000.png");
    EXPECT_EQ(raster.width, 5);
    EXPECT_EQ(raster.height, 4);
    EXPECT_TRUE(rgbOf(raster) == firstRgb);
}

TEST(ReadFrame, RefusesWhatIsNotARegularFile) {
    fixtures::TemporaryDirectory directory;
    fs::create_directory(directory / "frame_000000.png");
    ASSERT_EQ(mkfifo((directory / "frame_000001.png").c_str(), 0600), 0);  // must not wait for a writer
    for (const char* name : {"frame_000000.png", "frame_000001.png"}) {
        const Failure failure = failureOf([&] { readFrame(directory / name); });
        EXPECT_EQ(failure.code, 3);
        EXPECT_EQ(failure.message, "Could not read " + std::string(name) + ".");
    }
}

// A picture of the wrong size is refused from its header: accept runs before the rest is read, here a rest that
// would fail on its own; a header that is not intact fails as before, without reaching accept.
TEST(ReadFrame, ShowsTheHeaderToAcceptBeforeReadingTheRest) {
    fixtures::TemporaryDirectory directory;
    Bytes file = fixtures::signature;
    const Bytes header = fixtures::header(16384, 16384);
    file.insert(file.end(), header.begin(), header.end());
    fixtures::save(directory / "frame_000001.png", file);  // nothing after the header
    const auto refuse = [](std::int64_t width, std::int64_t height) {
        throw Failure{std::to_string(width) + "x" + std::to_string(height) + " refused.", 9};
    };
    Failure failure = failureOf([&] { readFrame(directory / "frame_000001.png", refuse); });
    EXPECT_EQ(failure.message, "16384x16384 refused.");
    failure = failureOf([&] { readFrame(directory / "frame_000001.png"); });
    EXPECT_EQ(failure.message, "Could not decode frame_000001.png.");

    file[20] ^= 1;  // the header's checksum no longer matches
    fixtures::save(directory / "frame_000001.png", file);
    failure = failureOf([&] { readFrame(directory / "frame_000001.png", refuse); });
    EXPECT_EQ(failure.message, "Could not read frame_000001.png.");
    EXPECT_EQ(failure.code, 3);
}

// The header is read once for accept and the whole file again to decode it: a file replaced in between, as by
// a caller still writing its frames, is judged by the picture that is decoded, not by the header seen first.
TEST(ReadFrame, JudgesAFileReplacedBetweenItsTwoReadsByThePictureDecoded) {
    struct Case {
        std::string what;
        std::int64_t width, height;
        bool accepted;
    };
    const Case cases[] = {
        {"larger", 5, 4, false},
        {"smaller", 2, 1, false},
        {"sides swapped", 2, 3, false},
        {"same size, other pixels", 3, 2, true},
    };
    for (const auto& [what, width, height, accepted] : cases) {
        SCOPED_TRACE(what);
        fixtures::TemporaryDirectory directory;
        const fs::path path = directory / "frame_000003.png", other = directory / "other.png";
        Pattern first(3, 2);
        writeFrame(first.raster, path);
        Pattern replacement(width, height, 8);
        *replacement.pixel(0, 0) ^= 0xff;  // differs from the first picture even at the same size
        writeFrame(replacement.raster, other);

        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        const auto sameSize = [&](std::int64_t w, std::int64_t h) {
            if (seen.empty()) fs::rename(other, path);  // after the header is read, before the whole file is
            seen.emplace_back(w, h);
            if (w != 3 || h != 2) throw Failure{"Frame 3 has a different size from the first frame.", 3};
        };
        if (!accepted) {
            const Failure failure = failureOf([&] { readFrame(path, sameSize); });
            EXPECT_EQ(failure.code, 3);
            EXPECT_EQ(failure.message, "Frame 3 has a different size from the first frame.");
            EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 2}, {width, height}}));
            continue;
        }
        const Raster raster = readFrame(path, sameSize);
        EXPECT_EQ(seen.size(), 1u) << "a size accepted once is not shown again";
        EXPECT_TRUE(rgbOf(raster) == rgbOf(replacement.raster));
    }
}

TEST(WriteFrame, RoundTripsThroughReadFrameAndLibpng) {
    fixtures::TemporaryDirectory directory;
    struct Case {
        std::int64_t width, height, gap;
    };
    // Single pixels and rows, odd sizes, and rows longer than width * 4 whose spare bytes must not leak in.
    const Case cases[] = {{1, 1, 0}, {3, 2, 0}, {1, 9, 4}, {257, 3, 0}, {13, 7, 36}, {64, 64, 64}};
    for (const auto& [width, height, gap] : cases) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " gap " << gap);
        Pattern pattern(width, height, gap);
        const Bytes before = pattern.memory;
        const fs::path path = directory / "picture_000000.png";
        writeFrame(pattern.raster, path);
        writeFrame(pattern.raster, path);  // again, over the first: the raster is still the caller's
        EXPECT_TRUE(pattern.memory == before) << "writeFrame changed the raster";

        const auto stored = fixtures::readWithLibpng(path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->colourType, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(stored->bitDepth, 8);
        EXPECT_EQ(stored->width, width);
        EXPECT_EQ(stored->height, height);
        EXPECT_TRUE(stored->rgb == rgbOf(pattern.raster));

        const Raster back = readFrame(path);
        EXPECT_EQ(back.width, width);
        EXPECT_EQ(back.height, height);
        EXPECT_TRUE(rgbOf(back) == rgbOf(pattern.raster));
        EXPECT_TRUE(fourthBytesAre255(back));
    }
    // Only the finished picture is left: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path), {}), 1);
}

TEST(WriteFrame, TellsAFileThatCannotBeMadeFromOneThatCannotBeWritten) {
    fixtures::TemporaryDirectory directory;
    Pattern pattern(64, 64);
    fixtures::save(directory / "file", {});
    fs::create_directories(directory / "taken" / "picture_000001.png" / "inside");

    struct Case {
        fs::path path;
        const char* message;
    };
    const Case cases[] = {
        {directory / "missing" / "picture_000001.png", "Could not create picture_000001.png."},
        {directory / "file" / "picture_000001.png", "Could not create picture_000001.png."},
        {directory / "taken" / "picture_000001.png", "Could not write picture_000001.png."},  // a directory there
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        const Failure failure = failureOf([&] { writeFrame(pattern.raster, path); });
        EXPECT_EQ(failure.code, 5);
        EXPECT_EQ(failure.message, message);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "taken"), {}), 1) << "a temporary file was left";
}

// Pictures kept for syncFrames: making room for one more syncs the oldest, and a failure there fails the write
// that made room, naming the picture that could not be synced.
TEST(WriteFrame, AKeptPictureThatCannotBeSyncedIsNamed) {
    fixtures::TemporaryDirectory directory;
    Pattern pattern(8, 8);
    const ScopedSync sync;
    const fs::path first = directory / "picture_000000.png", second = directory / "picture_000001.png";
    sync->failing = [&](int fd) { return RecordingSync::is(fd, first) ? EIO : 0; };
    platform::files::Unsynced unsynced(directory.path, 1);
    writeFrame(pattern.raster, first, &unsynced);
    EXPECT_TRUE(sync->seen.empty()) << "synced before it had to be";
    const Failure failure = failureOf([&] { writeFrame(pattern.raster, second, &unsynced); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(failure.message, "Could not write picture_000000.png.");
    ASSERT_EQ(sync->seen.size(), 1u);
}

TEST(WriteFrame, AFullDiskLeavesNoTornPictureBehind) {
    fixtures::TemporaryDirectory directory;
    const fs::path path = directory / "picture_000002.png";
    Pattern previous(2, 2);
    // An earlier, complete picture at the same path, which the failed write must leave as it was.
    writeFrame(previous.raster, path);
    const Bytes before = fixtures::bytesOf(path);

    // The file size limit stands in for a full disk; it is set in a child so that the test process keeps none.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends a process that writes past its limit. Ignored, the write
        // returns an error instead, which writeFrame can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The colour bytes alone come to 256 * 256 * 3 = 196608.
        Pattern large(256, 256);  // noise: compresses to far more than 4096 bytes
        try {
            writeFrame(large.raster, path);
        } catch (const Failure& failure) {
            // _exit leaves at once, without the exit handlers and buffered output the child
            // inherited from the test process. The result travels back as the exit status.
            _exit(failure.code == 5 && failure.message == "Could not write picture_000002.png." ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit status to judge.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail; 2: wrong failure";
    // Equal bytes show that the target is not emptied or overwritten before the new picture is
    // complete.
    EXPECT_TRUE(fixtures::bytesOf(path) == before) << "the previous picture was touched";
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path), {}), 1) << "a temporary file was left";
}

}  // namespace
