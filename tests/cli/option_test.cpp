/*
 * Checks the two readers of command-line values against tables of arguments. option returns the
 * text after an option's first occurrence, and positive narrows such a text to a whole number from
 * 1 to INT64_MAX. A row without a value expects a Failure with code 2 and the exact message.
 */
#include "cli/option.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/failure_of.h"

TEST(Option, TakesTheElementAfterTheFirstOccurrence) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> value;
    };
    // The search goes by element and ignores what role an element plays, so --output can be the
    // value of --input. An empty string counts as a value, not as a missing one.
    const Case cases[] = {
        {{"--input", "a"}, "a"},
        {{"--input", "a", "--input", "b"}, "a"},
        {{"--frames", "3", "--input", "dir"}, "dir"},
        {{"--input", ""}, ""},
        {{"--input", "--output", "x"}, "--output"},
        {{"--output", "--input", "y"}, "y"},  // an element that stands as another option's value still counts
        {{}, std::nullopt},
        {{"--input"}, std::nullopt},
        {{"--output", "x", "--input"}, std::nullopt},
        {{"--input=a"}, std::nullopt},
        {{"--Input", "a"}, std::nullopt},
        {{" --input", "a"}, std::nullopt},
    };
    for (const auto& [arguments, value] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        if (value) {
            EXPECT_EQ(option(arguments, "--input"), *value);
            continue;
        }
        Failure failure = failureOf([&] { option(arguments, "--input"); });
        EXPECT_EQ(failure.code, 2);
        EXPECT_EQ(failure.message, "Missing --input.");
    }
}

TEST(Positive, AcceptsOnlyDecimalWholeNumbersAboveZero) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The upper edge is tested one apart: 9223372036854775807 fits a signed 64-bit number, and the
    // next number must be refused, not wrapped or clamped. The last row is two characters long, a
    // 7 and a zero byte; a parser that stops at the zero would take it for 7.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"0007", 7},
        {"+0007", 7},
        {"1", 1},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"-0", std::nullopt},
        {"-7", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++7", std::nullopt},
        {"+-7", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7.0", std::nullopt},
        {"7.", std::nullopt},
        {"7e0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1,000", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa7", std::nullopt},      // ARABIC-INDIC DIGIT SEVEN
        {"\xef\xbc\x97", std::nullopt},  // FULLWIDTH DIGIT SEVEN
        {std::string("7\0", 2), std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        // PrintToString quotes the text and escapes bytes that do not print, so that rows with
        // spaces or odd bytes can be told apart in a failure.
        SCOPED_TRACE(testing::PrintToString(text));
        const std::vector<std::string> arguments{"--frames", text};
        if (value) {
            EXPECT_EQ(positive(arguments, "--frames"), *value);
            continue;
        }
        Failure failure = failureOf([&] { positive(arguments, "--frames"); });
        EXPECT_EQ(failure.code, 2);
        EXPECT_EQ(failure.message, "--frames must be a positive whole number.");
    }
}

TEST(Positive, PassesAMissingOptionThrough) {
    // The option is the last argument, so there is no text to judge: the message must be the one
    // for a missing option, not the one about a positive number.
    Failure failure = failureOf([] { positive({"--width"}, "--width"); });
    EXPECT_EQ(failure.code, 2);
    EXPECT_EQ(failure.message, "Missing --width.");
}
