/*
 * Checks that a picture's file name is its word, an underscore, the index padded with zeros to six
 * digits, and ".png"; longer indices keep all their digits.
 */
#include "pipeline/job.h"

#include <gtest/gtest.h>

TEST(PictureName, HasAtLeastSixDigits) {
    struct Case { std::string word; std::int64_t index; std::string name; };
    const Case cases[] = {{"frame", 0, "frame_000000.png"},
                          {"picture", 12, "picture_000012.png"},
                          {"frame", 999999, "frame_999999.png"},
                          {"picture", 1000000, "picture_1000000.png"},
                          {"frame", 9223372036854775807, "frame_9223372036854775807.png"}};
    for (const auto& c : cases) EXPECT_EQ(pictureName(c.word, c.index), c.name);
}
