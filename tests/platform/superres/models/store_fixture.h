#pragma once
// Small fixtures for the model store tests: temporary folders, environment variables set for one
// test, model files copied from the shipped source and damaged on purpose.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "platform/superres/models/catalogue.h"
#include "support/environment.h"
#include "support/temporary_folder.h"

namespace fixture {

namespace fs = std::filesystem;

inline const fs::path shippedModels = TARNVEL_MODEL_DIR;

using TemporaryFolder = ::TemporaryFolder;

using ScopedEnvironment = ::ScopedEnvironment;

inline std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Copies the model's two shipped files into folder, made if needed.
inline void placeModel(const fs::path& folder, const platform::superres::ModelFiles& model) {
    fs::create_directories(folder);
    for (const auto* file : {&model.param, &model.bin})
        fs::copy_file(shippedModels / file->name, folder / file->name, fs::copy_options::overwrite_existing);
}

// Changes one byte in place, keeping the size.
inline void flipByte(const fs::path& file, std::size_t offset) {
    std::string bytes = contents(file);
    bytes.at(offset) ^= 0x20;
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.put(bytes[offset]);
}

inline std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        found.insert(it->path().filename().string());
    return found;
}

// Holds an exclusive flock on a file through an open file description of its own, as another
// install would.
struct HeldLock {
    int fd;
    explicit HeldLock(const fs::path& file) : fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~HeldLock() { release(); }
};

}  // namespace fixture
