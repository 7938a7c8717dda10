// The frame processor: sessions on a configuration, frames through its thread, the handler's one
// call, and ending a session while a frame is still running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>
#include <mutex>

#include "engine_fixtures.h"
#include "platform/superres/models/catalogue.h"
#include "platform/superres/models/engine_configuration.h"
#include "platform/superres/processor.h"
#include "platform/superres/upscaler.h"
#include "platform/timing/timing.h"

using namespace engine_test;
namespace video = platform::video;
namespace pixels = platform::pixels;

namespace {

// Stands in for a configuration backed by the store, reading model files straight from their
// source. The model is chosen apart from the factor, so a test can pair a network with a factor it
// does not serve. The fields are public and are changed before the session starts.
struct TestConfiguration final : EngineConfiguration {
    std::int64_t width, height, factor;
    std::filesystem::path param, bin;
    std::optional<platform::Error> filesError;

    // At 1 it adds nothing to the reduction the model file holds: the x2 animation model brings
    // its own 0.5. The general network has none, so its test sets this from the catalogue.
    double reductionValue = 1;

    TestConfiguration(std::int64_t w, std::int64_t h, std::int64_t f, int model)
        : width(w), height(h), factor(f), param(modelPath(model, ".param")), bin(modelPath(model, ".bin")) {}
    std::int64_t frameWidth() const override { return width; }
    std::int64_t frameHeight() const override { return height; }
    std::int64_t scaleFactor() const override { return factor; }
    double reduction() const override { return reductionValue; }
    // Fills in both paths even when it returns an error, so a session that ignored the error would
    // find loadable files and start.
    std::optional<platform::Error> modelFiles(std::filesystem::path& p, std::filesystem::path& b) const override {
        p = param;
        b = bin;
        return filesError;
    }
    std::int64_t modelStatus() override { return video::modelStatus::ready; }
    float modelPercentageAvailable() override { return 1; }
    void downloadModel(video::ModelHandler handler) override { handler(std::nullopt); }
    std::int64_t revision() override { return 1; }
    pixels::Attributes sourcePixelBufferAttributes() override {
        return {{pixels::pixelFormatKey, pixels::rgbaHalf}, {pixels::widthKey, width}, {pixels::heightKey, height}};
    }
    pixels::Attributes destinationPixelBufferAttributes() override {
        return {{pixels::pixelFormatKey, pixels::rgbaHalf},
                {pixels::widthKey, width * factor},
                {pixels::heightKey, height * factor}};
    }
};

// The pool pointer is local and gone on return, while the tests go on using the buffer. The checks
// are EXPECT because ASSERT returns without a value, which a function with a result cannot do.
std::shared_ptr<pixels::Buffer> makeBuffer(std::int64_t width, std::int64_t height,
                                           std::uint32_t format = pixels::rgbaHalf) {
    std::shared_ptr<pixels::Pool> pool;
    EXPECT_EQ(pixels::createPool(
                  {{pixels::pixelFormatKey, format}, {pixels::widthKey, width}, {pixels::heightKey, height}}, pool),
              0);
    std::shared_ptr<pixels::Buffer> buffer;
    EXPECT_EQ(pool->createBuffer(buffer), 0);
    return buffer;
}

// Copies row by row, as a buffer's rows may be longer than their pixels. One pixel is four half
// floats, 8 bytes, so a row of 9 pixels carries 72 bytes whatever bytesPerRow says. The buffer
// must have at least the image's size.
void fillBuffer(pixels::Buffer& buffer, const Planes& image) {
    const auto rgba = toHalfRgba(image);
    buffer.lock(0);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(static_cast<std::uint8_t*>(buffer.baseAddress()) + y * buffer.bytesPerRow(),
                    &rgba[std::size_t(y) * image.width * 4], std::size_t(image.width) * 8);
    buffer.unlock(0);
}

// The reverse of fillBuffer: it drops any bytes at the row ends, so that pixel x of row y starts
// at element (y * width + x) * 4.
std::vector<std::uint16_t> readBuffer(pixels::Buffer& buffer) {
    std::vector<std::uint16_t> out(buffer.width() * buffer.height() * 4);
    buffer.lock(pixels::lockReadOnly);
    for (std::size_t y = 0; y < buffer.height(); ++y)
        std::memcpy(&out[y * buffer.width() * 4],
                    static_cast<std::uint8_t*>(buffer.baseAddress()) + y * buffer.bytesPerRow(), buffer.width() * 8);
    buffer.unlock(pixels::lockReadOnly);
    return out;
}

// What the worker's own handler keeps: the error, a call count, and the signal.
struct Completion {
    // Guards calls and error while the handler writes them. The tests read both without it, after
    // waiting for the signal.
    std::mutex mutex;
    int calls = 0;
    std::optional<platform::Error> error;
    platform::timing::Semaphore signal;
};

// The handler shares ownership of the completion, so a late call still finds it alive after the
// test has let go of its own pointer.
video::ProcessHandler handlerFor(const std::shared_ptr<Completion>& completion) {
    return [completion](std::shared_ptr<video::Parameters>, std::optional<platform::Error> error) {
        {
            std::lock_guard lock(completion->mutex);
            ++completion->calls;
            completion->error = std::move(error);
        }
        // Signalled last, once both fields are written and the mutex is free, so whoever wakes up
        // sees the finished result.
        completion->signal.signal();
    };
}

// Builds the parameters for one frame, with its index as the time in whole units. Given an earlier
// request, it passes that request's source and destination on as the previous input and output.
std::shared_ptr<video::Parameters> request(std::shared_ptr<pixels::Buffer> source,
                                           std::shared_ptr<pixels::Buffer> destination, std::int64_t index,
                                           std::shared_ptr<video::Parameters> previous = nullptr) {
    auto p = std::make_shared<video::Parameters>();
    p->source = std::make_shared<video::Frame>(std::move(source), video::Time{index, 1});
    p->destination = std::make_shared<video::Frame>(std::move(destination), video::Time{index, 1});
    if (previous) {
        p->previousFrame = previous->source;
        p->previousOutputFrame = previous->destination;
        p->submissionMode = 2;
    }
    return p;
}

}  // namespace

