#pragma once
// PNG's Paeth filter on a row of packed RGB samples, in vector instructions where the CPU has them, and the
// predictor that the filter and the decoder's reconstruction share.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace platform::png {

// Of the samples to the left (a), above (b) and above left (c), the one nearest to a + b - c; ties go to a,
// then b. The vector filter in paeth.cpp computes the same, lane by lane.
inline int paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// out[i] = row[i] minus the Paeth predictor of the samples to the left (row[i - 3]), above (above[i]) and above
// left (above[i - 3]), those left of the row being 0. above is the row before, unfiltered; zeros for the first.
void paethFilter(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out);

// The same, one sample at a time: what the vector form is checked against.
void paethFilterScalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::uint8_t* out);

}  // namespace platform::png
