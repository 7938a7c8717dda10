#pragma once
// Status codes of the imaging routines; 0 is success. Routines check their views before touching
// memory and never throw.
#include <cstdint>

namespace platform::imaging {
constexpr int nullPointer = -21772;    // a view without memory
constexpr int invalidSize = -21766;    // a size of 0, sizes that do not match, or rows shorter than a row's samples
constexpr int invalidLayout = -21767;  // memory not aligned for its samples, or overlapping views
constexpr int tooLarge = -21768;       // a byte count that does not fit
constexpr int outOfMemory = -21771;    // working memory refused
}  // namespace platform::imaging
