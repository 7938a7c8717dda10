/*
 * Holds each buffer's block from one of two sources, chosen by size: the heap below 2 MB, an
 * anonymous mapping from there on. The mapped byte count records which it was, so that release()
 * gives the block back the matching way; allocation, move assignment and destruction all go
 * through it. A move hands over pointer, size and mapped count together and leaves its source
 * empty.
 */
#include "platform/cpu/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace platform::cpu {
namespace {

// A frame's activations span tens of MB, read in patches of a few rows: 2 MB pages spare the TLB.
constexpr std::size_t hugePage = std::size_t(2) << 20;

}  // namespace

std::size_t bufferBytes(std::size_t bytes) {
    return bytes < hugePage ? bytes : (bytes + hugePage - 1) / hugePage * hugePage;
}

template <class T>
Buffer<T>::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

template <class T>
Buffer<T>& Buffer<T>::operator=(Buffer&& other) noexcept {
    // Without this test a self-move would free the block it is about to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

template <class T>
Buffer<T>::~Buffer() {
    release();
}

template <class T>
void Buffer<T>::release() {
    if (mapped_)
        ::munmap(data_, mapped_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

template <class T>
void Buffer<T>::allocate(std::size_t n) {
    // The old block goes first, so the two never coexist; if the allocation then throws, the
    // buffer is left empty.
    release();
    // madvise only asks; small buffers stay on ordinary pages.
    if (n > (std::size_t(-1) - 2 * hugePage) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < hugePage) {
        // Rounded up to whole 64-byte lines: 100 floats take 448 bytes, and n = 0 still gets 64.
        const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(T) + 63) / 64 * 64);
        auto* data = static_cast<T*>(std::aligned_alloc(64, bytes));
        if (!data) throw std::bad_alloc();
        std::memset(data, 0, n * sizeof(T));
        data_ = data;
        size_ = n;
        return;
    }
    // A mapping a page longer than needed, cut to whole 2 MB pages from a 2 MB boundary.
    const std::size_t bytes = bufferBytes(n * sizeof(T));
    void* mapped = ::mmap(nullptr, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* begin = static_cast<char*>(mapped);
    // For 3 MB, bytes is 4 MB and 6 MB are mapped. If they begin at 5 MB, aligned is 6 MB: 1 MB is
    // cut in front and 1 MB behind. A start already on a boundary loses 2 MB behind only.
    auto* aligned =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(begin) + hugePage - 1) / hugePage * hugePage);
    if (aligned > begin) ::munmap(begin, std::size_t(aligned - begin));
    if (const std::size_t after = hugePage - std::size_t(aligned - begin)) ::munmap(aligned + bytes, after);
    (void)::madvise(aligned, bytes, MADV_HUGEPAGE);
    data_ = reinterpret_cast<T*>(aligned);
    size_ = n;
    mapped_ = bytes;
}

// The member templates are defined here, so another element type needs its own line to link.
template class Buffer<float>;
template class Buffer<std::uint16_t>;
template class Buffer<std::uint8_t>;

}  // namespace platform::cpu
