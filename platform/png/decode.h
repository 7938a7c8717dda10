#pragma once
// Reading PNG files into 4-byte RGBx pixels: red, green, blue, then 255.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/imaging/view.h"
#include "platform/png/errors.h"

struct spng_ctx;

namespace platform::png {

// Pictures wider or higher than this are refused before any pixel memory is allocated.
inline constexpr std::uint32_t largestSide = 16384;

// Files longer than this are refused before they are read, so that no file can make the reader hold more.
// A video frame of 1920x1080 at 16 bits with alpha is 16.6 MB of pixel data, and libspng keeps at most 64 MB of
// ancillary chunks (the limits set in parse).
inline constexpr std::uint64_t largestFile = std::uint64_t{256} << 20;

// The most inflated rows that decodeStrips holds whole: 1920x1080 RGB is 6.2 MB of them and 3840x2160 RGB 25 MB.
inline constexpr std::size_t largestWholeInflation = std::size_t{16} << 20;

// A PNG file whose header has been read; decoding is a second step so that the caller can allocate the
// pixel memory in between, knowing the size.
class PngReader {
public:
    // The width and height that the file's header states, from its first 33 bytes alone, so that a caller can
    // refuse a picture before the file is read. Reports notPng as open does for a file without an intact header.
    static std::variant<std::pair<std::uint32_t, std::uint32_t>, Error> size(const std::filesystem::path& path);
    // Reads the whole file and its header. Reports notPng, or damaged for a file longer than largestFile or a
    // header that asks for a picture larger than largestSide or than the file's compressed data could possibly
    // hold.
    static std::variant<PngReader, Error> open(const std::filesystem::path& path);
    // The same for a file already in memory; name is what error descriptions call it.
    static std::variant<PngReader, Error> parse(std::vector<std::uint8_t> file, const std::string& name);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Decodes the first picture into pixels (width() x height(), rowBytes >= width() * 4): every colour type
    // and bit depth, interlaced or not, samples as stored (no gamma or colour conversion), 16-bit samples
    // rounded to 8 bits, palette transparency and alpha ignored, the fourth byte 255. Reads the file to its
    // end, so damage after the pixel data is reported too. Call once; on an error the pixels are undefined.
    std::optional<Error> decode(const imaging::View& pixels);

    // Receives the picture top to bottom, a strip of rows at a time: rows [first, first + count) as RGBx
    // pixels (as decode() writes them), rowBytes apart. The buffer is only valid during the call.
    using StripSink =
        std::function<void(std::size_t first, std::size_t count, const std::uint8_t* pixels, std::size_t rowBytes)>;
    // decode() in strips of at most stripRows rows (the last may be shorter; 0 is taken as 1), each given to sink
    // as soon as it is decoded, holding one strip of RGBx at a time. Same pixels and errors as decode(); after an
    // error, the strips given so far are all there is, and no strip is given twice. Call once, instead of decode().
    //
    // Meanwhile an interlaced picture's RGBx is held whole, and so are an 8-bit RGB or RGBA file's inflated rows
    // (a filter type byte and 3 or 4 bytes a pixel each) up to wholeUpTo bytes in all, as libdeflate inflates only
    // whole buffers. Larger ones are inflated by zlib as a stream into a window of 16 rows, at about 1.4 times the
    // time. Their file's chunks and checksums are still checked before the first strip, but damaged compressed data
    // or a wrong filter type is found only where it lies, after the strips above it were given. The file is then
    // read again from the top as decode() reads it, and only the rows after those given go out: the outcome and the
    // error are decode()'s. As libspng does, a row goes out only once the row below it is inflated and its filter
    // type checked, and the last once the stream has ended, so that the strips before an error are those of a
    // smaller picture.
    std::optional<Error> decodeStrips(std::size_t stripRows, const StripSink& sink,
                                      std::size_t wholeUpTo = largestWholeInflation);

private:
    class Rows;  // where decoded rows go: the caller's pixels, or strips for a sink
    std::optional<Error> decodeInto(Rows& out, std::size_t wholeUpTo);
    using Context = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;
    PngReader(std::vector<std::uint8_t> bytes, Context context);

    std::vector<std::uint8_t> bytes_;  // the whole file: the context reads from it
    Context context_;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint8_t bitDepth_ = 0, colourType_ = 0;
    bool interlaced_ = false;
};

}  // namespace platform::png
