#pragma once
// PNG frame files: input pictures into rasters, rasters into output pictures.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "frames/raster.h"
#include "platform/files/durable.h"

// The width and height of the file's first picture, from its header, once the file has passed every check
// that needs no decoding (signature, header, chunk layout, end marker); no pixel memory is allocated. Fails
// as readFrame does; damage inside the picture data shows only when the picture is read.
std::pair<std::int64_t, std::int64_t> frameSize(const std::filesystem::path& path);

// The file's first picture as a new raster (rowBytes = width * 4): any PNG colour type
// and bit depth, samples as stored, 16 bits rounded to 8, the fourth byte 255. accept, when given, sees the
// header's width and height before the rest of the file is read, and throws to refuse the picture; when the
// file was replaced meanwhile by one of another size, it sees that size too, before it is decoded. Fails with
// status 3: "Could not read NAME." when there is no PNG picture at path, "Could not decode NAME." when its data
// is damaged, truncated or too large. NAME is the last component of path.
Raster readFrame(const std::filesystem::path& path,
                 const std::function<void(std::int64_t width, std::int64_t height)>& accept = {});

// Stores the first three bytes of each pixel as an 8-bit RGB PNG at path, replacing the file there only once the
// new one is complete: when it returns, the whole picture is at path for every reader. The raster stays the
// caller's, unchanged. With unsynced, the picture is kept open there for syncFrames, which makes it last without
// opening it by its name again, and the disk's writing of the picture kept before it is started meanwhile,
// without waiting for it, so that less is left for syncFrames. Fails with status 5: "Could not create NAME."
// when the file cannot be made (no such directory, say), "Could not write NAME." when writing it fails, or when
// unsynced, full, synced its oldest picture to make room and that failed, NAME then being that picture's.
void writeFrame(const Raster& raster, const std::filesystem::path& path, platform::files::Unsynced* unsynced = nullptr);

// Makes the pictures kept in unsynced, and their folder, last through a power loss. Fails with status 5, "Could
// not write NAME.", naming the first picture that cannot be synced, or the last one written when the folder
// cannot be.
void syncFrames(platform::files::Unsynced& unsynced);