TEST(Processor, EnlargesFramesOnItsThread) {
    auto configuration = std::make_shared<TestConfiguration>(9, 6, 2, 2);
    auto processor = makeProcessor();
    ASSERT_FALSE(processor->startSession(configuration));
    const Network network = realNetwork(2);
    std::shared_ptr<video::Parameters> previous;
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        // A different seed per frame, so a result left over from the first frame cannot pass for
        // the second.
        const Planes image = randomImage(9, 6, unsigned(20 + index));
        auto source = makeBuffer(9, 6);
        auto destination = makeBuffer(18, 12);
        fillBuffer(*source, image);
        auto completion = std::make_shared<Completion>();
        auto parameters = request(source, destination, index, previous);
        const auto caller = std::this_thread::get_id();
        std::thread::id ranOn;
        // Notes the thread before it hands over to the shared handler. ranOn is captured by
        // reference and read only after the signal, which comes later than this write.
        processor->process(parameters, [&, handler = handlerFor(completion)](auto p, auto error) {
            ranOn = std::this_thread::get_id();
            handler(std::move(p), std::move(error));
        });
        // The wait is bounded, so a lost answer fails the test instead of hanging it.
        ASSERT_TRUE(completion->signal.waitFor(60));
        EXPECT_NE(ranOn, caller);
        EXPECT_FALSE(completion->error) << completion->error->description;
        const auto out = readBuffer(*destination);
        // The reference is the plain scalar network on the same image. It is clamped to 0..1
        // because the frame delivered is compared in that range.
        Planes expected = scalarNetwork(network, image);
        for (auto& v : expected.data) v = std::clamp(v, 0.0f, 1.0f);
        // Rearranges the interleaved RGBA values into one plane per colour, leaving out alpha. For
        // row 1, column 2 the red value is element (1 * 18 + 2) * 4 = 80.
        const Planes got = [&] {
            const std::vector<float> values = toFloats(out);
            Planes p{3, 18, 12, std::vector<float>(3 * 18 * 12)};
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 18; ++x)
                    for (int c = 0; c < 3; ++c) p.at(c, y, x) = values[(std::size_t(y) * 18 + x) * 4 + c];
            return p;
        }();
        // The result's half floats, and the engine's half-float activations between layers.
        for (std::size_t i = 0; i < got.data.size(); ++i) ASSERT_NEAR(got.data[i], expected.data[i], 2e-3) << i;
        // Alpha is every fourth value from index 3, and must be exactly 1.0, which is 0x3c00 as a
        // half float.
        for (std::size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 0x3c00);
        // The second request then refers to the first one's frames, so both a frame with and one
        // without a predecessor are run.
        previous = parameters;
    }
    processor->endSession();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The network gets what the frames held beside it leave of the session's memory, and its tiles follow: a
