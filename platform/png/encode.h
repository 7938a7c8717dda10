#pragma once
// Writing 4-byte RGBx pixels as 8-bit RGB PNG files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/imaging/view.h"
#include "platform/png/errors.h"

namespace platform::png {

// How the picture data is compressed. The defaults were chosen by measurement (bench/png/png_bench) on a
// photograph at 1920x1080 and 3840x2160 and on the network's 4x output: Paeth on every row and zlib's run-length
// matching take about a seventh of the time of libpng's defaults (level 6, adaptive filters) for files between 4%
// smaller and 3% larger. Choosing a filter per row, or longer matches, cost two to three times as long for at most
// a few percent.
struct PngSettings {
    int level = 1;        // zlib level, 0 to 9 (0 stores; the run-length strategy ignores the rest)
    int strategy = 3;     // zlib strategy: 0 default, 1 filtered, 2 Huffman codes only, 3 run lengths (made by
                          // deflateRuns, platform/png/deflate.h, with zlib's matches at several times its speed)
    int filters = 128;    // row filters, a mask: 8 none, 16 sub, 32 up, 64 average, 128 Paeth; of several, the
                          // one whose bytes sum least is chosen per row
};

// Writes the first three bytes of each 4-byte pixel as an 8-bit RGB PNG (colour type 2) at path. The file
// appears whole or not at all: it is written under a temporary name in the same directory and renamed into
// place, so that once this returns every reader sees the whole new file at path. The system writes it to disk
// in its own time, or sooner after startWriteBack: the file survives a power loss once syncFile and then
// syncNames have returned for it. On
// any failure before the rename the temporary file is removed and an existing file at path is left as it was; a
// process killed while writing leaves its temporary file behind, for removeAbandoned.
//
// `meanwhile`, when given, runs on the calling thread once the file is made, while the other threads compress
// the first rows: work that should neither wait for the picture nor slow down the frames around it.
std::optional<Error> writePng(const imaging::View& pixels, const std::filesystem::path& path,
                              const PngSettings& settings = {}, const std::function<void()>& meanwhile = {});

// Starts writing the file at path to disk and returns without waiting, so that little is left for syncFile. Only
// a hint: a file that cannot be opened is left to the system, and syncFile waits for every byte either way.
void startWriteBack(const std::filesystem::path& path);

// Waits until the contents of the file at path are on the disk. A cannotWrite error when the file cannot be
// opened or its data could not be written.
std::optional<Error> syncFile(const std::filesystem::path& path);

// Waits until the names of the files in directory are on the disk, renames included. A directory that cannot be
// opened for reading, or whose file system cannot sync directories, is left to the system's own writing; a
// cannotWrite error when the sync fails.
std::optional<Error> syncNames(const std::filesystem::path& directory);

// Removes the temporary files in directory that writePng made for a file whose name `ours` accepts and whose
// writer is gone; every other file, and the temporary file of a writer still running, stays.
void removeAbandoned(const std::filesystem::path& directory, const std::function<bool(const std::string&)>& ours);

}  // namespace platform::png
