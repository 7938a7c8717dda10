#pragma once
// PNG's Paeth filter on a row of packed RGB samples, and the packing of RGBx pixels into such rows and back, in vector
// instructions where the CPU has them.
#include <cstddef>
#include <cstdint>

namespace platform::image {

// out[i] = row[i] minus the Paeth predictor of the samples to the left (row[i - 3]), above (above[i]) and above
// left (above[i - 3]), those left of the row being 0. above is the row before, unfiltered; zeros for the first.
void paethFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out);

// The first three bytes of each of width 4-byte pixels, packed into 3 x width bytes: the rows the filters take.
void packRgb(const std::uint8_t* pixels, std::size_t width, std::uint8_t* out);

// The other way: each 3 bytes of a packed row as a 4-byte pixel whose fourth byte is 255.
void unpackRgb(const std::uint8_t* row, std::size_t width, std::uint8_t* pixels);

// The same, one sample at a time: what the vector form is checked against.
void paethFilterScalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out);

}  // namespace platform::image
