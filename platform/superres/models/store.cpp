#include "platform/superres/models/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/superres/models/sha256.h"
#include "platform/video/video.h"

namespace platform::superres {

namespace {

// What identifies one version of a file's content: a file rewritten in place changes its times, a
// file renamed into place is another inode.
using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

Identity identityOf(const struct stat& info) {
    return {info.st_dev,          info.st_ino,         info.st_size,        info.st_mtim.tv_sec,
            info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

struct Verdicts {
    std::mutex mutex;
    std::map<std::pair<Identity, std::string>, bool> known;  // keyed by identity and expected sum
};

// Never destroyed: a download thread may still ask while the process exits.
Verdicts& verdicts() {
    static Verdicts* cache = new Verdicts;
    return *cache;
}

std::optional<std::filesystem::path> absolute(const char* value) {
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> storeFolder() {
    std::optional<std::filesystem::path> data = absolute(std::getenv("XDG_DATA_HOME"));
    if (!data) {
        std::optional<std::filesystem::path> home = absolute(std::getenv("HOME"));
        if (!home) {
            std::vector<char> buffer(16384);
            passwd entry{}, *found = nullptr;
            if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
                home = absolute(found->pw_dir);
        }
        if (!home) return std::nullopt;
        data = *home / ".local" / "share";
    }
    return *data / "tarnvel-video-upscaler" / "models";
}

std::filesystem::path lockFile(const std::filesystem::path& store) { return store / ".install.lock"; }

bool verified(const std::filesystem::path& file, const ModelFile& expected) {
    // Non-blocking, so that a pipe in the file's place cannot hang a status check.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != expected.size) {
        ::close(fd);
        return false;
    }
    const auto key = std::make_pair(identityOf(info), expected.sha256);
    {
        std::lock_guard lock(verdicts().mutex);
        auto known = verdicts().known.find(key);
        if (known != verdicts().known.end()) {
            ::close(fd);
            return known->second;
        }
    }
    Sha256 sum;
    std::vector<char> buffer(1 << 16);
    bool readAll = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readAll = false;
        if (got <= 0) break;
        sum.update(buffer.data(), std::size_t(got));
    }
    ::close(fd);
    if (!readAll) return false;  // an I/O error says nothing lasting about the content
    const bool good = sum.hexDigest() == expected.sha256;
    std::lock_guard lock(verdicts().mutex);
    verdicts().known[key] = good;
    return good;
}

bool installed(const std::filesystem::path& store, const ModelFiles& model) {
    return verified(store / model.param.name, model.param) && verified(store / model.bin.name, model.bin);
}

bool installLocked(const std::filesystem::path& store) {
    // A lock file that is not there, or cannot be opened, is held by nobody.
    const int fd = ::open(lockFile(store).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared probe: it conflicts with an install's exclusive lock, never with another probe.
    int result;
    while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {}
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // closing the descriptor drops the probe's lock
    return held;
}

std::int64_t storeStatus(const std::optional<std::filesystem::path>& store, const ModelFiles& model) {
    if (!store) return video::modelStatus::downloadRequired;
    if (installed(*store, model)) return video::modelStatus::ready;
    if (installLocked(*store)) return video::modelStatus::downloading;
    return video::modelStatus::downloadRequired;
}

void rememberVerified(int fd, const ModelFile& expected) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != expected.size) return;
    std::lock_guard lock(verdicts().mutex);
    verdicts().known[std::make_pair(identityOf(info), expected.sha256)] = true;
}

}  // namespace platform::superres
