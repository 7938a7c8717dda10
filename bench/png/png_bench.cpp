// readFrame and writeFrame on a real photograph at 1920x1080 and 3840x2160 and on the network's 4x output,
// against libpng at its default settings and against libdeflate (one stream on one thread, as it has no way to
// join streams made in parallel); writePng at other compression settings, which is how its defaults were chosen;
// PngReader on writePng's own pictures, whole and in strips, as the video program reads them: time and peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/png.h"
#include "platform/png/decode.h"
#include "platform/png/encode.h"
#include "platform/png/paeth.h"
#include "platform/png/rgb_rows.h"

namespace {

namespace fs = std::filesystem;

const char* const photograph = "/usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg";

struct Size {
    int width, height;
};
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
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // The photograph scaled to the size, as an 8- or 16-bit RGB PNG written by ImageMagick.
    fs::path input(Size size, int depth) {
        const fs::path path =
            directory / ("photo_" + std::to_string(size.width) + "_" + std::to_string(depth) + ".png");
        if (!fs::exists(path)) {
            const std::string command = "convert '" + std::string(photograph) + "' -resize " +
                                        std::to_string(size.width) + "x" + std::to_string(size.height) + "! -depth " +
                                        std::to_string(depth) + " 'PNG" + (depth == 16 ? "48" : "24") + ":" +
                                        path.string() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("ImageMagick failed: " + command);
        }
        return path;
    }

    // What writeFrame is given: 0 and 1 the photograph at the two sizes, 2 the network's 4x output of
    // the photograph at 480x270, made by the worker (built beside this bench) with a model store of
    // the bench's own; null when that fails.
    const Raster* picture(std::int64_t index) {
        const std::string key = std::to_string(index);
        if (!rasters.count(key)) {
            fs::path path = index == 2 ? directory / "network" / "picture_000000.png" : input(sizes[index], 8);
            if (index == 2) {
                const fs::path worker =
                    fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnvel-video-upscaler";
                const fs::path in = directory / "photograph";
                fs::create_directories(in);
                fs::create_directories(path.parent_path());
                fs::copy_file(input({480, 270}, 8), in / "frame_000000.png", fs::copy_options::overwrite_existing);
                std::string command = "XDG_DATA_HOME='";  // built in steps: GCC 12 warns falsely on "'" + std::string
                command += (directory / "store").string() + "' '" + worker.string() + "' upscale --input '" +
                           in.string() + "' --output '" + path.parent_path().string() +
                           "' --frames 1 --width 1920 --height 1080 > /dev/null";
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

// libpng at its defaults (zlib level 6, adaptive filters), skipping the fourth byte in place, written as writeFrame
// writes: flushed, its writing to disk started but not waited for.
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
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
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
    if (!raster) return state.SkipWithError("the worker failed");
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
    if (!raster) return state.SkipWithError("the worker failed");
    const fs::path path = fixtures().directory / "picture_libpng.png";
    std::size_t bytes = 0;
    for (auto _ : state) bytes = writeWithLibpng(*raster, path);
    setPixels(state, *raster);
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetLabel(pictureNames[state.range(0)]);
}
BENCHMARK(libpngWriteBench)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Paeth on every row, as writeFrame does, then the whole picture as one zlib stream by libdeflate at a level,
// written with one write, its writing to disk started as writeFrame does. Returns the file's size.
std::size_t writeWithLibdeflate(const Raster& raster, const fs::path& path, int level,
                                std::vector<std::uint8_t>& filtered, std::vector<std::uint8_t>& packed) {
    const std::size_t width = std::size_t(raster.width), height = std::size_t(raster.height), row = width * 3;
    filtered.resize(height * (row + 1));
    std::vector<std::uint8_t> previous(row, 0), current(row);
    for (std::size_t y = 0; y < height; ++y) {
        const auto* source = static_cast<const std::uint8_t*>(raster.data) + y * std::size_t(raster.rowBytes);
        platform::png::packRgb(source, width, current.data());
        std::uint8_t* out = &filtered[y * (row + 1)];
        out[0] = 4;
        platform::png::paethFilter(current.data(), previous.data(), row, out + 1);
        std::swap(previous, current);
    }
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, filtered.size());
    const std::size_t header = 8 + 25, trailer = 12 + 12;
    packed.resize(header + 8 + bound + 4 + trailer);
    std::uint8_t* p = packed.data();
    auto be = [](std::uint8_t* at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(p, signature, 8);
    std::uint8_t* ihdr = p + 8;
    be(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    be(ihdr + 8, std::uint32_t(width));
    be(ihdr + 12, std::uint32_t(height));
    const std::uint8_t rest[5] = {8, 2, 0, 0, 0};
    std::memcpy(ihdr + 16, rest, 5);
    be(ihdr + 21, std::uint32_t(crc32(0, ihdr + 4, 17)));
    std::uint8_t* idat = p + header;
    const std::size_t length = libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), idat + 8, bound);
    libdeflate_free_compressor(compressor);
    if (length == 0) throw std::runtime_error("libdeflate failed");
    be(idat, std::uint32_t(length));
    std::memcpy(idat + 4, "IDAT", 4);
    be(idat + 8 + length, std::uint32_t(crc32(0, idat + 4, uInt(length + 4))));
    std::uint8_t* iend = idat + 12 + length;
    be(iend, 0);
    std::memcpy(iend + 4, "IEND", 4);
    be(iend + 8, std::uint32_t(crc32(0, iend + 4, 4)));
    const std::size_t total = std::size_t(iend + 12 - p);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, p, total) != ssize_t(total)) throw std::runtime_error("cannot write " + path.string());
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    return total;
}

