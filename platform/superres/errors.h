#pragma once
// The domain and codes of every error the engine reports: loading, sessions and inference.
#include <cstdint>
#include <string>

namespace platform::superres {

inline const std::string errorDomain = "tarnvel.superres";

// Codes of the engine's errors (domain errorDomain).
namespace errorCode {
constexpr std::int64_t unreadableFile = 1;    // missing, or reading failed
constexpr std::int64_t malformedParam = 2;    // the .param text does not parse or its counts disagree
constexpr std::int64_t unsupported = 3;       // a layer, parameter or graph this engine does not run
constexpr std::int64_t malformedWeights = 4;  // the .bin is shorter or longer than the .param needs, or a tag is wrong
constexpr std::int64_t badConfiguration = 5;  // a session on a configuration that is not the engine's
constexpr std::int64_t badFrame = 6;          // a buffer of the wrong format or size, or one that will not lock
constexpr std::int64_t inference = 7;  // the network could not be made or run: no memory, no kernels, or oneDNN failed
constexpr std::int64_t sessionEnded = 8;  // the request was still waiting or running when the session ended
}  // namespace errorCode

}  // namespace platform::superres
