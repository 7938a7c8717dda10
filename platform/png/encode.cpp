#include "platform/png/encode.h"

#include <libdeflate.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu/cores.h"
#include "platform/cpu/pool.h"
#include "platform/files/durable.h"
#include "platform/files/files.h"
#include "platform/png/deflate.h"
#include "platform/png/paeth.h"
#include "platform/png/rgb_rows.h"

namespace platform::png {
namespace {

static_assert(Z_FILTERED == 1 && Z_RLE == 3);

Error writeError(std::int64_t code, const std::filesystem::path& path, const std::string& why) {
    const char* what = code == cannotCreate ? "Could not create " : "Could not write ";
    return Error{errorDomain, code, what + path.filename().string() + ": " + why + "."};
}

void putBigEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

uLong crcOf(uLong crc, const std::uint8_t* data, std::size_t length) {
    // Both zlib's and libdeflate's checksums return 0 for a null buffer, whatever the running value.
    if (length == 0) return crc;
    return libdeflate_crc32(static_cast<std::uint32_t>(crc), data, length);  // zlib's checksum, several times faster
}

// A chunk's opening: its data's length, then its type.
void putOpening(std::uint8_t* out, const char* type, std::size_t length) {
    putBigEndian(out, static_cast<std::uint32_t>(length));
    std::memcpy(out + 4, type, 4);
}

// The file's pieces in order, written in one call once they come to batchBytes. ext4 caches a write of 256 KB
// or more in large pages, in about half the time that the same bytes take in writes of one strip each (under
// 64 KB for 1920x1080); on tmpfs the two take the same.
constexpr std::size_t batchBytes = 1 << 18;

struct Output {
    int fd = -1;
    std::vector<iovec> pieces;
    std::size_t pending = 0;  // bytes in pieces
    int error = 0;            // errno of the first failed write

    void add(const std::uint8_t* data, std::size_t length) {
        pieces.push_back({const_cast<std::uint8_t*>(data), length});
        pending += length;
    }
    bool flush() {
        if (!error) error = files::writeAll(fd, pieces);
        pieces.clear();
        pending = 0;
        return !error;
    }
};

// PNG's row filters on packed RGB rows (3 bytes a pixel); `above` is the unfiltered row before, zeros for the
// first row of the picture.
enum Filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

void filterRow(Filter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t length,
               std::uint8_t* out) {
    constexpr std::size_t left = 3;
    switch (filter) {
        case none:
            std::memcpy(out, row, length);
            break;
        case sub:
            for (std::size_t i = 0; i < length; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - (i >= left ? row[i - left] : 0));
            break;
        case up:
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            break;
        case average:
            for (std::size_t i = 0; i < length; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - ((i >= left ? row[i - left] : 0) + above[i]) / 2);
            break;
        case paeth:
            paethFilter(row, above, length, out);
            break;
    }
}

// The filter of a mask of several: the one whose bytes, taken as signed, sum to the least (libpng's heuristic).
Filter chooseFilter(int mask, const std::uint8_t* row, const std::uint8_t* above, std::size_t length,
                    std::uint8_t* scratch) {
    Filter best = none;
    std::uint64_t bestSum = UINT64_MAX;
    for (Filter filter : {none, sub, up, average, paeth}) {
        if (!(mask & (8 << filter))) continue;
        filterRow(filter, row, above, length, scratch);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < length; ++i)
            sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(scratch[i])));
        if (sum < bestSum) bestSum = sum, best = filter;
    }
    return best;
}

// Rows are compressed in strips on every core, each strip a raw deflate stream of its own that ends on a byte
// boundary (a sync flush; the last strip finishes the stream), so that the strips joined in order form one
// zlib stream, whose checksum is combined from theirs. With run-length matching nothing reaches across rows, so
// strips cost no compression. Short strips start the writing early: the file is written in order, and that
// takes as long as compressing the strips after the first few on every core.
constexpr std::size_t stripRows = 16;

// A strip's chunk is written from one buffer, its opening and checksum around its data: the kernel copies
// larger pieces faster than an opening, the data and a checksum apart.
constexpr std::size_t chunkOpening = 8;

struct Strip {
    std::vector<std::uint8_t> bytes;  // the chunk's opening to come, then the compressed data
    uLong adler = 1;
    uLong crc = 0;           // of "IDAT" and the data, as its chunk's checksum
    std::size_t length = 0;  // uncompressed
    bool failed = false;
};

