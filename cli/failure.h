#pragma once
// The worker's one error: a finished sentence and the exit status it ends the process with.
#include <cstdint>
#include <string>

// The sentences that speak of Apple's video upscaler, its model, macOS or this Mac are the ones the calling
// application was written against, and it matches them word for word to tell one failure from another: they
// stay exactly as they are, whatever system the worker runs on.
struct Failure {
    std::string message;  // without a line feed
    std::int32_t code;
};
