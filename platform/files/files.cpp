/*
 * Moves bytes through raw descriptors, looping until the requested amount is done or a call fails.
 * Outcomes are returned as codes, which describe() turns into text. readFile opens and closes its
 * own descriptor, while writeAll leaves the caller's open.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::files {

int readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat info {};
    int result = 0;
    // Asked of the open descriptor, so the file checked is the one read even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        result = errno;
    } else if (!S_ISREG(info.st_mode)) {
        result = notRegularFile;
    } else {
        // Fixes the amount to read: a 5000-byte file with most = 33 gives 33 bytes, and data
        // appended later is ignored.
        bytes.resize(std::min(static_cast<std::size_t>(info.st_size), most));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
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
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        // After a short write, say 300 of 1000 bytes, the next turn offers the remaining 700.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::string describe(int code) { return code == notRegularFile ? "not a regular file" : std::strerror(code); }

}  // namespace platform::files