void compressStrip(const imaging::View& pixels, const PngSettings& settings, std::size_t firstRow, bool first,
                   bool last, Strip& strip) {
    const std::size_t endRow = std::min(pixels.height, firstRow + stripRows);
    const std::size_t rowLength = pixels.width * 3;
    const auto* base = static_cast<const std::uint8_t*>(pixels.data);
    std::vector<std::uint8_t> rows(2 * rowLength + rowLength), raw((endRow - firstRow) * (rowLength + 1));
    std::uint8_t* above = rows.data();
    std::uint8_t* current = above + rowLength;
    std::uint8_t* scratch = current + rowLength;
    if (firstRow > 0) packRgb(base + (firstRow - 1) * pixels.rowBytes, pixels.width, above);
    std::uint8_t* out = raw.data();
    const int mask = settings.filters & 248;
    for (std::size_t y = firstRow; y < endRow; ++y, out += rowLength + 1) {
        packRgb(base + y * pixels.rowBytes, pixels.width, current);
        Filter filter = none;
        if (mask && !(mask & (mask - 1))) {
            while (!(mask & (8 << filter))) filter = static_cast<Filter>(filter + 1);
        } else if (mask) {
            filter = chooseFilter(mask, current, above, rowLength, scratch);
        }
        out[0] = filter;
        filterRow(filter, current, above, rowLength, out + 1);
        std::swap(above, current);
    }
    strip.length = raw.size();
    strip.adler = libdeflate_adler32(1, raw.data(), raw.size());  // in vector instructions, unlike zlib's

    // zlib's header for a 32 KB window and fast compression opens the first strip; the checksum of the whole
    // data, known only once every strip is done, closes the last.
    const std::size_t opening = chunkOpening + (first ? 2 : 0);
    static const std::uint8_t idat[4] = {'I', 'D', 'A', 'T'};
    const auto finish = [&] {
        strip.crc = crcOf(crc32(0, idat, 4), strip.bytes.data() + chunkOpening, strip.bytes.size() - chunkOpening);
        strip.bytes.reserve(strip.bytes.size() + 8);  // the last one's stream checksum, and the chunk's
    };
    if (settings.strategy == Z_RLE && settings.level > 0) {
        // zlib's run-length matching is the same at every level above 0: our own encoder makes the same matches.
        strip.bytes.assign(opening, 0x78);
        if (first) strip.bytes[chunkOpening + 1] = 0x01;
        deflateRuns(raw.data(), raw.size(), last, strip.bytes);
        return finish();
    }

    z_stream stream{};
    if (deflateInit2(&stream, settings.level, Z_DEFLATED, -15, 8, settings.strategy) != Z_OK) {
        strip.failed = true;
        return;
    }
    strip.bytes.resize(opening + deflateBound(&stream, raw.size()) + 16);
    strip.bytes[chunkOpening] = 0x78;
    if (first) strip.bytes[chunkOpening + 1] = 0x01;
    stream.next_in = raw.data();
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = strip.bytes.data() + opening;
    stream.avail_out = static_cast<uInt>(strip.bytes.size() - opening);
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.failed = last ? status != Z_STREAM_END : status != Z_OK || stream.avail_in != 0;
    strip.bytes.resize(opening + stream.total_out);
    deflateEnd(&stream);
    finish();
}

}  // namespace

