#pragma once
// The model store: the user's own copy of the networks, in
// $XDG_DATA_HOME/tarnvel-video-upscaler/models (~/.local/share/... when that is unset or relative).
// A network is there when both its files have the catalogue's sizes and sums. Installs hold an
// exclusive flock on a lock file in the store, so other processes can see one is under way.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/superres/models/catalogue.h"

namespace platform::superres {

// None when neither XDG_DATA_HOME nor the home folder is an absolute path.
std::optional<std::filesystem::path> storeFolder();

std::filesystem::path lockFile(const std::filesystem::path& store);

// Whether the file is a regular file (not a link) of the expected size and sum. Results are kept
// for the file's identity, size and change times, so asking again about an unchanged file is cheap.
bool verified(const std::filesystem::path& file, const ModelFile& expected);

// Both of the model's files are in the store and verified.
bool installed(const std::filesystem::path& store, const ModelFiles& model);

// Someone (another process, or another open file description in this one) holds the install lock.
bool installLocked(const std::filesystem::path& store);

// The model status of platform/video: 2 installed, 1 an install holds the lock, 0 otherwise, an
// unusable or missing store included.
std::int64_t storeStatus(const std::optional<std::filesystem::path>& store, const ModelFiles& model);

// Records that the open file fd, now at its final place, holds the expected content.
void rememberVerified(int fd, const ModelFile& expected);

}  // namespace platform::superres