// Arguments: index of the picture, libdeflate's level.
void libdeflateWriteBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("the worker failed");
    const fs::path path = fixtures().directory / "picture_libdeflate.png";
    std::vector<std::uint8_t> filtered, packed;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = writeWithLibdeflate(*raster, path, int(state.range(1)), filtered, packed);
    setPixels(state, *raster);
    // Read back with our reader: the file must hold the same pixels.
    Raster back = readFrame(path);
    bool same = back.width == raster->width && back.height == raster->height;
    for (std::int64_t y = 0; same && y < raster->height; ++y)
        for (std::int64_t x = 0; same && x < raster->width; ++x)
            same = std::memcmp(static_cast<const std::uint8_t*>(back.data) + y * back.rowBytes + x * 4,
                               static_cast<const std::uint8_t*>(raster->data) + y * raster->rowBytes + x * 4, 3) == 0;
    if (!same) return state.SkipWithError("libdeflate's file does not read back the same");
    const fs::path ours = fixtures().directory / "picture_writeFrame_size.png";
    writeFrame(*raster, ours);
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["size_vs_writeFrame"] = static_cast<double>(bytes) / static_cast<double>(fs::file_size(ours));
    state.SetLabel(std::string(pictureNames[state.range(0)]) + ", level " + std::to_string(state.range(1)));
}
BENCHMARK(libdeflateWriteBench)->ArgsProduct({{0, 1, 2}, {1, 2, 4}})->Unit(benchmark::kMillisecond);

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when missing.
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// What one run of `read` makes resident at its peak, above what was resident before, in MiB: with the memory freed
// earlier given back first and the peak reset, all that it allocates and touches. -1 where the peak cannot be
// reset.
double peakMiB(const std::function<void()>& read) {
    malloc_trim(0);
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) return -1;
    const long before = statusKiB("VmRSS");
    if (statusKiB("VmHWM") > before + 1024) return -1;
    read();
    return static_cast<double>(statusKiB("VmHWM") - before) / 1024;
}

