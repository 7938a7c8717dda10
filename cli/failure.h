#pragma once
// The worker's one error: a finished sentence and the exit status it ends the process with.
#include <cstdint>
#include <string>

struct Failure {
    std::string message;  // without a line feed
    std::int32_t code;
};
