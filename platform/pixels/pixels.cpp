/*
 * Hands out pixel buffers whose memory is recycled through a pool. createPool validates the
 * attributes and fixes one row size and alignment; createBuffer then reuses a returned block or
 * allocates a new one. A buffer holds its pool only weakly, so either may be destroyed first: its
 * memory goes back to a living pool and is otherwise freed. The free list is the state that
 * buffers share, guarded by its mutex.
 */
#include "platform/pixels/pixels.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace platform::pixels {

namespace {
constexpr std::size_t memoryAlignment = 64;

// 0 marks a format that createPool refuses.
std::size_t bytesPerPixel(std::uint32_t format) {
    switch (format) {
        case rgbaHalf:
            return 8;
        case bgra8:
            return 4;
        default:
            return 0;
    }
}
}  // namespace

struct Pool::FreeList {
    std::mutex mutex;
    std::vector<void*> blocks;
};

Buffer::Buffer(void* memory, std::size_t width, std::size_t height, std::size_t bytesPerRow, std::uint32_t format,
               std::weak_ptr<Pool> pool)
    : memory_(memory),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      format_(format),
      pool_(std::move(pool)) {}

Buffer::~Buffer() {
    // The locked pointer keeps the pool alive through giveBack, even if its last other owner lets
    // go meanwhile.
    if (auto pool = pool_.lock()) {
        pool->giveBack(memory_);
    } else {
        std::free(memory_);
    }
}

// Counts holders without blocking; read and write locks may be held together.
std::int32_t Buffer::lock(std::uint32_t flags) {
    ++(flags & lockReadOnly ? readLocks_ : writeLocks_);
    return 0;
}

std::int32_t Buffer::unlock(std::uint32_t flags) {
    auto& locks = flags & lockReadOnly ? readLocks_ : writeLocks_;
    int held = locks.load();
    // A failed exchange reloads held, so zero is tested again before each attempt and the count
    // cannot drop below it.
    do {
        if (held == 0) return notLocked;
    } while (!locks.compare_exchange_weak(held, held - 1));
    return 0;
}

void* Buffer::baseAddress() const { return readLocks_ > 0 || writeLocks_ > 0 ? memory_ : nullptr; }

Pool::Pool(std::size_t width, std::size_t height, std::size_t bytesPerRow, std::uint32_t format)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), format_(format), free_(std::make_unique<FreeList>()) {}

Pool::~Pool() {
    for (void* block : free_->blocks) std::free(block);
}

void Pool::giveBack(void* memory) {
    std::lock_guard lock(free_->mutex);
    try {
        free_->blocks.push_back(memory);
    } catch (const std::bad_alloc&) {  // called from a destructor: let the block go instead
        std::free(memory);
    }
}

std::int32_t Pool::createBuffer(std::shared_ptr<Buffer>& buffer) {
    // If this was the last reference to a buffer of this pool, its block is back in the list
    // before the search below.
    buffer.reset();
    void* memory = nullptr;
    {
        std::lock_guard lock(free_->mutex);
        if (!free_->blocks.empty()) {
            memory = free_->blocks.back();
            free_->blocks.pop_back();
        }
    }
    // aligned_alloc wants a size that is a multiple of the alignment; createPool's rounded rows
    // ensure it. Reused blocks keep their old pixels.
    if (!memory) memory = std::aligned_alloc(alignment_, bytesPerRow_ * height_);
    if (!memory) return allocationFailed;
    try {
        buffer.reset(new Buffer(memory, width_, height_, bytesPerRow_, format_, weak_from_this()));
    } catch (const std::bad_alloc&) {
        giveBack(memory);
        return allocationFailed;
    }
    return 0;
}

std::int32_t createPool(const Attributes& attributes, std::shared_ptr<Pool>& pool) {
    pool.reset();
    auto value = [&](const std::string& key, std::int64_t fallback) {
        auto it = attributes.find(key);
        return it == attributes.end() ? fallback : it->second;
    };
    const std::int64_t format = value(pixelFormatKey, -1);
    const std::int64_t width = value(widthKey, 0);
    const std::int64_t height = value(heightKey, 0);
    const std::int64_t alignment = value(rowAlignmentKey, memoryAlignment);
    // Rejects a missing format (-1) and values that the cast below would wrap.
    if (format < 0 || format > std::numeric_limits<std::uint32_t>::max()) return invalidAttributes;
    const std::size_t pixelBytes = bytesPerPixel(static_cast<std::uint32_t>(format));
    // Rows stay 64-byte aligned whatever alignment is asked for: a multiple of both.
    if (pixelBytes == 0 || width < 1 || height < 1 || alignment < 1 || alignment > 4096 ||
        (alignment & (alignment - 1)) != 0)
        return invalidAttributes;
    // Both are powers of two, so the larger is a multiple of the smaller.
    const std::size_t rowAlign = std::max<std::size_t>(static_cast<std::size_t>(alignment), memoryAlignment);
    constexpr std::size_t limit = std::size_t{1} << 40;  // no pool of buffers over a terabyte
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Dividing the limit keeps the products below from overflowing.
    if (w > limit / pixelBytes) return invalidAttributes;
    // 100 rgbaHalf pixels take 800 bytes, rounded up to 832 at alignment 64 or 1024 at 256.
    const std::size_t rowBytes = (w * pixelBytes + rowAlign - 1) / rowAlign * rowAlign;
    if (h > limit / rowBytes) return invalidAttributes;
    try {
        pool.reset(new Pool(w, h, rowBytes, static_cast<std::uint32_t>(format)));
    } catch (const std::bad_alloc&) {
        return allocationFailed;
    }
    // Every row starts on a multiple of the alignment asked for, not only the first.
    pool->alignment_ = rowAlign;
    return 0;
}

}  // namespace platform::pixels