std::optional<Error> writePng(const imaging::View& pixels, const std::filesystem::path& path,
                              const PngSettings& settings, const std::function<void()>& meanwhile,
                              files::DurableFile* written) {
    // A PNG holds 1 to 2^31 - 1 pixels each way; a strip's data must fit zlib's unsigned int lengths.
    constexpr std::size_t largest = 0x7fffffff;
    if (pixels.width == 0 || pixels.height == 0 || pixels.width > largest || pixels.height > largest ||
        pixels.width > (std::size_t{1} << 31) / 3 / stripRows || pixels.rowBytes < pixels.width * 4 || !pixels.data)
        return writeError(cannotCreate, path, "these pixels cannot be stored as a PNG picture");
    if (path.filename().empty()) return writeError(cannotCreate, path, "no file name");
    if (settings.level < 0 || settings.level > 9 || settings.strategy < 0 || settings.strategy > 4)
        return writeError(cannotCreate, path, "no such compression setting");

    files::DurableFile file;  // its temporary goes with it on any failure
    Output output;
    auto fail = [&](const std::string& why) { return writeError(cannotWrite, path, why); };

    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[8 + 13 + 4];
    putOpening(header, "IHDR", 13);
    putBigEndian(header + 8, static_cast<std::uint32_t>(pixels.width));
    putBigEndian(header + 12, static_cast<std::uint32_t>(pixels.height));
    const std::uint8_t rest[5] = {8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, adaptive filtering, not interlaced
    std::memcpy(header + 16, rest, 5);
    putBigEndian(header + 21, static_cast<std::uint32_t>(crcOf(0, header + 4, 17)));
    output.add(signature, 8);
    output.add(header, sizeof header);

    // Strips are written in order while later ones are still being compressed, by whichever thread finishes the
    // next one due, in batches of batchBytes, once the calling thread has made the file; a strip's bytes are
    // kept until the batch that holds them is written. The checksum of the whole data is combined as they go
    // and closes the last.
    std::vector<Strip> strips((pixels.height + stripRows - 1) / stripRows);
    const auto finished = std::make_unique<std::atomic<bool>[]>(strips.size());
    std::atomic<std::size_t> due{0};
    std::size_t held = 0;  // the first strip whose bytes are kept
    std::mutex writing;
    uLong adler = 1;
    std::atomic<bool> broken{
        false};            // a strip failed or a write did: nothing more is written (read without the lock too)
    auto writeOut = [&] {  // with `writing` held
        broken = !output.flush();
        for (; held < due; ++held) std::vector<std::uint8_t>().swap(strips[held].bytes);
    };
    auto writeDue = [&] {  // with `writing` held
        for (std::size_t i = due; i < strips.size() && !broken && finished[i]; due = ++i) {
            Strip& strip = strips[i];
            if (strip.failed) {
                broken = true;
                break;
            }
            adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.length));
            if (i + 1 == strips.size()) {
                std::uint8_t checksum[4];
                putBigEndian(checksum, static_cast<std::uint32_t>(adler));
                strip.bytes.insert(strip.bytes.end(), checksum, checksum + 4);
                strip.crc = crc32(strip.crc, checksum, 4);
            }
            putOpening(strip.bytes.data(), "IDAT", strip.bytes.size() - chunkOpening);
            std::uint8_t closing[4];
            putBigEndian(closing, static_cast<std::uint32_t>(strip.crc));
            strip.bytes.insert(strip.bytes.end(), closing, closing + 4);
            output.add(strip.bytes.data(), strip.bytes.size());
            if (output.pending >= batchBytes) {
                due = i + 1;
                writeOut();
            }
        }
    };
    int createError = 0;
    // A thread that finds the lock taken leaves the strips due to its holder, which looks again after letting
    // go; whatever is left is written below, as are strips finished before the file was made.
    auto writeFinished = [&] {
        for (std::size_t k = due; k < strips.size() && finished[k] && writing.try_lock(); k = due) {
            const bool ready = output.fd >= 0;
            if (ready) writeDue();
            writing.unlock();
            if (!ready || broken) break;
        }
    };
    // The file is made, and `meanwhile` run, while the first strips are compressed, which takes longer.
    std::atomic<std::size_t> next{0};
    cpu::runOnThreads(int(std::min<std::size_t>(std::size_t(cpu::workingCores()), strips.size())), [&](int slot) {
        if (slot == 0) {
            {
                const std::lock_guard held(writing);
                createError = files::createTemporary(path, file);
                if (createError) broken = true;
                output.fd = file.fd();
            }
            if (meanwhile && !broken) meanwhile();
            writeFinished();
        }
        for (std::size_t i = next++; i < strips.size() && !broken; i = next++) {
            compressStrip(pixels, settings, i * stripRows, i == 0, i + 1 == strips.size(), strips[i]);
            finished[i] = true;
            writeFinished();
        }
    });
    if (output.fd < 0) return writeError(cannotCreate, path, files::describe(createError));
    writeDue();
    for (const Strip& strip : strips)
        if (strip.failed) return fail("out of memory");
    static const std::uint8_t end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    if (!broken) {
        output.add(end, sizeof end);
        writeOut();
    }
    if (broken) return fail(std::strerror(output.error));
    if (const int code = files::place(file)) return fail(files::describe(code));
    if (written) *written = std::move(file);
    return std::nullopt;
}

}  // namespace platform::png
