#include "platform/png/decode.h"

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/cpu/buffer.h"
#include "platform/files/files.h"
#include "platform/png/rgb_rows.h"
#include "platform/png/unfilter.h"

namespace platform::png {
namespace {

Error readError(std::int64_t code, const std::string& name, const std::string& why) {
    const char* what = code == notPng ? "Could not read " : "Could not decode ";
    return Error{errorDomain, code, what + name + ": " + why + "."};
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// What a walk over the chunk lengths finds, before any decoding: how much compressed picture data there is, and
// whether the file reaches its end marker intact.
struct Layout {
    std::uint64_t compressedBytes = 0;
    bool complete = false;
};

Layout layoutOf(const std::vector<std::uint8_t>& file) {
    static constexpr std::uint8_t end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    Layout layout;
    std::uint64_t at = 8;  // after the signature
    while (at + 12 <= file.size()) {
        const std::uint64_t length = bigEndian32(&file[at]);
        const std::uint8_t* type = &file[at + 4];
        if (length > 0x7fffffff) break;
        if (std::memcmp(type, "IDAT", 4) == 0)
            layout.compressedBytes += std::min<std::uint64_t>(length, file.size() - at - 8);
        if (std::memcmp(type, "IEND", 4) == 0) {
            layout.complete = std::memcmp(&file[at], end, sizeof end) == 0;
            break;
        }
        at += 12 + length;
    }
    return layout;
}

int channels(std::uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return 4;
        default:
            return 1;  // grey, palette index
    }
}

bool hasAlpha(std::uint8_t colourType) {
    return colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

// The fourth byte of each pixel, in memory order, as a mask on a host-order 32-bit word.
constexpr std::uint32_t fourthByte = std::endian::native == std::endian::little ? 0xff000000u : 0x000000ffu;

void setFourthBytes(std::uint8_t* row, std::size_t width) {
    // Word-wide so that the compiler vectorises it at the baseline instruction set; rows are 4-byte aligned.
    auto* pixels = reinterpret_cast<std::uint32_t*>(row);
    for (std::size_t x = 0; x < width; ++x) pixels[x] |= fourthByte;
}

// 16-bit RGBA in host order to 8-bit RGB and 255: v * 255 / 65535, rounded to nearest (exact for every v).
void narrowRow(const std::uint16_t* in, std::uint8_t* out, std::size_t width) {
    for (std::size_t i = 0; i < width * 4; ++i) out[i] = static_cast<std::uint8_t>((in[i] * 255u + 32895u) >> 16);
    setFourthBytes(out, width);
}

// The same from 16-bit big-endian RGB or RGBA as the file stores it, stride bytes a pixel.
void narrowStoredRow(const std::uint8_t* in, std::size_t stride, std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, in += stride, out += 4) {
        for (int c = 0; c < 3; ++c)
            out[c] = static_cast<std::uint8_t>(((in[2 * c] << 8 | in[2 * c + 1]) * 255u + 32895u) >> 16);
        out[3] = 255;
    }
}

// The signature and an intact header chunk, the first 33 bytes of every PNG file.
constexpr std::size_t headerBytes = 33;

std::optional<Error> headerError(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < sizeof signature || std::memcmp(bytes.data(), signature, sizeof signature) != 0)
        return readError(notPng, name, "not a PNG file");
    // libspng checks the header's checksum only once it reads the next chunk, which would make a damaged header
    // look like damaged pixel data.
    if (bytes.size() < headerBytes || std::memcmp(&bytes[12], "IHDR", 4) != 0 ||
        bigEndian32(&bytes[29]) != crc32(0, &bytes[12], 17))
        return readError(notPng, name, "no intact header");
    return std::nullopt;
}

// The common file's picture data inflated: filtered rows, each after its filter type byte.
struct Inflated {
    cpu::Buffer<std::uint8_t> rows;  // on 2 MB pages when large: a fraction of the page faults of 4 KB ones
    std::size_t channels = 0, rowLength = 0;
};

// The common file decoded without libspng: 8-bit RGB or RGBA, not interlaced, holding only its header, picture
// data, end marker and at most a pixel size chunk, every checksum intact. libdeflate inflates it about twice as
// fast as zlib under libspng. Nothing for every other file, and for any fault, which libspng then reads and
// reports as it would have. Every check is made here, before any row is handed on, so that once this succeeds
// the rows cannot fail.
std::optional<Inflated> inflateCommon(const std::vector<std::uint8_t>& file, std::size_t width, std::size_t height,
                                      std::uint8_t colourType) {
    Inflated inflated;
    inflated.channels = colourType == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
    // The picture data's chunks; joined into one stream only when there are several.
    const std::uint8_t* single = nullptr;
    std::size_t singleLength = 0, chunks = 0;
    std::vector<std::uint8_t> joined;
    bool seenData = false, afterData = false, seenSize = false, ended = false;
    for (std::size_t at = headerBytes; !ended;) {
        if (file.size() - at < 12) return std::nullopt;
        const std::size_t length = bigEndian32(&file[at]);
        if (length > 0x7fffffff || file.size() - at - 12 < length) return std::nullopt;
        const std::uint8_t* type = &file[at + 4];
        const std::uint8_t* data = type + 4;
        if (libdeflate_crc32(0, type, length + 4) != bigEndian32(data + length)) return std::nullopt;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterData) return std::nullopt;
            seenData = true;
            if (++chunks == 1) {
                single = data;
                singleLength = length;
            } else {
                if (chunks == 2) {
                    joined.reserve(file.size());
                    joined.assign(single, single + singleLength);
                }
                joined.insert(joined.end(), data, data + length);
            }
        } else {
            afterData = seenData;
            if (std::memcmp(type, "IEND", 4) == 0) {
                if (length != 0) return std::nullopt;
                ended = true;
            } else if (std::memcmp(type, "pHYs", 4) == 0) {
                if (seenData || seenSize || length != 9 || data[8] > 1 || bigEndian32(data) > 0x7fffffff ||
                    bigEndian32(data + 4) > 0x7fffffff)
                    return std::nullopt;
                seenSize = true;
            } else {
                return std::nullopt;
            }
        }
        at += 12 + length;
        if (ended && at != file.size()) return std::nullopt;
    }
    if (!seenData) return std::nullopt;
    const std::uint8_t* compressed = chunks == 1 ? single : joined.data();
    const std::size_t compressedLength = chunks == 1 ? singleLength : joined.size();

    const std::size_t rowLength = inflated.rowLength = width * inflated.channels, stride = rowLength + 1;
    // The rows as filtered, then a row of zeros, the one above the first.
    inflated.rows.allocate(height * stride + rowLength);
    std::uint8_t* const rows = inflated.rows.data();
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::size_t used = 0;
    if (!inflater ||
        libdeflate_zlib_decompress_ex(inflater.get(), compressed, compressedLength, rows, height * stride, &used,
                                      nullptr) != LIBDEFLATE_SUCCESS ||
        used != compressedLength)
        return std::nullopt;
    for (std::size_t y = 0; y < height; ++y)
        if (rows[y * stride] > 4) return std::nullopt;
    return inflated;
}

