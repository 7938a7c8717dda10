#pragma once
// The test clips, pictures read back, and ffmpeg as the independent decoder that results are compared with.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/png/decode.h"
#include "upscale-video/names.h"
#include "upscale-video/status.h"

namespace clips {

// Runs f, failing the test with the message of a video::Stop it throws.
template <class F>
bool succeeds(F f) {
    try {
        f();
        return true;
    } catch (const video::Stop& stop) {
        ADD_FAILURE() << stop.message << " (status " << stop.status << ")";
        return false;
    }
}

inline std::filesystem::path clip(const std::string& name) {
    return std::filesystem::path(TARNVEL_TEST_DATA_DIR) / "clips" / name;
}
// The folder's frame_NNNNNN.png of this index.
inline std::filesystem::path frameFile(const std::filesystem::path& folder, std::int64_t index) {
    return folder / video::numberedName("frame", index);
}
inline const std::filesystem::path cockatoo = "/usr/lib/python3/dist-packages/imageio/resources/images/cockatoo.mp4";

// An RGB picture, 3 bytes a pixel.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

inline Picture readPicture(const std::filesystem::path& path) {
    auto opened = platform::png::PngReader::open(path);
    if (auto* error = std::get_if<platform::Error>(&opened)) throw std::runtime_error(error->description);
    auto& reader = std::get<platform::png::PngReader>(opened);
    Picture picture{static_cast<int>(reader.width()), static_cast<int>(reader.height()), {}};
    std::vector<std::uint8_t> rgbx(static_cast<std::size_t>(picture.width) * picture.height * 4);
    if (auto error = reader.decode({rgbx.data(), reader.height(), reader.width(), reader.width() * 4}))
        throw std::runtime_error(error->description);
    picture.rgb.resize(rgbx.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < rgbx.size(); i += 4, j += 3)
        for (int c = 0; c < 3; ++c) picture.rgb[j + c] = rgbx[i + c];
    return picture;
}

// Standard output of a shell command; throws when it fails.
inline std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

inline std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    text += path.string();
    text += "'";
    return text;
}

// Frames [first, first + count) of a clip as ffmpeg's own decoder and scaler give them in RGB, with the
// matrix and range named explicitly.
inline std::vector<Picture> ffmpegFrames(const std::filesystem::path& file, int first, int count, int width, int height,
                                         const std::string& matrix, const std::string& range) {
    std::string raw =
        run("ffmpeg -nostdin -v error -i " + quoted(file) + " -vf \"select='between(n," + std::to_string(first) + "," +
            std::to_string(first + count - 1) + ")',scale=in_color_matrix=" + matrix + ":in_range=" + range +
            ":out_range=full:flags=accurate_rnd+full_chroma_int,format=rgb24\" -fps_mode passthrough"
            " -f rawvideo -");
    std::size_t size = static_cast<std::size_t>(width) * height * 3;
    if (raw.size() != size * count) throw std::runtime_error("ffmpeg gave " + std::to_string(raw.size()) + " bytes");
    std::vector<Picture> pictures;
    for (int i = 0; i < count; ++i)
        pictures.push_back(
            {width, height, std::vector<std::uint8_t>(raw.begin() + i * size, raw.begin() + (i + 1) * size)});
    return pictures;
}

// The frame index that the indexed clips draw in their top 16 rows: bit b is the square at x = 32b.
inline int stampedIndex(const Picture& picture) {
    int index = 0;
    for (int bit = 0; bit < 10; ++bit) {
        int sum = 0;
        for (int y = 4; y < 12; ++y)
            for (int x = 32 * bit + 8; x < 32 * bit + 24; ++x) sum += picture.at(x, y)[1];
        if (sum / (8 * 16) > 128) index |= 1 << bit;
    }
    return index;
}

// Presentation times of the video stream's packets in stream units, sorted, as ffprobe reads them.
inline std::vector<std::int64_t> ffprobeTimes(const std::filesystem::path& file, const std::string& entries = "pts") {
    std::string out =
        run("ffprobe -v error -select_streams v:0 -show_entries packet=" + entries + " -of csv=p=0 " + quoted(file));
    std::vector<std::int64_t> times;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) times.push_back(std::stoll(out.substr(at, end - at)));
        at = end + 1;
    }
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace clips
