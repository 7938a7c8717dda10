#pragma once
// The event stream on standard output: one compact JSON object per line, keys in byte order.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

using Value = std::variant<std::string, std::int64_t, double, bool, std::vector<std::int64_t>>;
using Event = std::map<std::string, Value>;

// Hands the whole line to the operating system in one write. A reader that has gone away is
// neither detected nor reported.
void emit(const Event& event);

// The line emit writes, line feed included. A double that is not finite is written as null.
std::string eventLine(const Event& event);
