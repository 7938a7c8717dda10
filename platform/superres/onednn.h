#pragma once
// The network's convolutions as oneDNN primitives: its Winograd for the wide square layers where
// it has one (AVX-512), its direct convolution elsewhere or when Winograd is not wanted, each
// followed by a separate in-place PReLU. oneDNN runs them on OpenMP's threads, as many as the
// process's pool would use.
#include <memory>
#include <optional>

#include "platform/superres/backend.h"
#include "platform/superres/network.h"

namespace platform::superres {

// oneDNN follows the process's instruction-set limit (platform/cpu/isa.h); it must hear of it
// before its first primitive. Cheap after the first call.
void limitOneDnn();

// Primitives for inputs of width x height, planned for `threads` OpenMP threads: oneDNN divides
// its work when a primitive is made, so another count needs another plan.
std::optional<Error> makeOneDnnNetwork(const Network& network, int width, int height, bool winograd, int threads,
                                       std::unique_ptr<Backend>& out);

}  // namespace platform::superres
