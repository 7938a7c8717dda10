#pragma once
// Splits [0, count) into contiguous chunks run on plain threads: the engine's own passes around
// the network (shuffle, reduction, conversions), which oneDNN's OpenMP threads do not cover.
#include <algorithm>
#include <thread>
#include <vector>

namespace platform::superres {

template <class Body>  // body(begin, end)
void parallelFor(int count, int threads, const Body& body) {
    threads = std::clamp(threads, 1, std::max(1, count));
    if (threads == 1) return body(0, count);
    std::vector<std::thread> workers;
    workers.reserve(std::size_t(threads - 1));
    const int chunk = (count + threads - 1) / threads;
    for (int t = 1; t < threads; ++t) {
        const int begin = std::min(count, t * chunk), end = std::min(count, begin + chunk);
        if (begin < end) workers.emplace_back([&body, begin, end] { body(begin, end); });
    }
    body(0, std::min(count, chunk));
    for (auto& w : workers) w.join();
}

}  // namespace platform::superres
