#pragma once
// Zeroed values (floats, or half floats) on 64-byte lines, or on 2 MB pages for the large ones,
// freed with their owner. The large ones are mapped from the system, whose pages come zeroed as
// they are first touched: by the threads of the first frame, not one by one as the engine is made.
#include <cstddef>

#include "platform/superres/winograd/layout.h"

namespace platform::superres::winograd {

template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    // n zeroed values in place of any held; throws std::bad_alloc when refused.
    void allocate(std::size_t n);
    T* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped at data_; 0 when allocated from the heap
};

using Floats = Buffer<float>;
using Halves = Buffer<Half>;

}  // namespace platform::superres::winograd