// quarter of the largest source runs whole at every factor, the largest source at x2 and x3 in full-width
// bands, more of them at x3, whose frames beside take more; on either network, and on any count of CPUs.
TEST(NetworkBudget, LeavesTheNetworkRoomForBandsOfTheLargestFrame) {
    // The same network twice. With a reduction of 0.5 its fourfold output ends up at twice the
    // input size.
    Network general2 = generalNetwork(), general4 = generalNetwork();
    general2.reduction = 0.5;
    struct Case {
        const char* name;
        const Network network;
        int width, height, factor;
        bool whole;
    };
    const Case cases[] = {
        {"animation 960x540 x2", realNetwork(2), 960, 540, 2, true},
        {"animation 960x540 x4", realNetwork(4), 960, 540, 4, true},
        {"general 960x540 x4", general4, 960, 540, 4, true},
        {"animation 1920x1080 x2", realNetwork(2), 1920, 1080, 2, false},
        {"animation 1920x1080 x3", realNetwork(3), 1920, 1080, 3, false},
        {"general 1920x1080 x2", general2, 1920, 1080, 2, false},
    };
    // Carries the tile count from a 1920x1080 row at factor 2 to the row at factor 3, so the x2
    // row has to come first in the table. Left at 0, the comparison would pass with any count.
    int bandsAtTwo = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpscalerOptions options;
        options.memoryBudget = networkBudget(c.width, c.height, c.factor);
        std::unique_ptr<Upscaler> upscaler;
        const auto error = Upscaler::make(c.network, c.width, c.height, options, upscaler);
        ASSERT_FALSE(error) << error->description;
        // Tiles as wide as the frame mean that it is cut only into horizontal bands. This holds
        // for frames run whole as well.
        EXPECT_EQ(upscaler->tileWidth(), c.width);
        // Compares two truth values, so it fails both when a frame that should run whole is split
        // and when a large one is not.
        EXPECT_EQ(upscaler->tiles() == 1, c.whole) << upscaler->tiles() << " tiles";
        if (c.factor == 2 && !c.whole) bandsAtTwo = upscaler->tiles();
        if (c.factor == 3 && !c.whole) {
            EXPECT_GT(upscaler->tiles(), bandsAtTwo);
        }
    }
}

