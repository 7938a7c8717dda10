#pragma once
// The codes of the errors that reading and writing PNG files report, all in one domain, so that a caller can
// tell which step went wrong without reading the description.
#include <cstdint>

namespace platform::png {

inline constexpr const char* errorDomain = "platform.png";

inline constexpr std::int64_t notPng = 1;        // no regular file, unreadable, no PNG signature or valid header
inline constexpr std::int64_t damaged = 2;       // a valid header, but the picture is damaged, truncated or too large
inline constexpr std::int64_t cannotCreate = 3;  // no file can be made there, or the pixels cannot form a PNG
inline constexpr std::int64_t cannotWrite = 4;   // writing, syncing or renaming it into place failed

}  // namespace platform::png