// The inflated rows reconstructed in place, each after the one above it, and written out as RGBx. Runs of Paeth
// rows, the writer's own filter, are reconstructed several at once.
template <class Rows>
void emitCommon(Inflated& inflated, std::size_t width, std::size_t height, Rows& out) {
    const std::size_t channels = inflated.channels, rowLength = inflated.rowLength, stride = rowLength + 1;
    constexpr std::size_t longestRun = 16;  // rows still in the cache when they are written out
    std::uint8_t* const rows = inflated.rows.data();
    const std::uint8_t* above = rows + height * stride;
    for (std::size_t y = 0; y < height;) {
        std::uint8_t* row = rows + y * stride + 1;
        std::size_t run = 1;
        if (row[-1] == 4) {
            while (run < longestRun && y + run < height && row[run * stride - 1] == 4) ++run;
            unfilterPaethRows(row, stride, above, rowLength, channels, run);
        } else {
            unfilterRow(row[-1], row, above, rowLength, channels);
        }
        for (std::size_t end = y + run; y < end; ++y, row += stride) {
            std::uint8_t* pixels = out.row(y);
            if (channels == 3) {
                unpackRgb(row, width, pixels);
            } else {
                std::memcpy(pixels, row, rowLength);
                setFourthBytes(pixels, width);
            }
            out.done(y);
        }
        above = row - stride;
    }
}

}  // namespace

