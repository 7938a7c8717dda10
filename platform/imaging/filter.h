#pragma once
// The resampling filter along one axis.
#include <cstddef>
#include <vector>

namespace platform::imaging {

// Where each output sample of one axis comes from: `taps` consecutive input samples from first[i],
// weighted by weights[i * taps + k]. The weights of each output sample add up to 1; taps beyond the
// filter's reach (kept so that every output sample has the same count) weigh 0.
struct Contributions {
    std::size_t taps = 0;
    std::vector<std::size_t> first;
    std::vector<float> weights;
};

// Lanczos-3 (sinc windowed by a sinc three lobes wide) mapping `in` samples onto `out`, both at
// least 1: output sample i is centred on input position (i + 0.5) * in / out, measured from the
// left edge of the first sample. When reducing, the filter is widened by in / out so that it
// averages every input sample it covers; near the edges, weights falling outside the input are
// dropped and the rest renormalised. The same size gives the identity. Throws std::bad_alloc only.
Contributions lanczos3(std::size_t in, std::size_t out);

}  // namespace platform::imaging
