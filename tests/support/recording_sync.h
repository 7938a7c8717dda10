#pragma once
// A stand-in for the system's sync of durable files: it writes nothing, notes each sync, and fails those it is
// told to, as a disk does.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/durable.h"

struct RecordingSync final : platform::files::Sync {
    struct Seen {
        dev_t device;
        ino_t inode;
        bool folder;
        off_t output;  // the size of standard output then, which tells which events were sent before
    };
    std::mutex lock;
    std::vector<Seen> seen;
    std::function<int(int fd)> failing;  // the errno a sync fails with, 0 for none; unset: none fails

    int toDisk(int fd) override {
        struct stat file {
        }, output{};
        if (::fstat(fd, &file) != 0) return errno;
        ::fstat(STDOUT_FILENO, &output);
        const std::lock_guard held(lock);
        seen.push_back({file.st_dev, file.st_ino, S_ISDIR(file.st_mode), output.st_size});
        return failing ? failing(fd) : 0;
    }

    // Whether fd is the file at path now.
    static bool is(int fd, const std::filesystem::path& path) {
        struct stat file {
        }, named{};
        return ::fstat(fd, &file) == 0 && ::stat(path.c_str(), &named) == 0 && file.st_dev == named.st_dev &&
               file.st_ino == named.st_ino;
    }
    static bool isFolder(int fd) {
        struct stat file {};
        return ::fstat(fd, &file) == 0 && S_ISDIR(file.st_mode);
    }
};

// Installs a RecordingSync for the life of the object, then the system's sync again.
struct ScopedSync {
    std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
    ScopedSync() { platform::files::install(sync); }
    ~ScopedSync() { platform::files::install(platform::files::systemSync()); }
    RecordingSync* operator->() const { return sync.get(); }
};

// The identity of the file at path, to be found among the syncs seen.
inline std::pair<dev_t, ino_t> identityOf(const std::filesystem::path& path) {
    struct stat file {};
    ::stat(path.c_str(), &file);
    return {file.st_dev, file.st_ino};
}
