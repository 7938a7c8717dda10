#pragma once
// Writing 4-byte RGBx pixels as 8-bit RGB PNG files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/error.h"
#include "platform/files/durable.h"
#include "platform/imaging/view.h"
#include "platform/png/errors.h"

namespace platform::png {

// How the picture data is compressed. The defaults were chosen by measurement (bench/png/png_bench) on a
// photograph at 1920x1080 and 3840x2160 and on the network's 4x output: Paeth on every row and zlib's run-length
// matching take about a seventh of the time of libpng's defaults (level 6, adaptive filters) for files between 4%
// smaller and 3% larger. Choosing a filter per row, or longer matches, cost two to three times as long for at most
// a few percent.
struct PngSettings {
    int level = 1;      // zlib level, 0 to 9 (0 stores; the run-length strategy ignores the rest)
    int strategy = 3;   // zlib strategy: 0 default, 1 filtered, 2 Huffman codes only, 3 run lengths (made by
                        // deflateRuns, platform/png/deflate.h, with zlib's matches at several times its speed)
    int filters = 128;  // row filters, a mask: 8 none, 16 sub, 32 up, 64 average, 128 Paeth; of several, the
                        // one whose bytes sum least is chosen per row
};

// Writes the first three bytes of each 4-byte pixel as an 8-bit RGB PNG (colour type 2) at path. The file
// appears whole or not at all: it is written under a temporary name beside path and put in place
// (platform/files/durable.h), so that once this returns every reader sees the whole new file at path. On any
// failure before that the temporary is removed and an existing file at path is left as it was; a process killed
// while writing leaves its temporary behind, for files::removeAbandoned.
//
// `meanwhile`, when given, runs on the calling thread once the file is made, while the other threads compress
// the first rows: work that should neither wait for the picture nor slow down the frames around it.
// `written`, when given, gets the placed file, still open, for its sync; otherwise it is closed, and the system
// writes it to the disk in its own time.
std::optional<Error> writePng(const imaging::View& pixels, const std::filesystem::path& path,
                              const PngSettings& settings = {}, const std::function<void()>& meanwhile = {},
                              files::DurableFile* written = nullptr);

}  // namespace platform::png
