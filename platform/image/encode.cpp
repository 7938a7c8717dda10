#include "platform/image/encode.h"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace platform::image {
namespace {

static_assert(Z_FILTERED == 1 && Z_RLE == 3);
static_assert(SPNG_FILTER_CHOICE_SUB == 16 && SPNG_FILTER_CHOICE_PAETH == 128);

Error writeError(std::int64_t code, const std::filesystem::path& path, const std::string& why) {
    const char* what = code == cannotCreate ? "Could not create " : "Could not write ";
    return Error{errorDomain, code, what + path.filename().string() + ": " + why + "."};
}

// Collects the encoder's many small writes (chunk headers, data, checksums) into few system calls.
struct Sink {
    int fd = -1;
    std::vector<std::uint8_t> buffer;
    int error = 0;  // errno of the first failed write

    bool writeOut(const std::uint8_t* data, std::size_t length) {
        for (std::size_t done = 0; done < length && !error;) {
            const ssize_t wrote = ::write(fd, data + done, length - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) error = errno;
            else done += static_cast<std::size_t>(wrote);
        }
        return !error;
    }
    bool flush() {
        const bool ok = writeOut(buffer.data(), buffer.size());
        buffer.clear();
        return ok;
    }
};

constexpr std::size_t sinkSize = 1 << 18;

int writeToSink(spng_ctx*, void* user, void* data, std::size_t length) {
    auto& sink = *static_cast<Sink*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (sink.buffer.size() + length > sinkSize && !sink.flush()) return SPNG_IO_ERROR;
    if (length >= sinkSize) return sink.writeOut(bytes, length) ? 0 : SPNG_IO_ERROR;  // not worth a copy
    sink.buffer.insert(sink.buffer.end(), bytes, bytes + length);
    return 0;
}

// A new file beside path, with a name no other writer uses; the permissions follow the umask, as the file at path
// would have had.
int createTemporary(const std::filesystem::path& path, std::filesystem::path& temporary) {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(1, '.');
        for (const std::string& part : {path.filename().string(), std::to_string(::getpid()),
                                        std::to_string(counter++), std::to_string(seed() % 1000000)})
            name.append(part).push_back('.');
        temporary = directory / name.append("tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

std::optional<Error> writePng(const imaging::View& pixels, const std::filesystem::path& path,
                              const PngSettings& settings) {
    // A PNG holds 1 to 2^31 - 1 pixels each way.
    constexpr std::size_t largest = 0x7fffffff;
    if (pixels.width == 0 || pixels.height == 0 || pixels.width > largest || pixels.height > largest ||
        pixels.rowBytes < pixels.width * 4 || !pixels.data)
        return writeError(cannotCreate, path, "these pixels cannot be stored as a PNG picture");
    if (path.filename().empty()) return writeError(cannotCreate, path, "no file name");

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!context) return writeError(cannotCreate, path, "out of memory");
    spng_ctx* ctx = context.get();
    spng_ihdr header{};
    header.width = static_cast<std::uint32_t>(pixels.width);
    header.height = static_cast<std::uint32_t>(pixels.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    for (int status : {spng_set_ihdr(ctx, &header),
                       spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, settings.level),
                       spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy),
                       spng_set_option(ctx, SPNG_FILTER_CHOICE, settings.filters)})
        if (status) return writeError(cannotCreate, path, spng_strerror(status));

    std::filesystem::path temporary;
    Sink sink;
    sink.fd = createTemporary(path, temporary);
    if (sink.fd < 0) return writeError(cannotCreate, path, std::strerror(errno));
    sink.buffer.reserve(sinkSize);

    auto fail = [&](const std::string& why) {
        if (sink.fd >= 0) ::close(sink.fd);
        ::unlink(temporary.c_str());
        return writeError(cannotWrite, path, why);
    };
    auto encoderFailure = [&](int status) {
        return fail(sink.error ? std::strerror(sink.error) : spng_strerror(status));
    };

    if (int status = spng_set_png_stream(ctx, writeToSink, &sink)) return encoderFailure(status);
    if (int status = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                       SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return encoderFailure(status);
    // One packed RGB row at a time: the encoder never sees the fourth bytes, and the picture is not copied whole.
    std::vector<std::uint8_t> row(pixels.width * 3);
    const auto* base = static_cast<const std::uint8_t*>(pixels.data);
    for (std::size_t y = 0; y < pixels.height; ++y) {
        const std::uint8_t* in = base + y * pixels.rowBytes;
        std::uint8_t* out = row.data();
        for (std::size_t x = 0; x < pixels.width; ++x, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
        const int status = spng_encode_row(ctx, row.data(), row.size());
        if (status != 0 && !(status == SPNG_EOI && y + 1 == pixels.height)) return encoderFailure(status);
    }
    if (!sink.flush()) return fail(std::strerror(sink.error));
    // Synced before the rename, so that after a crash the name holds either the old file or the whole new one. The
    // directory is not synced: a rename lost in a crash loses the picture but never tears it.
    if (::fsync(sink.fd) != 0) return fail(std::strerror(errno));
    const int fd = sink.fd;
    sink.fd = -1;
    if (::close(fd) != 0) return fail(std::strerror(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    return std::nullopt;
}

}  // namespace platform::image
