#include "platform/files/durable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform::files {
namespace {

struct SystemSync final : Sync {
    int toDisk(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
};

// Never destroyed: a download thread may still sync while static objects are destroyed at exit.
std::shared_ptr<Sync>& installed() {
    static auto* sync = new std::shared_ptr<Sync>(systemSync());
    return *sync;
}

constexpr std::string_view temporaryEnd = ".tmp";  // of local temporaries
constexpr std::string_view sharedMark = ".tmp.";   // between the final name and the tag of shared ones

bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The final name that the temporary `name` was to become, and the id of the process writing it; none when name
// is not one of createTemporary's.
std::optional<std::pair<std::string, pid_t>> temporaryOf(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(temporaryEnd)) return std::nullopt;
    name = name.substr(1, name.size() - 1 - temporaryEnd.size());
    std::string_view fields[3];  // process id, counter, random, from the end backwards: random first
    for (auto& field : fields) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) return std::nullopt;
        field = name.substr(dot + 1);
        name = name.substr(0, dot);
        if (!digits(field)) return std::nullopt;
    }
    const long long pid = std::stoll(std::string(fields[2]));
    if (name.empty() || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return std::pair{std::string(name), static_cast<pid_t>(pid)};
}

// The final name and the "HOST.PID" tag of the shared temporary `name`, which has that tag's form; none when name
// is not one of createSharedTemporary's, with or without its leading dot.
std::optional<std::pair<std::string, std::string_view>> sharedTemporaryOf(std::string_view name) {
    const std::size_t pidAt = name.rfind('.');
    if (pidAt == std::string_view::npos || pidAt == 0 || !digits(name.substr(pidAt + 1))) return std::nullopt;
    const std::size_t hostAt = name.rfind('.', pidAt - 1);
    if (hostAt == std::string_view::npos || hostAt + 1 == pidAt) return std::nullopt;
    const std::string_view host = name.substr(hostAt + 1, pidAt - hostAt - 1);
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        return std::nullopt;
    std::string_view final = name.substr(0, hostAt + 1);
    if (!final.ends_with(sharedMark)) return std::nullopt;
    final.remove_suffix(sharedMark.size());
    if (final.starts_with('.')) final.remove_prefix(1);
    if (final.empty()) return std::nullopt;
    return std::pair{std::string(final), name.substr(hostAt + 1)};
}

std::string hostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "host";
    std::string name(host);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    return name;
}

// 0 when the open file fd is still the one at path, temporaryGone when it was removed or another file is there.
int stillAt(int fd, const std::filesystem::path& path) {
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return errno;
    if (held.st_nlink == 0) return temporaryGone;
    if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? temporaryGone : errno;
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? 0 : temporaryGone;
}

}  // namespace

std::shared_ptr<Sync> systemSync() {
    static auto* sync = new std::shared_ptr<Sync>(std::make_shared<SystemSync>());
    return *sync;
}

void install(std::shared_ptr<Sync> sync) { installed() = std::move(sync); }

Sync& sync() { return *installed(); }

DurableFile::DurableFile(DurableFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      placed_(std::exchange(other.placed_, false)) {
    other.path_.clear();
    other.temporary_.clear();
}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
    if (this != &other) {
        abandon();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        temporary_ = std::exchange(other.temporary_, {});
        placed_ = std::exchange(other.placed_, false);
    }
    return *this;
}

DurableFile::~DurableFile() { abandon(); }

void DurableFile::abandon() noexcept {
    // Only our own temporary goes: another process's file under its name stays.
    if (!placed_ && fd_.get() >= 0 && stillAt(fd_.get(), temporary_) == 0) ::unlink(temporary_.c_str());
    fd_.reset();
    placed_ = false;
}

int createTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    file = DurableFile();
    if (path.filename().empty()) return EINVAL;
    std::random_device seed;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(1, '.');
        for (const std::string& part : {path.filename().string(), std::to_string(::getpid()), std::to_string(counter++),
                                        std::to_string(seed() % 1000000)})
            name.append(part).push_back('.');
        name.pop_back();
        const std::filesystem::path temporary = folder / name.append(temporaryEnd);
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() < 0 && errno == EEXIST) continue;
        if (fd.get() < 0) return errno;
        // A new file: nobody else can hold its lock, unless a remover took the file the moment it was made,
        // which place() sees.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return code;
        }
        file.fd_ = std::move(fd);
        file.path_ = path;
        file.temporary_ = temporary;
        return 0;
    }
    return EEXIST;
}

std::string processTag() { return hostName() + "." + std::to_string(::getpid()); }

bool processGone(std::string_view tag) {
    const std::size_t dot = tag.rfind('.');
    if (dot == std::string_view::npos || tag.substr(0, dot) != hostName() || !digits(tag.substr(dot + 1))) return false;
    const long long pid = std::stoll(std::string(tag.substr(dot + 1)));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

int createSharedTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode) {
    file = DurableFile();
    if (path.filename().empty()) return EINVAL;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string name(1, '.');
    name.append(path.filename().string()).append(sharedMark).append(processTag());
    const std::filesystem::path temporary = folder / name;
    for (int attempt = 0;; ++attempt) {
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() >= 0) {
            file.fd_ = std::move(fd);
            file.path_ = path;
            file.temporary_ = temporary;
            return 0;
        }
        if (errno != EEXIST || attempt > 0) return errno;
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return errno;
    }
}

