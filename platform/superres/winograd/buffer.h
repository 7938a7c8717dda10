#pragma once
// Zeroed floats on 64-byte lines, or on 2 MB pages for the large ones, freed with their owner.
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
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform::superres::winograd
