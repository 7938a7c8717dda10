#pragma once
// Pixel buffers and the pools that hand them out, made from attribute maps.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace platform::pixels {

// Four little-endian half floats per pixel, red, green, blue, alpha ('RGhA').
constexpr std::uint32_t rgbaHalf = 0x52476841;
// Four bytes per pixel, blue, green, red, alpha ('BGRA'); pools accept it, the scaler never asks for it.
constexpr std::uint32_t bgra8 = 0x42475241;

// Attribute keys of a pool's buffers; values are whole numbers.
inline const std::string pixelFormatKey = "pixel-format";    // a four-character code above
inline const std::string widthKey = "width";                 // pixels, at least 1
inline const std::string heightKey = "height";               // pixels, at least 1
inline const std::string rowAlignmentKey = "row-alignment";  // bytes per row are a multiple of it (default 64)
using Attributes = std::map<std::string, std::int64_t>;

constexpr std::uint32_t lockReadOnly = 1;

// Status codes of pools and buffers; 0 is success.
constexpr std::int32_t invalidAttributes = -6661;
constexpr std::int32_t allocationFailed = -6662;
constexpr std::int32_t invalidPool = -6663;
constexpr std::int32_t notLocked = -6664;  // an unlock without a lock of the same flags

class Pool;

// A block of pixel memory; its base address is reachable only while it is locked.
class Buffer {
public:
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    // Locks nest; each unlock names the flags of a lock still held (lockReadOnly or 0).
    std::int32_t lock(std::uint32_t flags);
    std::int32_t unlock(std::uint32_t flags);
    void* baseAddress() const;  // null while unlocked
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint32_t pixelFormat() const { return format_; }

private:
    friend class Pool;
    Buffer(void* memory, std::size_t width, std::size_t height, std::size_t bytesPerRow, std::uint32_t format,
           std::weak_ptr<Pool> pool);
    void* memory_;
    std::size_t width_, height_, bytesPerRow_;
    std::uint32_t format_;
    std::atomic<int> readLocks_{0}, writeLocks_{0};
    std::weak_ptr<Pool> pool_;  // memory goes back to the pool, if it still lives
};

// Hands out buffers of one size and format; buffers given up come back for reuse.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    ~Pool();
    std::int32_t createBuffer(std::shared_ptr<Buffer>& buffer);  // 0 and a buffer, or a status
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::uint32_t pixelFormat() const { return format_; }

private:
    friend std::int32_t createPool(const Attributes&, std::shared_ptr<Pool>&);
    friend class Buffer;
    Pool(std::size_t width, std::size_t height, std::size_t bytesPerRow, std::uint32_t format);
    void giveBack(void* memory);
    std::size_t width_, height_, bytesPerRow_;
    std::uint32_t format_;
    std::size_t alignment_ = 64;  // of each buffer's memory
    struct FreeList;
    std::unique_ptr<FreeList> free_;
};

// 0 and a pool, or invalidAttributes / allocationFailed.
std::int32_t createPool(const Attributes& attributes, std::shared_ptr<Pool>& pool);

}  // namespace platform::pixels
