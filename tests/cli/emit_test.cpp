/*
 * Pins down the JSON line made from an event: sorted keys, no spaces, a closing newline, fractions
 * that survive a round trip, and null for numbers JSON cannot hold. Most tests look at the string
 * from eventLine; the last one captures standard output to see that emit writes such lines one
 * after another.
 */
#include "cli/emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/captured_output.h"

TEST(EventLine, SortsKeysByteWiseAndWritesCompactLines) {
    // Given out of order, with event last although it must open the line; scale_factor sorts
    // before sideways because c comes before i.
    const Event start{{"sideways", false},
                      {"source", std::vector<std::int64_t>{480, 270}},
                      {"scale_factor", std::int64_t{4}},
                      {"reconstruction", std::vector<std::int64_t>{1920, 1080}},
                      {"output", std::vector<std::int64_t>{1920, 1080}},
                      {"frames", std::int64_t{24}},
                      {"event", std::string("start")}};
    EXPECT_EQ(eventLine(start),
              "{\"event\":\"start\",\"frames\":24,\"output\":[1920,1080],\"reconstruction\":[1920,1080],"
              "\"scale_factor\":4,\"sideways\":false,\"source\":[480,270]}\n");
    EXPECT_EQ(eventLine({{"frames", std::int64_t{3}}, {"event", std::string("frame")}, {"done", std::int64_t{1}}}),
              "{\"done\":1,\"event\":\"frame\",\"frames\":3}\n");
    EXPECT_EQ(eventLine({{"event", std::string("check")}, {"scale_factors", std::vector<std::int64_t>{}}}),
              "{\"event\":\"check\",\"scale_factors\":[]}\n");
}

TEST(EventLine, WritesFractionsThatReadBackExactly) {
    // Several values are floats widened to double: 0.1f becomes about 0.10000000149011612, so a
    // writer that rounds to a few digits fails below.
    const double values[] = {1.0,
                             0.0,
                             0.25,
                             static_cast<double>(0.1f),
                             static_cast<double>(0.3333333f),
                             static_cast<double>(1e-8f),
                             static_cast<double>(0.99999994f),
                             -0.0};
    for (double value : values) {
        const std::string line = eventLine({{"event", std::string("model-download")}, {"fraction", value}});
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        // The first newline is also the last character, so the event fills exactly one line.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const double back = nlohmann::json::parse(line)["fraction"].get<double>();
        // The comparison has no tolerance; a zero written without its sign still passes, since
        // -0.0 == 0.0.
        EXPECT_EQ(back, value);
        // Reads the digits again with the C library, starting just after the colon that follows
        // the key, so that the result does not hang on one parser.
        EXPECT_EQ(std::strtod(line.c_str() + line.find(':', line.find("fraction")) + 1, nullptr), value);
    }
}

TEST(EventLine, WritesANumberThatIsNotFiniteAsNull) {
    const double values[] = {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (double value : values) {
        SCOPED_TRACE(value);
        const std::string line = eventLine({{"event", std::string("model-download")}, {"fraction", value}});
        EXPECT_EQ(line, "{\"event\":\"model-download\",\"fraction\":null}\n");
        EXPECT_TRUE(nlohmann::json::accept(line));
    }
}

TEST(Emit, HandsTheWholeLineToStandardOutput) {
    CapturedOutput output;
    emit({{"event", std::string("done")}, {"frames", std::int64_t{2}}});
    // A second call shows that its line is added after the first one.
    emit({{"event", std::string("done")}, {"frames", std::int64_t{3}}});
    EXPECT_EQ(output.text(), "{\"event\":\"done\",\"frames\":2}\n{\"event\":\"done\",\"frames\":3}\n");
}