// Where decoded rows go, top to bottom: straight into the caller's pixels, or into a strip of rows that is handed
// to a sink each time it is full.
class PngReader::Rows {
public:
    explicit Rows(const imaging::View& pixels)
        : base_(static_cast<std::uint8_t*>(pixels.data)),
          rowBytes_(pixels.rowBytes),
          height_(pixels.height),
          stripRows_(pixels.height) {}
    Rows(std::size_t width, std::size_t height, std::size_t stripRows, const StripSink& sink)
        : rowBytes_(width * 4),
          height_(height),
          stripRows_(std::min(std::max<std::size_t>(stripRows, 1), height)),
          sink_(&sink) {}

    bool inStrips() const { return sink_ != nullptr; }
    std::size_t rowBytes() const { return rowBytes_; }

    // Where row y goes: the rows before it are done, and it is at most a strip past the last one handed out.
    std::uint8_t* row(std::size_t y) {
        if (sink_ && strip_.empty()) strip_.resize(stripRows_ * rowBytes_);  // on the first row: nothing held before
        return (sink_ ? strip_.data() : base_) + (y - first_) * rowBytes_;
    }
    // Row y is complete; a full strip, or the last, goes to the sink.
    void done(std::size_t y) {
        if (y + 1 - first_ < stripRows_ && y + 1 < height_) return;
        if (sink_) (*sink_)(first_, y + 1 - first_, strip_.data(), rowBytes_);
        first_ = y + 1;
    }
    // A whole picture decoded elsewhere, handed out in strips without a copy.
    void handOut(const std::uint8_t* pixels, std::size_t rowBytes) {
        for (; first_ < height_; first_ += stripRows_)
            (*sink_)(first_, std::min(stripRows_, height_ - first_), pixels + first_ * rowBytes, rowBytes);
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t rowBytes_, height_, stripRows_;
    const StripSink* sink_ = nullptr;
    std::vector<std::uint8_t> strip_;
    std::size_t first_ = 0;  // the first row not yet handed out
};

std::variant<std::pair<std::uint32_t, std::uint32_t>, Error> PngReader::size(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::vector<std::uint8_t> bytes;
    if (int code = files::readFile(path, bytes, headerBytes)) return readError(notPng, name, files::describe(code));
    if (auto error = headerError(bytes, name)) return *error;
    return std::pair{bigEndian32(&bytes[16]), bigEndian32(&bytes[20])};
}

PngReader::PngReader(std::vector<std::uint8_t> bytes, Context context)
    : bytes_(std::move(bytes)), context_(std::move(context)) {}

std::variant<PngReader, Error> PngReader::open(const std::filesystem::path& path) {
    // The whole file in memory: decoding from a buffer is faster than through a stream, and it lets parse() look
    // at every chunk's length before anything large is allocated.
    const std::string name = path.filename().string();
    std::error_code ignored;  // a file that cannot be measured is read, and its failure reported, as any other
    const std::uintmax_t length = std::filesystem::file_size(path, ignored);
    if (!ignored && length > largestFile) return readError(damaged, name, "longer than any picture file it takes");
    std::vector<std::uint8_t> bytes;
    if (int code = files::readFile(path, bytes, largestFile + 1)) return readError(notPng, name, files::describe(code));
    // The file may have grown since it was measured.
    if (bytes.size() > largestFile) return readError(damaged, name, "longer than any picture file it takes");
    return parse(std::move(bytes), name);
}

std::variant<PngReader, Error> PngReader::parse(std::vector<std::uint8_t> bytes, const std::string& name) {
    if (auto error = headerError(bytes, name)) return *error;

    Context context(spng_ctx_new(0), spng_ctx_free);
    if (!context) return readError(damaged, name, "out of memory");
    spng_ctx* ctx = context.get();
    // Limits before the header is read: sides, memory held for ancillary chunks, and strict checksums, so that a
    // damaged chunk of any kind fails the picture instead of being skipped.
    for (int status :
         {spng_set_image_limits(ctx, largestSide, largestSide), spng_set_chunk_limits(ctx, 16u << 20, 64u << 20),
          spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR),
          spng_set_png_buffer(ctx, bytes.data(), bytes.size())})
        if (status) return readError(damaged, name, spng_strerror(status));

