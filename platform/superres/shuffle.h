#pragma once
// The network's pixel shuffle with the enlarged input added, one line of the enlarged result at a time.
#include <cstddef>

namespace platform::superres {

// For each of the three channels c and each X in [0, n r):
//   lines[c][X] = shuffled[c r + X % r][X / r] + input[c][X / r]
// shuffled holds 3 r rows and input 3 rows of n floats each; lines, 3 rows of n r floats, overlap none of them.
void shuffleLine(const float* const* shuffled, const float* const* input, int r, std::size_t n, float* const* lines);

}  // namespace platform::superres
