#pragma once
// The process's one set of worker threads, shared by every parallel pass: the image routines, the
// PNG encoder and the engine's own kernels. (oneDNN runs its convolutions on OpenMP's threads, told
// the same count: platform/superres/onednn.cpp.)
#include <cstddef>
#include <functional>

namespace platform::cpu {

// Calls job(slot) on up to `threads` threads at once, the caller's as slot 0 and workers of the
// pool as slots 1, 2, ..., and returns once every call has returned. Workers busy with another
// caller's job join late or not at all, so a job must share out its work itself (each call takes
// items until none is left) and never expect a given slot to run. job must not throw.
void runOnThreads(int threads, const std::function<void(int slot)>& job);

// Calls body(begin, end) for consecutive pieces covering [0, count), each at least `grain` long
// (the last may be shorter), on up to `threads` threads (0: workingCores()), and returns once every
// piece is done. Work of one piece runs inline. body must not throw.
void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 int threads = 0);

}  // namespace platform::cpu