    spng_ihdr header{};
    if (int status = spng_get_ihdr(ctx, &header)) {
        const bool tooLarge = status == SPNG_EUSER_WIDTH || status == SPNG_EUSER_HEIGHT;
        return readError(tooLarge ? damaged : notPng, name, spng_strerror(status));
    }

    // Deflate turns one byte into at most 1032, so a header that asks for more pixel data than the compressed
    // bytes can hold is refused now rather than after a frame-sized allocation.
    const std::uint64_t pixelBits =
        std::uint64_t{header.width} * header.height * header.bit_depth * channels(header.color_type);
    const Layout layout = layoutOf(bytes);
    if (pixelBits / 8 > layout.compressedBytes * 1032)
        return readError(damaged, name, "the picture data is shorter than its header says");
    // libspng stops short of the end marker's checksum, so a file cut there would pass.
    if (!layout.complete) return readError(damaged, name, "the file ends before its end marker");

    PngReader reader(std::move(bytes), std::move(context));
    reader.width_ = header.width;
    reader.height_ = header.height;
    reader.bitDepth_ = header.bit_depth;
    reader.colourType_ = header.color_type;
    reader.interlaced_ = header.interlace_method != SPNG_INTERLACE_NONE;
    return reader;
}

std::optional<Error> PngReader::decode(const imaging::View& pixels) {
    if (pixels.width != width_ || pixels.height != height_ || pixels.rowBytes < pixels.width * 4 || !pixels.data)
        return Error{errorDomain, damaged, "The pixel memory does not match the picture."};
    Rows rows(pixels);
    return decodeInto(rows);
}

std::optional<Error> PngReader::decodeStrips(std::size_t stripRows, const StripSink& sink) {
    Rows rows(width_, height_, stripRows, sink);
    return decodeInto(rows);
}

