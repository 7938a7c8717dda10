#pragma once
// The sizes of the CPU's caches that the engine plans its working sets by.
#include <cstddef>

namespace platform::cpu {

// The bytes of one core's level 2 cache, as the C library reads it from the CPU; 512 KB, the
// smallest of the CPUs the engine is planned for, when it cannot tell. Read once.
std::size_t levelTwoBytes();

}  // namespace platform::cpu
