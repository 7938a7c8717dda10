#include "platform/superres/models/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/files.h"
#include "platform/superres/models/sha256.h"
#include "platform/superres/models/store.h"

namespace platform::superres {

namespace {

// Plain characters, not a std::string: a download thread may still run while static objects are destroyed.
constexpr const char* temporaryPrefix = ".partial-";

Error posixError(int code, const std::string& what) {
    return Error{posixErrorDomain, code, what + ": " + std::strerror(code) + "."};
}

Error damaged(const ModelFile& file, const std::filesystem::path& source) {
    return Error{modelErrorDomain, modelError::sourceDamaged,
                 "The model file " + file.name + " in " + source.string() + " is damaged."};
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Like mkdir -p, with the 0700 that the XDG convention asks for folders it makes.
std::optional<Error> makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path path;
    for (const auto& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return posixError(errno, "Could not create the folder " + path.string());
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return posixError(errno, "Could not use the folder " + folder.string());
    if (!S_ISDIR(info.st_mode)) return posixError(ENOTDIR, "Could not use the folder " + folder.string());
    return std::nullopt;
}

// Removes the temporaries of installs that died; only an install holding the lock may do this.
void removeLeftovers(const std::filesystem::path& store) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(temporaryPrefix, 0) == 0) ::unlink(it->path().c_str());
    }
}

// A file written under a temporary name; removed unless it was renamed into place.
struct Temporary {
    std::filesystem::path path;
    int fd = -1;
    bool placed = false;
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd >= 0) ::close(fd);
        if (!placed && !path.empty()) ::unlink(path.c_str());
    }
};

std::optional<Error> copy(const std::filesystem::path& source, const std::filesystem::path& store,
                          const ModelFile& file, Temporary& temporary, std::uint64_t& done, std::uint64_t total,
                          const std::function<void(float)>& progress) {
    const std::filesystem::path from = source / file.name;
    // Non-blocking, so that a pipe in the file's place cannot hold the install up; fstat turns it away.
    Descriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Error{modelErrorDomain, modelError::sourceMissing,
                         "The model file " + file.name + " is missing from " + source.string() + "."};
        return posixError(errno, "Could not open " + from.string());
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return posixError(errno, "Could not read " + from.string());
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != file.size) return damaged(file, source);

    std::string pattern = (store / (std::string(temporaryPrefix) + file.name + "-XXXXXX")).string();
    temporary.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (temporary.fd < 0) return posixError(errno, "Could not write to the model store " + store.string());
    temporary.path = pattern;
    if (::fchmod(temporary.fd, 0644) != 0) return posixError(errno, "Could not write " + temporary.path.string());

    Sha256 sum;
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return posixError(errno, "Could not read " + from.string());
        if (got == 0) break;
        copied += std::uint64_t(got);
        if (copied > file.size) return damaged(file, source);  // it grew while we read it
        sum.update(buffer.data(), std::size_t(got));
        if (int code = files::writeAll(temporary.fd, buffer.data(), std::size_t(got)))
            return posixError(code, "Could not write " + temporary.path.string());
        done += std::uint64_t(got);
        progress(float(done) / float(total));
    }
    if (copied != file.size || sum.hexDigest() != file.sha256) return damaged(file, source);
    if (::fsync(temporary.fd) != 0) return posixError(errno, "Could not write " + temporary.path.string());
    return std::nullopt;
}

}  // namespace

std::optional<Error> installModel(const std::filesystem::path& source, const std::optional<std::filesystem::path>& store,
                                  const ModelFiles& model, const std::function<void(float)>& progress) {
    if (!store)
        return Error{modelErrorDomain, modelError::noStore,
                     "There is no folder for the model store: neither XDG_DATA_HOME nor the home folder is an "
                     "absolute path."};
    if (auto error = makeFolders(*store)) return error;

    const std::filesystem::path lockPath = lockFile(*store);
    Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (lock.get() < 0) return posixError(errno, "Could not write to the model store " + store->string());
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode))
        return posixError(EINVAL, "Could not lock the model store " + store->string());
    // Waits while another install runs; the lock goes with the descriptor, also when the process dies.
    int locked;
    while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return posixError(errno, "Could not lock the model store " + store->string());

    if (installed(*store, model)) {  // another install got there first
        progress(1.0f);
        return std::nullopt;
    }
    removeLeftovers(*store);

    std::uint64_t done = 0;
    Temporary param, bin;
    if (auto error = copy(source, *store, model.param, param, done, model.bytes(), progress)) return error;
    if (auto error = copy(source, *store, model.bin, bin, done, model.bytes(), progress)) return error;

    for (auto [temporary, file] : {std::pair{&param, &model.param}, std::pair{&bin, &model.bin}}) {
        const std::filesystem::path target = *store / file->name;
        if (::rename(temporary->path.c_str(), target.c_str()) != 0)
            return posixError(errno, "Could not write " + target.string());
        temporary->placed = true;
        rememberVerified(temporary->fd, *file);
    }
    // The renames last only once the folder itself is on disk.
    Descriptor folder(::open(store->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return std::nullopt;
}

}  // namespace platform::superres
