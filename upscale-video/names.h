#pragma once
// The worker's file names: a word and the index from 0 in six digits, "frame_000000.png" for the frames
// it reads and "picture_000000.png" for the pictures it writes.
#include <cstdint>
#include <cstdio>
#include <string>

namespace video {

inline std::string numberedName(const std::string& word, std::int64_t index) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "_%06lld.png", static_cast<long long>(index));
    return word + digits;
}

}  // namespace video
