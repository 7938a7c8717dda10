#include "frames/raster.h"

#include <malloc.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cli/failure.h"

namespace {
constexpr std::int64_t alignment = 64;

// A job makes and frees rasters of the same few sizes once a picture. A large block that goes back to the
// system comes back as fresh pages, each faulted in and cleared on first touch, which took longer than
// converting a 1920x1080 picture into it; handing it back costs a TLB flush on every core that touched it. So
// the last two large blocks freed (a picture and its turned or resampled copy are the most a job holds at
// once) are kept for the next rasters that fit them. Smaller blocks come back warm from malloc's heap anyway.
constexpr std::size_t smallestKept = std::size_t{1} << 20;

class Kept {
public:
    // A kept block of at least `bytes` and less than twice that, or null.
    void* take(std::size_t bytes) {
        if (bytes < smallestKept) return nullptr;
        std::lock_guard lock(mutex_);
        for (Block& block : blocks_)
            if (block.data && block.bytes >= bytes && block.bytes / 2 < bytes)
                return std::exchange(block, Block{}).data;
        return nullptr;
    }
    // Keeps data in place of the older of the two, which goes back to the system.
    void give(void* data) {
        const std::size_t bytes = malloc_usable_size(data);
        if (bytes < smallestKept) return std::free(data);
        Block older;
        {
            std::lock_guard lock(mutex_);
            Block& slot = !blocks_[0].data                  ? blocks_[0]
                          : !blocks_[1].data                ? blocks_[1]
                          : blocks_[0].age < blocks_[1].age ? blocks_[0]
                                                            : blocks_[1];
            older = std::exchange(slot, Block{data, bytes, ++clock_});
        }
        std::free(older.data);
    }

private:
    struct Block {
        void* data = nullptr;
        std::size_t bytes = 0;  // usable
        unsigned long age = 0;
    };
    std::mutex mutex_;
    std::array<Block, 2> blocks_{};
    unsigned long clock_ = 0;
};

// Never destroyed: a raster may be freed while the process ends.
Kept& kept() {
    static Kept* shared = new Kept();
    return *shared;
}
}  // namespace

platform::imaging::View Raster::view() const {
    return {data, static_cast<std::size_t>(height), static_cast<std::size_t>(width),
            static_cast<std::size_t>(rowBytes)};
}

void Raster::Release::operator()(void* data) const { kept().give(data); }

int allocateRaster(std::int64_t width, std::int64_t height, Raster& raster) {
    if (width < 0 || height < 0) return EINVAL;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // The byte count, rounded up to whole 64-byte blocks, must fit before anything is allocated.
    if (width > largest / 4) return EOVERFLOW;
    const std::int64_t rowBytes = width * 4;
    if (height != 0 && rowBytes > (largest - alignment) / height) return EOVERFLOW;
    // aligned_alloc wants a whole number of blocks, and an empty raster still gets a real address.
    std::int64_t bytes = (rowBytes * height + alignment - 1) / alignment * alignment;
    if (bytes == 0) bytes = alignment;
    if (static_cast<std::uint64_t>(bytes) > std::numeric_limits<std::size_t>::max()) return EOVERFLOW;
    void* data = kept().take(static_cast<std::size_t>(bytes));
    errno = 0;
    if (!data) data = std::aligned_alloc(alignment, static_cast<std::size_t>(bytes));
    if (!data) return errno ? errno : ENOMEM;
    raster = Raster{width, height, rowBytes, data, std::unique_ptr<void, Raster::Release>(data)};
    return 0;
}

Raster makeRaster(std::int64_t width, std::int64_t height) {
    Raster raster;
    if (int code = allocateRaster(width, height, raster))
        throw Failure{"Could not allocate a frame buffer (" + std::to_string(code) + ").", 6};
    return raster;
}
