/*
 * Builds the weight table in two passes over the output samples. The first finds the widest
 * window, which fixes one tap count for all rows; the second evaluates the kernel in double,
 * normalises it and stores it as float. Equal sizes bypass both passes.
 */
#include "platform/imaging/filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace platform::imaging {
namespace {
constexpr double lobes = 3;

double sinc(double x) {
    // The limit at 0, where the quotient below would be 0 / 0.
    if (x == 0) return 1;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

double lanczos(double x) { return std::abs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0; }
}  // namespace

Contributions lanczos3(std::size_t in, std::size_t out) {
    Contributions result;
    if (in == out) {
        result.taps = 1;
        result.first.resize(out);
        for (std::size_t i = 0; i < out; ++i) result.first[i] = i;
        result.weights.assign(out, 1.0f);
        return result;
    }
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    // Enlarging keeps the kernel three input samples wide on each side; only reduction widens it.
    const double stretch = std::max(scale, 1.0);
    const double support = lobes * stretch;
    const auto last = static_cast<double>(in);
    auto window = [&](std::size_t i) {  // the input samples [lo, hi) under output sample i
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        // Adding 0.5 before the floor selects samples by their centres, j + 0.5, not their left
        // edges.
        const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor(centre - support + 0.5)));
        const auto hi = static_cast<std::size_t>(std::min(last, std::floor(centre + support + 0.5)));
        return std::pair{centre, std::pair{lo, hi}};
    };
    // The widest window sets the count: often one less than the bound 2 * ceil(support) + 1.
    for (std::size_t i = 0; i < out; ++i) {
        const auto [lo, hi] = window(i).second;
        result.taps = std::max(result.taps, hi - lo);
    }
    result.first.resize(out);
    result.weights.assign(out * result.taps, 0.0f);
    std::vector<double> weights(result.taps);
    for (std::size_t i = 0; i < out; ++i) {
        const auto [centre, range] = window(i);
        const auto [lo, hi] = range;
        const std::size_t count = hi - lo;
        double sum = 0;
        for (std::size_t j = 0; j < count; ++j) {
            weights[j] = lanczos((static_cast<double>(lo + j) + 0.5 - centre) / stretch);
            sum += weights[j];
        }
        // Keeps first + taps within the input; in - taps cannot wrap, as no window exceeds the
        // input. For 8 to 4, taps is 8 and the last window is [1, 8): first becomes 0 and its
        // seven weights start at index 1.
        const std::size_t first = std::min(lo, in - result.taps);
        result.first[i] = first;
        float* row = &result.weights[i * result.taps + (lo - first)];
        for (std::size_t j = 0; j < count; ++j) row[j] = static_cast<float>(weights[j] / sum);
    }
    return result;
}

}  // namespace platform::imaging
