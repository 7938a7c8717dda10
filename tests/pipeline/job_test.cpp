#include "pipeline/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/failure_of.h"

TEST(PictureName, HasAtLeastSixDigits) {
    struct Case {
        std::string word;
        std::int64_t index;
        std::string name;
    };
    const Case cases[] = {{"frame", 0, "frame_000000.png"},
                          {"picture", 12, "picture_000012.png"},
                          {"frame", 999999, "frame_999999.png"},
                          {"picture", 1000000, "picture_1000000.png"},
                          {"frame", 9223372036854775807, "frame_9223372036854775807.png"}};
    for (const auto& c : cases) EXPECT_EQ(pictureName(c.word, c.index), c.name);
}

// The plan of a job from its command, its first picture's size and the factors offered (in the scaler's order):
// the side that needs more enlargement decides the factor, the smallest that reaches it, else the largest; a
// taller than wide source goes sideways; a source over the largest, in either orientation, or a scaler that
// offers no factor fails, the first without asking for the factors.
TEST(PlanJob, ChoosesTheFactorAndTheTurnOrRefusesTheSource) {
    struct Case {
        std::int64_t sourceWidth, sourceHeight, width, height;
        std::vector<std::int64_t> offered;
        std::int64_t factor;  // 0: refused
        bool sideways;
        std::string failure;
    };
    const std::string tooLarge = "Apple's video upscaler accepts sources up to 1920x1080; this source is ";
    const Case cases[] = {
        {100, 100, 200, 200, {4, 2}, 2, false, ""},
        {100, 100, 201, 100, {4, 2}, 4, false, ""},        // the wider ratio decides
        {100, 100, 100, 301, {2, 3, 4}, 4, false, ""},     // and so does the taller
        {100, 100, 500, 500, {4, 2}, 4, false, ""},        // none reaches 5: the largest
        {100, 100, 50, 50, {3, 2}, 2, false, ""},          // a reduction: the smallest
        {480, 270, 1000, 600, {2, 3, 4}, 3, false, ""},    // 2.08 and 2.22: a non-integer ratio
        {270, 480, 700, 1100, {2, 3, 4}, 3, true, ""},     // portrait, compared in its own orientation
        {1080, 1920, 2160, 3840, {2, 3, 4}, 2, true, ""},  // the largest source, standing
        {1920, 1080, 3840, 2160, {2}, 2, false, ""},
        {1080, 1080, 2160, 2160, {2}, 2, false, ""},  // square: not sideways
        {1921, 1080, 3842, 2160, {2}, 0, false, tooLarge + "1921x1080."},
        {1080, 1921, 2160, 3842, {2}, 0, false, tooLarge + "1080x1921."},
        {1200, 1200, 2400, 2400, {2}, 0, false, tooLarge + "1200x1200."},
        {16, 24, 32, 48, {}, 0, true, "Apple's video upscaler cannot process a 16x24 source on this Mac."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " to " << c.width << "x"
                                        << c.height);
        const UpscaleCommand command{"in", "out", 7, c.width, c.height, platform::video::Model::general};
        int asked = 0;
        const auto offered = [&] {
            ++asked;
            return c.offered;
        };
        if (!c.failure.empty()) {
            const Failure failure = failureOf([&] { planJob(command, c.sourceWidth, c.sourceHeight, offered); });
            EXPECT_EQ(failure.message, c.failure);
            EXPECT_EQ(failure.code, 3);
            EXPECT_EQ(asked, c.offered.empty() ? 1 : 0);
            continue;
        }
        const Job job = planJob(command, c.sourceWidth, c.sourceHeight, offered);
        EXPECT_EQ(job.factor, c.factor);
        EXPECT_EQ(job.sideways, c.sideways);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(job.input, "in");
        EXPECT_EQ(job.output, "out");
        EXPECT_EQ(job.frames, 7);
        EXPECT_EQ(job.width, c.width);
        EXPECT_EQ(job.height, c.height);
        EXPECT_EQ(job.sourceWidth, c.sourceWidth);
        EXPECT_EQ(job.sourceHeight, c.sourceHeight);
        EXPECT_EQ(job.model, platform::video::Model::general);
    }
}
