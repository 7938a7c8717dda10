#pragma once
// The program's one error and its exit statuses.
#include <string>

namespace video {
// The program's one error: a finished sentence for standard error and the exit status.
struct Stop {
    std::string message;
    int status;
};
// Exit statuses (documented in the manual page and README):
inline constexpr int ok = 0;
inline constexpr int internalError = 1;  // anything unexpected
inline constexpr int usageError = 2;     // the command line
inline constexpr int inputError = 3;     // not a video, no video stream, too large, size unreachable, damaged
inline constexpr int outputError =
    4;                               // OUTPUT exists, its folder missing/read-only, a stream the container cannot hold
inline constexpr int diskError = 5;  // writing the work folder or OUTPUT failed (disk full): resumable
inline constexpr int workerError = 6;      // the worker is missing or failed (its line and status in the message)
inline constexpr int codecError = 7;       // decoding or encoding failed on the way
inline constexpr int incompleteError = 8;  // --join before every segment is there (names the missing chunks)
inline constexpr int interrupted = 130;    // Ctrl-C or SIGTERM: the work folder is ready to resume
}  // namespace video
