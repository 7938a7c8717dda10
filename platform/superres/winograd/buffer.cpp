#include "platform/superres/winograd/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace platform::superres::winograd {

Floats::Floats(Floats&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Floats& Floats::operator=(Floats&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Floats::~Floats() { std::free(data_); }

void Floats::allocate(std::size_t n) {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    // A frame's activations span tens of MB, read in patches of 6 or 8 rows: 2 MB pages spare the
    // TLB. madvise only asks; small buffers stay on ordinary pages.
    constexpr std::size_t hugePage = std::size_t(2) << 20;
    if (n > (std::size_t(-1) - hugePage) / sizeof(float)) throw std::bad_alloc();
    const std::size_t align = n * sizeof(float) >= hugePage ? hugePage : 64;
    const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(float) + align - 1) / align * align);
    auto* data = static_cast<float*>(std::aligned_alloc(align, bytes));
    if (!data) throw std::bad_alloc();
    if (align == hugePage) (void)madvise(data, bytes, MADV_HUGEPAGE);
    std::memset(data, 0, n * sizeof(float));
    data_ = data;
    size_ = n;
}

}  // namespace platform::superres::winograd
