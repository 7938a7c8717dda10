#pragma once
// IEEE half floats one at a time: weights at load time, tests, and the tails of the vector loops.
#include <bit>
#include <cstdint>

namespace platform::superres {

inline float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1f;
    const std::uint32_t mantissa = h & 0x3ff;
    if (exponent == 0x1f)  // infinity; a NaN comes back quiet, as F16C returns it
        return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13) | (mantissa ? 0x400000 : 0));
    if (exponent == 0) {  // zero or subnormal: mantissa x 2^-24, exact in float
        const float magnitude = float(mantissa) * (1.0f / 16777216.0f);
        return sign ? -magnitude : magnitude;
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Rounds to nearest, ties to even, as F16C's conversion does.
inline std::uint16_t floatToHalf(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = std::uint16_t((x >> 16) & 0x8000);
    const std::uint32_t magnitude = x & 0x7fffffff;
    if (magnitude > 0x7f800000) return sign | 0x7e00;           // NaN
    if (magnitude >= 0x477ff000) return sign | 0x7c00;          // rounds to infinity or is one
    if (magnitude < 0x38800000) {                               // below the smallest normal half
        // Adding 0.5 puts the half's subnormal grid at the float's last mantissa bit; the FPU rounds.
        const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
        return sign | std::uint16_t(std::bit_cast<std::uint32_t>(shifted) - 0x3f000000);
    }
    const std::uint32_t odd = (magnitude >> 13) & 1;
    return sign | std::uint16_t((magnitude + 0xc8000fff + odd) >> 13);
}

}  // namespace platform::superres
