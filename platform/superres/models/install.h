#pragma once
// Installing a network from the model source into the model store.
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/error.h"
#include "platform/superres/models/catalogue.h"

namespace platform::superres {

// Errors of our own; failed system calls are reported in the "posix" domain with their errno.
inline const char* const modelErrorDomain = "tarnvel.model";
namespace modelError {
constexpr std::int64_t sourceMissing = 1;  // a file of the network is not in the model source
constexpr std::int64_t sourceDamaged = 2;  // it is there with the wrong size or sum
constexpr std::int64_t noStore = 3;        // no absolute XDG_DATA_HOME and no home folder
constexpr std::int64_t notInstalled = 4;   // a session asked for a network that is not in the store
constexpr std::int64_t internal = 5;       // the install itself failed unexpectedly
}  // namespace modelError
inline const char* const posixErrorDomain = "posix";

// Copies the model's two files from source into store and returns none, or the reason it could not.
// Takes the store's install lock first, waiting while another holds it, and finds the work done
// when the files are already there. Each file is written as a durable file (platform/files/durable.h):
// under a fresh temporary name (O_EXCL, so no link is followed), checked against its sum, synced and
// only then renamed into place, so the store never holds a partial file; then the store's folder is
// synced, and its failure is the install's. Temporaries left by an install that died are removed.
// progress gets the fraction of the model's bytes copied so far, 1 at the end.
std::optional<Error> installModel(const std::filesystem::path& source,
                                  const std::optional<std::filesystem::path>& store, const ModelFiles& model,
                                  const std::function<void(float)>& progress);

}  // namespace platform::superres
