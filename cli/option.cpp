/*
 * Looks up a named option's value in the argument list and, for numbers, parses it strictly.
 * positive gets its text through option, so a missing name fails there before any parsing.
 */
#include "cli/option.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "cli/failure.h"

std::string option(const std::vector<std::string>& arguments, const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || std::next(it) == arguments.end()) throw Failure{"Missing " + name + ".", 2};
    return *std::next(it);
}

std::int64_t positive(const std::vector<std::string>& arguments, const std::string& name) {
    const std::string text = option(arguments, name);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but not a plus sign; a sign must be followed by a digit.
    if (first != last && *first == '+') ++first;
    std::int64_t value = 0;
    bool digits = first != last && (*first == '-' ? first + 1 != last && first[1] >= '0' && first[1] <= '9'
                                                  : *first >= '0' && *first <= '9');
    if (digits) {
        auto [end, error] = std::from_chars(first, last, value, 10);
        // from_chars stops at the first character it cannot use: 12x leaves end short of last, and
        // 9223372036854775808 gives a range error, so both are refused.
        digits = error == std::errc{} && end == last;
    }
    if (!digits || value < 1) throw Failure{name + " must be a positive whole number.", 2};
    return value;
}
