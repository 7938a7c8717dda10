/*
 * Moves whole buffers through POSIX descriptors and turns the result codes into words. Reading and
 * writing both loop, since one system call may transfer only part of what was asked or be
 * interrupted. The single-buffer write goes through the gathered one, so progress and errors are
 * handled in one place.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace platform::files {

void Descriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat info {};
    int result = 0;
    if (::fstat(fd, &info) != 0) {
        result = errno;
    } else if (!S_ISREG(info.st_mode)) {
        result = notRegularFile;
    } else {
        // The length is fixed here: bytes appended to the file later are not read. After a failed
        // read the vector keeps this length, so its contents count only when the result is 0.
        bytes.resize(std::min(static_cast<std::size_t>(info.st_size), most));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                // Saved before the close below, which may change errno.
                result = errno;
                break;
            }
            if (got == 0) {  // shrank while we read
                bytes.resize(done);
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return result;
}

int writeAll(int fd, const void* data, std::size_t size) {
    iovec piece{const_cast<void*>(data), size};
    return writeAll(fd, std::span<iovec>(&piece, 1));
}

int writeAll(int fd, std::span<iovec> pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        // Empty pieces are passed over first, so a writev that returns 0 really made no progress.
        if (pieces[first].iov_len == 0) {
            ++first;
            continue;
        }
        const auto count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t written = ::writev(fd, &pieces[first], count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        // On past what was written, into the middle of a piece after a short write.
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            // With pieces of 4 and 6 bytes and 7 written, the first is used up and the second
            // starts 3 bytes further on, 3 left.
            iovec& piece = pieces[first];
            const std::size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) ++first;
        }
    }
    return 0;
}

std::string describe(int code) {
    // Our own codes are negative, so they cannot clash with errno values, which are positive.
    if (code == notRegularFile) return "not a regular file";
    if (code == temporaryGone) return "its temporary file was removed or replaced while it was written";
    return std::strerror(code);
}

}  // namespace platform::files
