#pragma once
// PNG frame files: input pictures into rasters, rasters into output pictures.
#include <filesystem>

#include "frames/raster.h"

// The file's first picture as a new raster (rowBytes = width * 4), which the caller frees: any PNG colour type
// and bit depth, samples as stored, 16 bits rounded to 8, the fourth byte 255. Fails with status 3: "Could not
// read NAME." when there is no PNG picture at path, "Could not decode NAME." when its data is damaged, truncated
// or too large. NAME is the last component of path.
Raster readFrame(const std::filesystem::path& path);

// Stores the first three bytes of each pixel as an 8-bit RGB PNG at path, replacing the file there only once the
// new one is complete. The raster stays the caller's, unchanged. Fails with status 5: "Could not create NAME."
// when the file cannot be made (no such directory, say), "Could not write NAME." when writing it fails.
void writeFrame(const Raster& raster, const std::filesystem::path& path);
