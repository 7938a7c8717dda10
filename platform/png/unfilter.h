#pragma once
// The reconstruction of PNG's filtered rows of 8-bit samples, one pixel at a time in vector instructions where the
// CPU has them.
#include <cstddef>
#include <cstdint>

namespace platform::png {

// Undoes filter type `type` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) on a row of length bytes in place, pixel
// bytes a pixel (3 or 4; length a multiple of it). above is the row before, already reconstructed; zeros for the
// first row. False, the row untouched, for any other type.
bool unfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                 std::size_t pixel);

// The same a byte at a time, for any pixel size: what the vector form is checked against.
bool unfilterRowScalar(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                       std::size_t pixel);

}  // namespace platform::png
