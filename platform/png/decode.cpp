#include "platform/png/decode.h"

#include <libdeflate.h>
#include <spng.h>
#define ZLIB_CONST  // inflate reads the file through const pointers
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

// One picture data chunk's contents, in the file.
struct Piece {
    const std::uint8_t* data;
    std::size_t length;
};

// The common file, which the reader reconstructs without libspng: 8-bit RGB or RGBA, not interlaced, holding only
// its header, picture data, end marker and at most a pixel size chunk, every checksum intact. Its picture data's
// chunks in order; nothing for every other file, which libspng then reads and reports as it would have. Every
// chunk is checked here, before any row is inflated, so that no fault of the file's structure shows after rows
// were handed on.
std::optional<std::vector<Piece>> commonData(const std::vector<std::uint8_t>& file) {
    std::vector<Piece> pieces;
    bool afterData = false, seenSize = false, ended = false;
    for (std::size_t at = headerBytes; !ended;) {
        if (file.size() - at < 12) return std::nullopt;
        const std::size_t length = bigEndian32(&file[at]);
        if (length > 0x7fffffff || file.size() - at - 12 < length) return std::nullopt;
        const std::uint8_t* type = &file[at + 4];
        const std::uint8_t* data = type + 4;
        if (libdeflate_crc32(0, type, length + 4) != bigEndian32(data + length)) return std::nullopt;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterData) return std::nullopt;
            pieces.push_back({data, length});
        } else {
            afterData = !pieces.empty();
            if (std::memcmp(type, "IEND", 4) == 0) {
                if (length != 0) return std::nullopt;
                ended = true;
            } else if (std::memcmp(type, "pHYs", 4) == 0) {
                if (!pieces.empty() || seenSize || length != 9 || data[8] > 1 || bigEndian32(data) > 0x7fffffff ||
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
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

// The common file's picture data inflated whole by libdeflate, about twice as fast as zlib under libspng, but
// only whole buffers: the filtered rows, each after its filter type byte, then a row of zeros, the one above the
// first. On 2 MB pages when large: a fraction of the page faults of 4 KB ones. Nothing when the data is damaged, is
// longer or shorter than the rows, or has a filter type past 4: libspng then reads the file and reports the fault
// as it would have.
std::optional<cpu::Buffer<std::uint8_t>> inflateWhole(const std::vector<Piece>& pieces, std::size_t height,
                                                      std::size_t rowLength) {
    // Several chunks are joined into one stream.
    std::vector<std::uint8_t> joined;
    if (pieces.size() > 1) {
        std::size_t total = 0;
        for (const Piece& piece : pieces) total += piece.length;
        joined.reserve(total);
        for (const Piece& piece : pieces) joined.insert(joined.end(), piece.data, piece.data + piece.length);
    }
    const std::uint8_t* compressed = pieces.size() == 1 ? pieces[0].data : joined.data();
    const std::size_t compressedLength = pieces.size() == 1 ? pieces[0].length : joined.size();

    const std::size_t stride = rowLength + 1;
    cpu::Buffer<std::uint8_t> inflated;
    inflated.allocate(height * stride + rowLength);
    std::uint8_t* const rows = inflated.data();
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

// Runs of Paeth rows, the writer's own filter, are reconstructed this many at once, still in the cache when they
// are written out.
constexpr std::size_t longestRun = 16;

// Row y, reconstructed (3 or 4 bytes a pixel), written out as RGBx.
template <class Rows>
void writeRow(const std::uint8_t* row, std::size_t y, std::size_t width, std::size_t channels, Rows& out) {
    std::uint8_t* pixels = out.row(y);
    if (channels == 3) {
        unpackRgb(row, width, pixels);
    } else {
        std::memcpy(pixels, row, width * 4);
        setFourthBytes(pixels, width);
    }
    out.done(y);
}

// Rows [y, y + count) as inflated at `rows`, stride bytes apart, each after its filter type byte (all at most 4),
// reconstructed in place, each after the one above it, and the first `written` of them written out. `above` is row
// y - 1, already reconstructed (zeros for the first row). Returns the last row, reconstructed.
template <class Rows>
const std::uint8_t* emitRows(std::uint8_t* rows, std::size_t stride, const std::uint8_t* above, std::size_t y,
                             std::size_t count, std::size_t written, std::size_t width, std::size_t channels,
                             Rows& out) {
    const std::size_t rowLength = stride - 1, end = y + count, writtenEnd = y + written;
    std::uint8_t* row = rows + 1;
    while (y < end) {
        std::size_t run = 1;
        if (row[-1] == 4) {
            while (run < longestRun && y + run < end && row[run * stride - 1] == 4) ++run;
            unfilterPaethRows(row, stride, above, rowLength, channels, run);
        } else {
            unfilterRow(row[-1], row, above, rowLength, channels);
        }
        for (const std::size_t runEnd = y + run; y < runEnd; ++y, row += stride)
            if (y < writtenEnd) writeRow(row, y, width, channels, out);
        above = row - stride;
    }
    return above;
}

// The common file's picture data inflated by zlib as one stream over its chunks, a given number of bytes at a
// time, for pictures whose rows are too large to hold whole.
class RowStream {
public:
    explicit RowStream(const std::vector<Piece>& pieces) : pieces_(pieces) {
        ok_ = initialised_ = inflateInit(&z_) == Z_OK;
    }
    ~RowStream() {
        if (initialised_) inflateEnd(&z_);
    }
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    // The stream's next length bytes (at most 4 GB); false when the data is damaged or ends first.
    bool read(std::uint8_t* out, std::size_t length) {
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(length);
        while (z_.avail_out > 0) {
            if (!ok_ || ended_) return false;
            step();
        }
        return true;
    }

    // Whether the stream ends here, checksum included, with no byte of picture data after it: what libdeflate
    // requires of the whole.
    bool finish() {
        std::uint8_t extra = 0;
        while (ok_ && !ended_) {
            z_.next_out = &extra;
            z_.avail_out = 1;
            step();
            if (z_.avail_out == 0) return false;  // more rows than the header says
        }
        if (!ended_ || z_.avail_in != 0) return false;
        return std::all_of(pieces_.begin() + static_cast<std::ptrdiff_t>(next_), pieces_.end(),
                           [](const Piece& piece) { return piece.length == 0; });
    }

private:
    // One call of inflate, with the next chunk's data once the last is used up. zlib may still have output to give
    // with no input left (the rest of a match), so it is called even then; it says when nothing can be done.
    void step() {
        while (z_.avail_in == 0 && next_ < pieces_.size()) {
            z_.next_in = pieces_[next_].data;
            z_.avail_in = static_cast<uInt>(pieces_[next_].length);
            ++next_;
        }
        const int status = inflate(&z_, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            ended_ = true;
            ok_ = false;  // nothing more to read
        } else if (status != Z_OK) {
            ok_ = false;  // damaged, or Z_BUF_ERROR: the data ended before the stream did
        }
    }

    const std::vector<Piece>& pieces_;
    std::size_t next_ = 0;  // the first chunk not yet given to zlib
    z_stream z_{};
    bool initialised_ = false, ok_ = false, ended_ = false;
};

// The common file's rows inflated as a stream into a window of longestRun filtered rows below the row above them,
// reconstructed and written out as they come: the picture's inflated rows are never held whole. Each row is written
// out only once the row after it is inflated and its filter type checked, and the last once the stream is known to
// end with it, as inflateWhole checks the whole: the same rows that libspng gives before a fault. False at the first
// fault (damaged data, a filter type past 4, data shorter or longer than the rows), the rows written out before it
// being the file's; nothing written out when the window cannot be allocated.
template <class Rows>
bool streamCommon(const std::vector<Piece>& pieces, std::size_t width, std::size_t height, std::size_t channels,
                  Rows& out) {
    const std::size_t rowLength = width * channels, stride = rowLength + 1, windowRows = std::min(height, longestRun);
    // The row above the window (zeros above the first row, then each window's last row, reconstructed but not yet
    // written out), then the window.
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(rowLength + windowRows * stride);
    } catch (const std::bad_alloc&) {  // libspng, with less memory, may still manage
        return false;
    }
    std::uint8_t* const above = buffer.data();
    std::uint8_t* const window = above + rowLength;
    RowStream stream(pieces);
    for (std::size_t y = 0; y < height;) {
        const std::size_t count = std::min(windowRows, height - y);
        if (!stream.read(window, count * stride)) return false;
        for (std::size_t k = 0; k < count; ++k)
            if (window[k * stride] > 4) return false;
        const bool last = y + count == height;
        if (last && !stream.finish()) return false;
        if (y > 0) writeRow(above, y - 1, width, channels, out);
        const std::uint8_t* lastRow =
            emitRows(window, stride, above, y, count, last ? count : count - 1, width, channels, out);
        std::memcpy(above, lastRow, rowLength);
        y += count;
    }
    return true;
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

    // Where row y goes: the rows before it are done, and it is at most a strip past the last one handed out. A
    // decoding started again from the top, after strips went out, passes over the rows handed out: they go to the
    // strip's first row, which is written again after them.
    std::uint8_t* row(std::size_t y) {
        if (sink_ && strip_.empty()) strip_.resize(stripRows_ * rowBytes_);  // on the first row: nothing held before
        if (y < first_) return strip_.data();
        return (sink_ ? strip_.data() : base_) + (y - first_) * rowBytes_;
    }
    // Row y is complete; a full strip, or the last, goes to the sink. Rows handed out already are not again.
    void done(std::size_t y) {
        if (y < first_) return;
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
    return decodeInto(rows, SIZE_MAX);
}

std::optional<Error> PngReader::decodeStrips(std::size_t stripRows, const StripSink& sink, std::size_t wholeUpTo) {
    Rows rows(width_, height_, stripRows, sink);
    return decodeInto(rows, wholeUpTo);
}

std::optional<Error> PngReader::decodeInto(Rows& out, std::size_t wholeUpTo) {
    spng_ctx* ctx = context_.get();
    auto failure = [](int status) {
        return Error{errorDomain, damaged, "Could not decode the picture: " + std::string(spng_strerror(status)) + "."};
    };
    if (bitDepth_ == 8 && !interlaced_ &&
        (colourType_ == SPNG_COLOR_TYPE_TRUECOLOR || colourType_ == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)) {
        const std::size_t channels = colourType_ == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
        const std::size_t rowLength = std::size_t{width_} * channels;
        std::optional<std::vector<Piece>> pieces;
        try {
            pieces = commonData(bytes_);
        } catch (const std::bad_alloc&) {  // libspng, with less memory, may still manage
        }
        if (pieces && out.inStrips() && height_ * (rowLength + 1) > wholeUpTo) {
            if (streamCommon(*pieces, width_, height_, channels, out)) return std::nullopt;
            // A fault midway. The file is read again from the top as decode() reads it, whole by libdeflate (which
            // takes some streams that zlib refuses) or else by libspng, and only the rows not yet handed out go out.
        }
        if (pieces) {
            std::optional<cpu::Buffer<std::uint8_t>> inflated;
            try {
                inflated = inflateWhole(*pieces, height_, rowLength);
            } catch (const std::bad_alloc&) {}
            if (inflated) {
                std::uint8_t* rows = inflated->data();
                emitRows(rows, rowLength + 1, rows + height_ * (rowLength + 1), 0, height_, height_, width_, channels,
                         out);
                return std::nullopt;
            }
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
