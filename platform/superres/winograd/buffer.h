#pragma once
// Zeroed floats on 64-byte lines, or on 2 MB pages for the large ones, freed with their owner.
// The large ones are mapped from the system, whose pages come zeroed as they are first touched:
// by the threads of the first frame, not one by one as the engine is made.
#include <cstddef>

namespace platform::superres::winograd {

class Floats {
public:
    Floats() = default;
    Floats(Floats&& other) noexcept;
    Floats& operator=(Floats&& other) noexcept;
    Floats(const Floats&) = delete;
    Floats& operator=(const Floats&) = delete;
    ~Floats();

    // n zeroed floats in place of any held; throws std::bad_alloc when refused.
    void allocate(std::size_t n);
    float* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();

    float* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped at data_; 0 when allocated from the heap
};

}  // namespace platform::superres::winograd
