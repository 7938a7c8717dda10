// readFrame and writeFrame on a real photograph at 1920x1080 and 3840x2160 and on the network's 4x output,
// against libpng at its default settings; writePng at other compression settings, which is how its defaults were
// chosen.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/png.h"
#include "platform/image/encode.h"

namespace {

namespace fs = std::filesystem;

const char* const photograph = "/usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg";

struct Size { int width, height; };
const Size sizes[] = {{1920, 1080}, {3840, 2160}};

// Pictures made once per run with ImageMagick from the photograph, in a directory removed at exit.
struct Fixtures {
    fs::path directory;
    std::map<std::string, Raster> rasters;

    Fixtures() {
        std::string pattern = (fs::temp_directory_path() / "tarnvel-png-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
    }
    ~Fixtures() {
        for (auto& [name, raster] : rasters) raster.free();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // The photograph scaled to the size, as an 8- or 16-bit RGB PNG written by ImageMagick.
    fs::path input(Size size, int depth) {
        const fs::path path =
            directory / ("photo_" + std::to_string(size.width) + "_" + std::to_string(depth) + ".png");
        if (!fs::exists(path)) {
            const std::string command = "convert '" + std::string(photograph) + "' -resize " +
                                        std::to_string(size.width) + "x" + std::to_string(size.height) +
                                        "! -depth " + std::to_string(depth) + " 'PNG" +
                                        (depth == 16 ? "48" : "24") + ":" + path.string() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("ImageMagick failed: " + command);
        }
        return path;
    }

    // What writeFrame is given: 0 and 1 the photograph at the two sizes, 2 the network's 4x output of
    // the photograph at 480x270, made by upscale_image (built beside this bench); null when that fails.
    const Raster* picture(std::int64_t index) {
        const std::string key = std::to_string(index);
        if (!rasters.count(key)) {
            fs::path path = index == 2 ? directory / "network_4x.png" : input(sizes[index], 8);
            if (index == 2) {
                const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "upscale_image";
                std::string command = "'";  // built in steps: GCC 12 warns falsely on "'" + std::string
                command += tool.string() + "' '" + input({480, 270}, 8).string() + "' '" + path.string() +
                           "' 4 > /dev/null";
                if (std::system(command.c_str()) != 0) return nullptr;
            }
            rasters[key] = readFrame(path);
        }
        return &rasters[key];
    }
};

const char* const pictureNames[] = {"photograph 1920x1080", "photograph 3840x2160", "4x output 1920x1080"};

Fixtures& fixtures() {
    static Fixtures instance;
    return instance;
}

// libpng at its defaults (zlib level 6, adaptive filters), skipping the fourth byte in place, written with the same
// durability as writeFrame: flushed and synced.
std::size_t writeWithLibpng(const Raster& raster, const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(raster.width), static_cast<png_uint_32>(raster.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (std::int64_t y = 0; y < raster.height; ++y)
        png_write_row(png, static_cast<png_const_bytep>(raster.data) + y * raster.rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fflush(file);
    fsync(fileno(file));
    std::fclose(file);
    return fs::file_size(path);
}

void readRgbWithLibpng(const fs::path& path, std::vector<std::uint8_t>& rgbx) {
    FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_scale_16(png);
    png_set_filler(png, 255, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const std::size_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    rgbx.resize(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) png_read_row(png, &rgbx[y * width * 4], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
}

void setPixels(benchmark::State& state, Size size) {
    state.SetBytesProcessed(state.iterations() * std::int64_t{size.width} * size.height * 3);
}

// Arguments: index into sizes, bits per sample of the input.
void readFrameBench(benchmark::State& state) {
    const Size size = sizes[state.range(0)];
    const fs::path path = fixtures().input(size, static_cast<int>(state.range(1)));
    for (auto _ : state) {
        Raster raster = readFrame(path);
        benchmark::DoNotOptimize(raster.data);
        raster.free();
    }
    setPixels(state, size);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(readFrameBench)->ArgsProduct({{0, 1}, {8}})->Args({0, 16})->Unit(benchmark::kMillisecond);

void libpngReadBench(benchmark::State& state) {
    const Size size = sizes[state.range(0)];
    const fs::path path = fixtures().input(size, static_cast<int>(state.range(1)));
    std::vector<std::uint8_t> rgbx;
    for (auto _ : state) {
        readRgbWithLibpng(path, rgbx);
        benchmark::DoNotOptimize(rgbx.data());
    }
    setPixels(state, size);
}
BENCHMARK(libpngReadBench)->ArgsProduct({{0, 1}, {8}})->Args({0, 16})->Unit(benchmark::kMillisecond);

void setPixels(benchmark::State& state, const Raster& raster) {
    state.SetBytesProcessed(state.iterations() * raster.width * raster.height * 3);
}

// Argument: index of the picture.
void writeFrameBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("upscale_image failed");
    const fs::path path = fixtures().directory / "picture_writeFrame.png";
    for (auto _ : state) writeFrame(*raster, path);
    setPixels(state, *raster);
    const double libpngBytes =
        static_cast<double>(writeWithLibpng(*raster, fixtures().directory / "picture_libpng_size.png"));
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
    state.counters["size_vs_libpng"] = static_cast<double>(fs::file_size(path)) / libpngBytes;
    state.SetLabel(pictureNames[state.range(0)]);
}
BENCHMARK(writeFrameBench)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void libpngWriteBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("upscale_image failed");
    const fs::path path = fixtures().directory / "picture_libpng.png";
    std::size_t bytes = 0;
    for (auto _ : state) bytes = writeWithLibpng(*raster, path);
    setPixels(state, *raster);
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetLabel(pictureNames[state.range(0)]);
}
BENCHMARK(libpngWriteBench)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Other settings of our encoder, {level, strategy, filters}, the first being the default.
const platform::image::PngSettings candidates[] = {
    {},             // the default: run lengths after Paeth
    {1, 3, 32},     // run lengths after up
    {1, 2, 128},    // Huffman codes only, after Paeth
    {1, 3, 248},    // run lengths after any of the five filters, chosen per row
    {1, 0, 128},    // zlib's fastest matching after Paeth
    {2, 1, 128},    // level 2, filtered, after Paeth
    {2, 1, 248},    // level 2, filtered, after any filter
};

// Arguments: index of the picture, index into candidates.
void writePngSettingsBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("upscale_image failed");
    const auto& settings = candidates[state.range(1)];
    const fs::path path = fixtures().directory / "picture_settings.png";
    for (auto _ : state)
        if (platform::image::writePng(raster->buffer(), path, settings)) state.SkipWithError("writePng failed");
    setPixels(state, *raster);
    const double libpngBytes =
        static_cast<double>(writeWithLibpng(*raster, fixtures().directory / "picture_libpng_size.png"));
    state.counters["size_vs_libpng"] = static_cast<double>(fs::file_size(path)) / libpngBytes;
    state.SetLabel(std::string(pictureNames[state.range(0)]) + ", level " + std::to_string(settings.level) +
                   " strategy " + std::to_string(settings.strategy) + " filters " + std::to_string(settings.filters));
}
BENCHMARK(writePngSettingsBench)
    ->ArgsProduct({{0, 1, 2}, benchmark::CreateDenseRange(0, std::size(candidates) - 1, 1)})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
