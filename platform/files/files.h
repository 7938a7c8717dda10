#pragma once
// Whole-file reads and whole-buffer writes on file descriptors, as every part of the worker does them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>

namespace platform::files {

// What readFile reports besides an errno value: the path names a FIFO, a device, a folder.
inline constexpr int notRegularFile = -1;
// What the durable files of platform/files/durable.h report besides errno values: another process removed a
// temporary, or put another file under its name, while it was written.
inline constexpr int temporaryGone = -2;

// An open file descriptor, closed when its owner goes; -1 holds none. Move-only.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) noexcept;  // closes the one held, unchecked, and holds fd

private:
    int fd_;
};

// The regular file at path into bytes: the whole file, or its first `most` bytes when it is longer. Opened
// non-blocking, so that a FIFO put in the file's place cannot hang the open; it is refused like any other file
// that is not regular. A file that shrinks while it is read yields what there was. Returns 0, notRegularFile,
// or the errno of the failed call.
int readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
             std::size_t most = static_cast<std::size_t>(-1));

// Writes all of data, going on after interruptions and short writes. Returns 0, or the errno of the failed
// write (EIO for a write that wrote nothing, which would otherwise repeat forever).
int writeAll(int fd, const void* data, std::size_t size);

// The same for pieces of several buffers, in order, in as few calls as the system takes (IOV_MAX pieces a
// call). The pieces are used up: their addresses and lengths are undefined afterwards.
int writeAll(int fd, std::span<iovec> pieces);

// A sentence fragment for a code of the calls above and of platform/files/durable.h: "not a regular file", or
// strerror's text.
std::string describe(int code);

}  // namespace platform::files
