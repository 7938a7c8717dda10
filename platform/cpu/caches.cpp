/*
 * Keeps one sysconf answer in a function-local static, initialized thread-safely; zero or -1
 * selects the fallback.
 */
#include "platform/cpu/caches.h"

#include <unistd.h>

namespace platform::cpu {

std::size_t levelTwoBytes() {
    static const std::size_t bytes = [] {
        const long read = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
        return read > 0 ? std::size_t(read) : std::size_t{512} << 10;
    }();
    return bytes;
}

}  // namespace platform::cpu
