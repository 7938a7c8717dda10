#pragma once
// Between the frames' half-float RGBA and the network's planar float channels.
// F16C when the CPU has it (chosen at run time), plain C++ otherwise.
#include <cstddef>
#include <cstdint>

namespace platform::superres {

// n pixels of RGBA halves to three planes; alpha is dropped.
void halfRgbaToPlanes(const std::uint16_t* rgba, float* red, float* green, float* blue, std::size_t n);

// n pixels of three planes to RGBA halves, each value clamped to 0..1, alpha 1.
void planesToHalfRgba(const float* red, const float* green, const float* blue, std::uint16_t* rgba, std::size_t n);

// Forces the plain path (tests compare both); false restores the run-time choice.
void useScalarConversions(bool scalar);

}  // namespace platform::superres
