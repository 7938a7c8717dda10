#pragma once
// The packing of 4-byte pixels into the 3-byte RGB rows that a PNG stores, and back, in vector
// instructions where the CPU has them.
#include <cstddef>
#include <cstdint>

namespace platform::png {

// The first three bytes of each of width 4-byte pixels, packed into 3 x width bytes: the rows the filters take.
void packRgb(const std::uint8_t* pixels, std::size_t width, std::uint8_t* out);

// The other way: each 3 bytes of a packed row as a 4-byte pixel whose fourth byte is 255.
void unpackRgb(const std::uint8_t* row, std::size_t width, std::uint8_t* pixels);

}  // namespace platform::png