namespace {

// Closing a second descriptor flushes as closing the first would, and the first stays open. Then the file must
// still be the temporary at its name.
int readyToPlace(const DurableFile& file) {
    if (file.fd() < 0 || file.placed()) return EBADF;
    const int flushed = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (flushed < 0 || ::close(flushed) != 0) return errno;
    return stillAt(file.fd(), file.temporary());
}

// Whether the open file fd has a second name besides its temporary: a link made though its call failed.
bool linkedAnyway(int fd, const std::filesystem::path& temporary) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(temporary.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino && named.st_nlink == 2;
}

}  // namespace

int place(DurableFile& file) {
    if (file.fd_.get() < 0 || file.placed_) return EBADF;
    int result = readyToPlace(file);
    if (!result && ::rename(file.temporary_.c_str(), file.path_.c_str()) != 0) result = errno;
    if (result) {
        file.abandon();
        return result;
    }
    file.placed_ = true;
    return 0;
}

int placeExclusive(DurableFile& file) {
    if (file.fd_.get() < 0 || file.placed_) return EBADF;
    int result = readyToPlace(file);
    bool linked = false;
    if (!result) {
        if (::link(file.temporary_.c_str(), file.path_.c_str()) == 0) {
            linked = true;
        } else if (result = errno; result == EPERM || result == ENOTSUP || result == EOPNOTSUPP) {
            // No hard links on this file system.
            struct stat named {};
            if (::lstat(file.path_.c_str(), &named) == 0)
                result = EEXIST;
            else if (errno != ENOENT)
                result = errno;
            else
                result = ::rename(file.temporary_.c_str(), file.path_.c_str()) == 0 ? 0 : errno;
        } else if (linkedAnyway(file.fd_.get(), file.temporary_)) {
            // NFS may report EEXIST, or another failure, for a link whose first reply was lost.
            linked = true;
            result = 0;
        }
    }
    if (result) {
        file.abandon();
        return result;
    }
    // Linked: the temporary's name goes, the file keeps its final one.
    if (linked) ::unlink(file.temporary_.c_str());
    file.placed_ = true;
    return 0;
}

void startWriteBack(const DurableFile& file) {
    if (file.fd() >= 0) (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);  // length 0: to the end
}

int syncFile(const DurableFile& file) { return file.fd() < 0 ? EBADF : sync().toDisk(file.fd()); }

int syncFolder(int fd) {
    const int result = sync().toDisk(fd);
    return result == EINVAL || result == EROFS ? 0 : result;
}

int syncFolder(const std::filesystem::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno == EACCES ? 0 : errno;
    return syncFolder(fd.get());
}

void removeAbandoned(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& ours) {
    std::error_code error;
    bool removed = false;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const auto shared = sharedTemporaryOf(name)) {
            struct stat info {};
            if (ours(shared->first) && processGone(shared->second) && ::lstat(it->path().c_str(), &info) == 0 &&
                S_ISREG(info.st_mode))
                removed = ::unlink(it->path().c_str()) == 0 || removed;
            continue;
        }
        const auto temporary = temporaryOf(name);
        if (!temporary || !ours(temporary->first)) continue;
        // A writer that runs holds its process id; one in another process-id namespace is not seen there, but
        // holds the file's lock all the same. Both must be gone.
        if (::kill(temporary->second, 0) == 0 || errno != ESRCH) continue;
        const Descriptor fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            removed = ::unlink(it->path().c_str()) == 0 || removed;
    }
    if (removed) (void)syncFolder(folder);
}

std::size_t filesToKeepOpen() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, 1024);
}

Unsynced::Unsynced(const std::filesystem::path& folder, std::size_t most)
    : folder_(folder),
      folderFd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      most_(std::max<std::size_t>(most, 1)) {
    if (folderFd_.get() < 0 && errno != EACCES) folderError_ = errno;
}

int Unsynced::add(DurableFile file, std::filesystem::path& failed) {
    last_ = file.path();
    if (kept_.size() >= most_) {
        const DurableFile oldest = std::move(kept_.front());
        kept_.pop_front();
        if (const int code = syncFile(oldest)) {
            failed = oldest.path();
            return code;
        }
    }
    kept_.push_back(std::move(file));
    return 0;
}

void Unsynced::startWriteBack() const {
    if (!kept_.empty()) files::startWriteBack(kept_.back());
}

int Unsynced::sync(std::filesystem::path& failed) {
    for (; !kept_.empty(); kept_.pop_front())
        if (const int code = syncFile(kept_.front())) {
            failed = kept_.front().path();
            kept_.clear();
            return code;
        }
    const int code = folderFd_.get() >= 0 ? syncFolder(folderFd_.get()) : folderError_;
    if (code) failed = folder_;
    return code;
}

}  // namespace platform::files