std::optional<Error> PngReader::decodeInto(Rows& out) {
    spng_ctx* ctx = context_.get();
    auto failure = [](int status) {
        return Error{errorDomain, damaged, "Could not decode the picture: " + std::string(spng_strerror(status)) + "."};
    };
    if (bitDepth_ == 8 && !interlaced_ &&
        (colourType_ == SPNG_COLOR_TYPE_TRUECOLOR || colourType_ == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)) {
        std::optional<Inflated> inflated;
        try {
            inflated = inflateCommon(bytes_, width_, height_, colourType_);
        } catch (const std::bad_alloc&) {  // libspng, with less memory, may still manage
        }
        if (inflated) {
            emitCommon(*inflated, width_, height_, out);
            return std::nullopt;
        }
    }
    const std::size_t width = width_;

    // No SPNG_DECODE_TRNS or SPNG_DECODE_GAMMA: samples arrive as stored, and alpha comes out 255 where the
    // picture has no alpha channel.
    if (bitDepth_ == 16) {
        std::size_t size = 0;
        if (int status = spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size)) return failure(status);
        if (!interlaced_ &&
            (colourType_ == SPNG_COLOR_TYPE_TRUECOLOR || colourType_ == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)) {
            // The rows as stored, big-endian and unexpanded, narrowed here: about 12% faster than RGBA16.
            const std::size_t stride = colourType_ == SPNG_COLOR_TYPE_TRUECOLOR ? 6 : 8;
            std::vector<std::uint8_t> row(width * stride);
            if (int status = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE))
                return failure(status);
            for (std::size_t y = 0; y < height_; ++y) {
                const int status = spng_decode_row(ctx, row.data(), row.size());
                if (status != 0 && !(status == SPNG_EOI && y + 1 == height_)) return failure(status);
                narrowStoredRow(row.data(), stride, out.row(y), width);
                out.done(y);
            }
        } else if (!interlaced_) {
            std::vector<std::uint16_t> row(width * 4);
            if (int status = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA16, SPNG_DECODE_PROGRESSIVE))
                return failure(status);
            for (std::size_t y = 0; y < height_; ++y) {
                const int status = spng_decode_row(ctx, row.data(), row.size() * 2);
                if (status != 0 && !(status == SPNG_EOI && y + 1 == height_)) return failure(status);
                narrowRow(row.data(), out.row(y), width);
                out.done(y);
            }
        } else {
            // Passes revisit every row, so the whole 16-bit picture is needed before it can be narrowed.
            std::vector<std::uint16_t> whole(size / 2);
            if (int status = spng_decode_image(ctx, whole.data(), size, SPNG_FMT_RGBA16, 0)) return failure(status);
            for (std::size_t y = 0; y < height_; ++y) {
                narrowRow(whole.data() + y * width * 4, out.row(y), width);
                out.done(y);
            }
        }
    } else if (!interlaced_) {
        // Straight into the caller's rows or the strip; progressive decoding lets rows sit rowBytes apart.
        if (int status = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE))
            return failure(status);
        const bool alpha = hasAlpha(colourType_);
        int status = 0;
        do {
            spng_row_info info{};
            if ((status = spng_get_row_info(ctx, &info))) break;
            std::uint8_t* row = out.row(info.row_num);
            status = spng_decode_row(ctx, row, width * 4);
            if (status == 0 || status == SPNG_EOI) {
                if (alpha) setFourthBytes(row, width);
                out.done(info.row_num);
            }
        } while (status == 0);
        if (status != SPNG_EOI) return failure(status);
    } else {
        // Passes revisit every row: in strips, the whole picture is decoded first and then handed out.
        std::vector<std::uint8_t> whole;
        const std::size_t rowBytes = width * 4;
        if (out.inStrips()) whole.resize(rowBytes * height_);
        std::uint8_t* base = out.inStrips() ? whole.data() : out.row(0);
        const std::size_t stride = out.inStrips() ? rowBytes : out.rowBytes();
        if (int status = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE))
            return failure(status);
        int status = 0;
        do {
            spng_row_info info{};
            if ((status = spng_get_row_info(ctx, &info))) break;
            status = spng_decode_row(ctx, base + std::size_t{info.row_num} * stride, rowBytes);
        } while (status == 0);
        if (status != SPNG_EOI) return failure(status);
        if (hasAlpha(colourType_))
            for (std::size_t y = 0; y < height_; ++y) setFourthBytes(base + y * stride, width);
        // Read to the end before any strip goes out, as the rows have to wait anyway.
        if (int status = spng_decode_chunks(ctx)) return failure(status);
        if (out.inStrips()) out.handOut(base, stride);
        return std::nullopt;
    }

    // Read on to the end marker, so that a file cut short or damaged after its pixel data fails as well.
    if (int status = spng_decode_chunks(ctx)) return failure(status);
    return std::nullopt;
}

}  // namespace platform::png