// The video program's reading: the photograph at each size as writePng stores it by default (Paeth on every row,
// strips of IDAT), read back whole with decode() or in strips of 16 or 32 rows (the video program's) with
// decodeStrips(). The file is read from the page cache each time, as the video program reads a picture the worker
// has just written. peak_MiB is what one reading holds at its peak besides the caller's pixels or strip copy: the
// file, the inflated rows or their window, the strip.
// Arguments: index of the picture (0 or 1); 0 for decode(), else the rows of a strip; 1 to inflate whole in strips
// too, whatever the size (as before pictures over largestWholeInflation were streamed), else 0.
void readPictureBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("no picture");
    const fs::path path = fixtures().directory / ("picture_read_" + std::to_string(state.range(0)) + ".png");
    if (!fs::exists(path) && platform::png::writePng(raster->view(), path, {}))
        return state.SkipWithError("writePng failed");
    const std::size_t width = std::size_t(raster->width), height = std::size_t(raster->height);
    const std::size_t stripRows = std::size_t(state.range(1));
    const std::size_t wholeUpTo = state.range(2) ? SIZE_MAX : platform::png::largestWholeInflation;
    std::vector<std::uint8_t> pixels(stripRows ? 0 : width * height * 4), strip(width * 4 * stripRows);
    bool failed = false;
    auto read = [&] {
        auto opened = platform::png::PngReader::open(path);
        if (!std::holds_alternative<platform::png::PngReader>(opened)) {
            failed = true;
            return;
        }
        auto& reader = std::get<platform::png::PngReader>(opened);
        std::optional<platform::Error> error;
        if (stripRows == 0) {
            error = reader.decode({pixels.data(), height, width, width * 4});
        } else {
            error = reader.decodeStrips(
                stripRows,
                [&](std::size_t, std::size_t count, const std::uint8_t* rows, std::size_t rowBytes) {
                    for (std::size_t y = 0; y < count; ++y)
                        std::memcpy(&strip[y * width * 4], rows + y * rowBytes, width * 4);
                },
                wholeUpTo);
        }
        failed = failed || error;
        benchmark::DoNotOptimize(pixels.data());
        benchmark::DoNotOptimize(strip.data());
    };
    read();  // the file into the page cache, the caller's buffers touched
    const double peak = peakMiB(read);
    for (auto _ : state) read();
    if (failed) return state.SkipWithError("decoding failed");
    state.SetBytesProcessed(state.iterations() * std::int64_t(width * height * 3));
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
    state.counters["peak_MiB"] = peak;
    state.SetLabel(std::string(pictureNames[state.range(0)]) +
                   (stripRows ? ", in strips of " + std::to_string(stripRows) : std::string(", whole")) +
                   (state.range(2) ? ", inflated whole" : ""));
}
BENCHMARK(readPictureBench)
    ->ArgsProduct({{0, 1}, {0, 16, 32}, {0}})
    ->Args({1, 16, 1})
    ->Args({1, 32, 1})
    ->Unit(benchmark::kMillisecond);

// Other settings of our encoder, {level, strategy, filters}, the first being the default.
const platform::png::PngSettings candidates[] = {
    {},           // the default: run lengths after Paeth
    {1, 3, 32},   // run lengths after up
    {1, 2, 128},  // Huffman codes only, after Paeth
    {1, 3, 248},  // run lengths after any of the five filters, chosen per row
    {1, 0, 128},  // zlib's fastest matching after Paeth
    {2, 1, 128},  // level 2, filtered, after Paeth
    {2, 1, 248},  // level 2, filtered, after any filter
};

// Arguments: index of the picture, index into candidates.
void writePngSettingsBench(benchmark::State& state) {
    const Raster* raster = fixtures().picture(state.range(0));
    if (!raster) return state.SkipWithError("the worker failed");
    const auto& settings = candidates[state.range(1)];
    const fs::path path = fixtures().directory / "picture_settings.png";
    for (auto _ : state)
        if (platform::png::writePng(raster->view(), path, settings)) state.SkipWithError("writePng failed");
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
