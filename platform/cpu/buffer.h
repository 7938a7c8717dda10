#pragma once
// Zeroed values on 64-byte lines, or on 2 MB pages for the large ones, freed with their owner:
// the buffers of the parallel kernels. The large ones are mapped from the system, whose pages come
// zeroed as they are first touched: by the threads that first write them, not one by one as the
// buffer is made.
#include <cstddef>
#include <cstdint>

namespace platform::cpu {

// The memory a buffer of that many bytes takes: from 2 MB on, whole 2 MB pages.
std::size_t bufferBytes(std::size_t bytes);

// Move-only; for float, std::uint16_t (half floats) and std::uint8_t.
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

}  // namespace platform::cpu
