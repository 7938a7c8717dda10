#pragma once
// SHA-256 of a byte stream, enough to check model files against the sums we ship.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::superres {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hexDigest();

private:
    void block(const std::uint8_t* bytes);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t length_ = 0;  // bytes seen
};

}  // namespace platform::superres
