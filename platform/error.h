#pragma once
// A platform error: what the services below report instead of throwing the worker's own failure.
#include <cstdint>
#include <string>

namespace platform {
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;  // a complete sentence, shown to the user as it stands
};
}  // namespace platform