// The general network is one x4 network for every factor: at 2 and 3 the session adds the
// catalogue's bicubic reduction, and the frame is the scalar network's, on a crop of a real frame.
TEST(Processor, RunsTheGeneralNetworkAtEveryFactor) {
    const Image8 frame = readPng(std::filesystem::path(TARNVEL_TEST_DATA_DIR) / "dandelion" / "input.png");
    // An uneven width and a small size keep the scalar reference quick while still giving odd
    // output sizes: 17x12 becomes 51x36 at factor 3.
    const int width = 17, height = 12, left = 60, top = 40;  // the seed head's edge
    Image8 crop{width, height, {}};
    for (int y = 0; y < height; ++y) {
        // The picture has 3 bytes per pixel and no gaps between rows, so row y of the crop starts
        // at ((40 + y) * frame width + 60) * 3.
        const auto row = frame.rgb.begin() + (std::ptrdiff_t(top + y) * frame.width + left) * 3;
        crop.rgb.insert(crop.rgb.end(), row, row + width * 3);
    }
    const Planes image = toPlanes(crop);
    for (std::int64_t factor : {2, 3, 4}) {
        SCOPED_TRACE(factor);
        const ModelFiles* model = modelFor(factor, video::Model::general);
        ASSERT_TRUE(model);
        // The 4 only picks paths that the next two lines replace with the general network's.
        auto configuration = std::make_shared<TestConfiguration>(width, height, factor, 4);
        configuration->param = generalPath(".param");
        configuration->bin = generalPath(".bin");
        // Without this the session would produce a fourfold frame at factors 2 and 3, which does
        // not fit the destination made below.
        configuration->reductionValue = model->reduction;
        auto processor = makeProcessor();
        ASSERT_FALSE(processor->startSession(configuration));
        auto source = makeBuffer(width, height);
        auto destination = makeBuffer(width * factor, height * factor);
        fillBuffer(*source, image);
        auto completion = std::make_shared<Completion>();
        processor->process(request(source, destination, 0), handlerFor(completion));
        ASSERT_TRUE(completion->signal.waitFor(60));
        ASSERT_FALSE(completion->error) << completion->error->description;
        // The session may end before the result is read, because the test holds the destination
        // buffer itself.
        processor->endSession();

        // The reference gets the same reduction as the session, so both go through the same final
        // resize.
        Network network = generalNetwork();
        network.reduction = model->reduction;
        Planes expected = scalarNetwork(network, image);
        // Checked before the comparison, whose loops take their bounds from the reference and use
        // them to index the delivered frame.
        ASSERT_EQ(expected.width, width * factor);
        ASSERT_EQ(expected.height, height * factor);
        const std::vector<float> out = toFloats(readBuffer(*destination));
        for (int y = 0; y < expected.height; ++y)
            for (int x = 0; x < expected.width; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(out[(std::size_t(y) * expected.width + x) * 4 + c],
                                std::clamp(expected.at(c, y, x), 0.0f, 1.0f), 2e-3)
                        << x << "," << y << " channel " << c;
    }
}

TEST(Processor, StartingRefusesWhatItCannotRun) {
    // The process id in the name keeps test programs running side by side out of each other's
    // folder.
    const auto scratch = std::filesystem::temp_directory_path() / ("tarnvel-processor-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    {
        const auto bytes = readBytes(modelPath(4, ".bin"));  // written 64 bytes short
        ASSERT_GT(bytes.size(), 64u);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a session opens it.
        std::ofstream(scratch / "short.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 64));
    }
    // Derives from the general configuration and not from EngineConfiguration, so it offers no
    // model files, scale factor or frame size for the engine to use. It reports its model as
    // present, which must not be enough to start a session.
    struct ForeignConfiguration final : video::Configuration {
        std::int64_t modelStatus() override { return 2; }
        float modelPercentageAvailable() override { return 1; }
        void downloadModel(video::ModelHandler) override {}
        std::int64_t revision() override { return 1; }
        pixels::Attributes sourcePixelBufferAttributes() override { return {}; }
        pixels::Attributes destinationPixelBufferAttributes() override { return {}; }
    };
    struct Case {
        const char* what;
        std::shared_ptr<video::Configuration> configuration;
        std::string domain;
        std::int64_t code;
        std::string mentions;
    };
    // The model files behind this one are good. Only the error it reports can stop the session,
    // and the domain and code must arrive as they were set.
    auto storeError = std::make_shared<TestConfiguration>(8, 8, 4, 4);
    storeError->filesError = platform::Error{"tarnvel.store", -41, "The model files do not match their sums."};
    auto damaged = std::make_shared<TestConfiguration>(8, 8, 4, 4);
    damaged->bin = scratch / "short.bin";
    auto missing = std::make_shared<TestConfiguration>(8, 8, 4, 4);
    missing->param = scratch / "absent.param";
    // In the last row the x4 network has nothing to reduce its output, so it would turn 8 pixels
    // into 32 where factor 2 asks for 16.
    const Case cases[] = {
        {"not the engine's", std::make_shared<ForeignConfiguration>(), errorDomain, errorCode::badConfiguration,
         "configuration"},
        {"the store's own error, unchanged", storeError, "tarnvel.store", -41, "sums"},
        {"a damaged .bin", damaged, errorDomain, errorCode::malformedWeights, "short.bin"},
        {"a missing .param", missing, errorDomain, errorCode::unreadableFile, "absent.param"},
        {"the x4 model for factor 2", std::make_shared<TestConfiguration>(8, 8, 2, 4), errorDomain,
         errorCode::unsupported, "factor 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new processor for each case, so that each request below meets one that has never had a
        // session.
        auto processor = makeProcessor();
        const auto error = processor->startSession(c.configuration);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_NE(error->description.find(c.mentions), std::string::npos) << error->description;
        // A processor whose session never started still answers, with an error.
        auto completion = std::make_shared<Completion>();
        processor->process(request(makeBuffer(8, 8), makeBuffer(32, 32), 0), handlerFor(completion));
        ASSERT_TRUE(completion->signal.waitFor(10));
        EXPECT_TRUE(completion->error);
    }
    std::filesystem::remove_all(scratch);
}

TEST(Processor, RefusesFramesOfTheWrongFormatOrSize) {
    auto processor = makeProcessor();
    // The session takes 8x6 sources and 32x24 destinations. Each case below departs from that in
    // one buffer only, by format or by a single row or column.
    ASSERT_FALSE(processor->startSession(std::make_shared<TestConfiguration>(8, 6, 4, 4)));
    struct Case {
        const char* what;
        std::shared_ptr<pixels::Buffer> source, destination;
    };
    const Case cases[] = {
        {"8-bit destination", makeBuffer(8, 6), makeBuffer(32, 24, pixels::bgra8)},
        {"8-bit source", makeBuffer(8, 6, pixels::bgra8), makeBuffer(32, 24)},
        {"small destination", makeBuffer(8, 6), makeBuffer(32, 23)},
        {"small source", makeBuffer(7, 6), makeBuffer(32, 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto completion = std::make_shared<Completion>();
        // All cases share the one session. Each must be answered with badFrame and not
        // sessionEnded, so a refused frame must leave the session running for the next.
        processor->process(request(c.source, c.destination, 0), handlerFor(completion));
        ASSERT_TRUE(completion->signal.waitFor(60));
        ASSERT_TRUE(completion->error);
        EXPECT_EQ(completion->error->domain, errorDomain);
        EXPECT_EQ(completion->error->code, errorCode::badFrame);
        EXPECT_EQ(completion->calls, 1);
    }
    processor->endSession();
}

// The worker gives up on a frame after its deadline and ends the session: that must return
// soon, and every request still gets its one answer.
TEST(Processor, EndingTheSessionStopsARunningFrame) {
    // A frame of 480x270 is meant to be still running when the session ends, with the second
    // request waiting behind it.
    auto processor = makeProcessor();
    ASSERT_FALSE(processor->startSession(std::make_shared<TestConfiguration>(480, 270, 4, 4)));
    auto first = std::make_shared<Completion>(), second = std::make_shared<Completion>();
    processor->process(request(makeBuffer(480, 270), makeBuffer(1920, 1080), 0), handlerFor(first));
    processor->process(request(makeBuffer(480, 270), makeBuffer(1920, 1080), 1), handlerFor(second));
    // Gives the processor's thread time to take up the first frame before the session is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    processor->endSession();
    // The bound covers stopping the frame under way and leaves room for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Both requests must have been answered, each exactly once, whether the frame was finished,
    // stopped or never begun.
    for (auto* c : {first.get(), second.get()}) {
        ASSERT_TRUE(c->signal.waitFor(10));
        EXPECT_EQ(c->calls, 1);
    }
    // Only the second error is fixed. The first frame may have finished just before the end, so
    // its outcome is left open.
    ASSERT_TRUE(second->error);
    EXPECT_EQ(second->error->code, errorCode::sessionEnded);
    // A request made after the end must be answered as well, with the same code, and not be
    // dropped or left waiting.
    auto late = std::make_shared<Completion>();
    processor->process(request(makeBuffer(480, 270), makeBuffer(1920, 1080), 2), handlerFor(late));
    ASSERT_TRUE(late->signal.waitFor(10));
    ASSERT_TRUE(late->error);
    EXPECT_EQ(late->error->code, errorCode::sessionEnded);
    processor->endSession();  // a second end does nothing
}

// The worker's two ways out with a frame in flight: std::_Exit on failure, a normal exit after
// endSession on success. Neither may hang, crash or print.
TEST(Processor, TheProcessExitsQuietlyWithAFrameInFlight) {
    // In this style the child starts the test program afresh instead of only forking, so it does
    // not begin as a copy of a process whose other threads are missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto inFlight = [](bool end) {
        auto processor = makeProcessor();
        // A code of its own for a session that did not start, so that it cannot be mistaken for
        // the expected 7 or 0.
        if (processor->startSession(std::make_shared<TestConfiguration>(480, 270, 4, 4))) std::_Exit(90);
        auto completion = std::make_shared<Completion>();
        processor->process(request(makeBuffer(480, 270), makeBuffer(1920, 1080), 0), handlerFor(completion));
        // Lets the frame get under way, so that the exit really happens while the processor's
        // thread is at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // std::_Exit runs no destructors and no exit handlers, so the process ends with the
        // session open and its thread still running.
        if (!end) std::_Exit(7);
        processor->endSession();
        // std::exit does not unwind the stack: processor and completion are not destroyed, while
        // static objects are. The session therefore has to be ended by the call above.
        std::exit(0);
    };
    // The pattern is matched against what the child writes to standard error and accepts only
    // empty output.
    EXPECT_EXIT(inFlight(false), testing::ExitedWithCode(7), "^$");
    EXPECT_EXIT(inFlight(true), testing::ExitedWithCode(0), "^$");
}
