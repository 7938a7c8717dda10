#pragma once
// Frame-sized work split over the machine's cores.
#include <cstddef>
#include <functional>

namespace platform::imaging {

// Hardware threads that parallelFor uses, the caller's included.
std::size_t threadCount();

// Calls body(begin, end) for consecutive pieces covering [0, count), each at least `grain` long
// (the last may be shorter), on the calling thread and on workers shared by every caller, and
// returns once every piece is done. Work of one piece runs inline. body must not throw.
void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace platform::imaging
