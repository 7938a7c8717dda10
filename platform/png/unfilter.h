#pragma once
// The reconstruction of PNG's filtered rows of 8-bit samples, one pixel at a time in vector instructions where the
// CPU has them.
#include <cstddef>
#include <cstdint>

namespace platform::png {

// Undoes filter type `type` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) on a row of length bytes in place, pixel
// bytes a pixel (1 to 4, in vectors for 3 and 4; length a multiple of it). above is the row before, already
// reconstructed; zeros for the first row. False, the row untouched, for any other type.
bool unfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                 std::size_t pixel);

// Paeth undone on count consecutive rows, row k at first + k * stride (stride >= length), above being the row before
// the first: the same as unfilterRow on each in turn, but several rows at once, each a pixel behind the one above
// it, so that their chains of dependent pixels overlap.
void unfilterPaethRows(std::uint8_t* first, std::size_t stride, const std::uint8_t* above, std::size_t length,
                       std::size_t pixel, std::size_t count);

// The same a byte at a time, for any pixel size: what the vector form is checked against.
bool unfilterRowScalar(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                       std::size_t pixel);

}  // namespace platform::png
