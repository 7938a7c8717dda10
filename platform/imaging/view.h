#pragma once
// A view of pixel memory that owns nothing: the form every imaging routine takes its pictures in.
#include <cstddef>

namespace platform::imaging {
struct View {
    void* data;
    std::size_t height;    // rows
    std::size_t width;     // pixels (or samples, for single-channel routines)
    std::size_t rowBytes;  // bytes from one row to the next
};
}  // namespace platform::imaging
