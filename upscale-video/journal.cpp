/*
 * Keeps a job's state on disk so that a later run, or several processes sharing one folder, can go
 * on from the chunks already done. Opening the journal clears what dead processes left and settles
 * plan.json, by writing it or by comparing it with the plan at hand. Each chunk then goes through
 * startChunk, an encoder that puts the segment in place, and finishChunk, whose marker makes it
 * count. Nothing about progress is held in memory: finished and missing read the folder anew at
 * each call. Failed writes of the plan, a marker or a folder end in a Stop with diskError.
 */
#include "upscale-video/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/durable.h"
#include "platform/files/files.h"
#include "platform/superres/models/sha256.h"
#include "upscale-video/status.h"

namespace video {

namespace fs = std::filesystem;

namespace {

// One MiB: how much of each end of the source is hashed, and the size of the read buffer.
constexpr std::int64_t hashedBytes = 1 << 20;

[[noreturn]] void cannotWrite(const fs::path& path, int code) {
    throw Stop{"Could not write " + path.string() + ": " + platform::files::describe(code) + ".", diskError};
}

// Pads to at least six digits, so that names sort in chunk order: 3 gives "000003". A longer
// number keeps all its digits, 1234567 staying as it is.
std::string number6(std::int64_t k) {
    char text[32];
    std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(k));
    return text;
}

// The file written whole under a shared temporary of this process, synced, and then given its name:
// by rename, which replaces what is there, or with `exclusive` only where nothing has the name yet,
// which fails with EEXIST when another process was first (returned, not thrown).
int writeDurably(const fs::path& path, const std::string& text, bool exclusive = false) {
    namespace files = platform::files;
    files::DurableFile file;
    int code = files::createSharedTemporary(path, file, 0644);
    if (!code) code = files::writeAll(file.fd(), text.data(), text.size());
    if (!code) code = files::syncFile(file);
    if (!code) code = exclusive ? files::placeExclusive(file) : files::place(file);
    if (exclusive && code == EEXIST) return EEXIST;
    if (code) cannotWrite(path, code);
    // Syncing the file secures its contents, not its name; the folder has to be synced too for the
    // new name to survive a crash.
    if (int synced = files::syncFolder(path.parent_path())) cannotWrite(path.parent_path(), synced);
    return 0;
}

// A folder that exists already is no error, so several processes may make the same one at once.
void makeFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) cannotWrite(path, error.value());
}

// A file that cannot be read gives an empty text. The callers parse without exceptions, so a
// missing or damaged file becomes a discarded JSON value, which equals no plan and is no valid
// marker.
std::string readText(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::files::readFile(path, bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
}

// Every value here takes part in the comparison of plans, so a change in any of them, even the
// encoder's thread count, makes a different job. Width and height become a two-number array.
nlohmann::json planJson(const Plan& plan) {
    return {{"program", "tarnvel-upscale-video"},
            {"version", 1},
            {"source",
             {{"size", plan.source.size},
              {"modified", plan.source.modified},
              {"head_sha256", plan.source.head},
              {"tail_sha256", plan.source.tail}}},
            {"frames", plan.frames},
            {"chunk", plan.chunk},
            {"output", {plan.width, plan.height}},
            {"model", plan.model},
            {"encoding",
             {{"codec", plan.encoding.codec},
              {"quality", plan.encoding.quality},
              {"size", {plan.encoding.width, plan.encoding.height}},
              {"threads", plan.encoding.threads}}}};
}

// A phrase naming what differs between two plans, for the sentences that say why a plan is not taken.
std::string difference(const nlohmann::json& found, const nlohmann::json& wanted) {
    if (!found.is_object() || found.value("program", "") != "tarnvel-upscale-video") return "another job";
    if (found.value("source", nlohmann::json()) != wanted["source"]) return "another or a changed source";
    // Names the top-level keys that differ: plans with another chunk length and another model give
    // "other options (chunk, model)".
    std::string keys;
    for (const auto& [key, value] : wanted.items())
        if (!found.contains(key) || found[key] != value) keys += (keys.empty() ? "" : ", ") + key;
    return "other options (" + keys + ")";
}

// The chunk folders of processes on this host that are gone; other hosts' are left alone, as those
// processes may still be at work.
void removeAbandonedChunks(const fs::path& work) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("chunk-", 0) != 0) continue;
        // The first dot ends the chunk number, so for "chunk-000003.HOST.PID" the tag tested is
        // "HOST.PID", and a host name with dots in it stays whole.
        const std::size_t dot = name.find('.');
        if (dot != std::string::npos && platform::files::processGone(std::string_view(name).substr(dot + 1)))
            fs::remove_all(entry.path(), error);
    }
}

// What the job keeps in its folder: anything else there means the folder is not the job's.
bool ofTheJob(const std::string& name) {
    return name == "plan.json" || name == "segments" || name == "done" || name.rfind("chunk-", 0) == 0 ||
           name.rfind(".plan.json.tmp.", 0) == 0 || name.rfind("plan.json.tmp.", 0) == 0;
}

// Removes just the names that belong to a job and leaves the rest. The first entry that cannot be
// removed ends it with a Stop.
void empty(const fs::path& work) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error))
        if (ofTheJob(entry.path().filename().string())) {
            fs::remove_all(entry.path(), error);
            if (error) cannotWrite(entry.path(), error.value());
        }
}

}  // namespace

Identity identify(const fs::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        // Saved before close, which may set errno itself.
        const int code = errno;
        if (fd >= 0) ::close(fd);
        throw Stop{"Could not read " + source.string() + ": " + std::strerror(code) + ".", inputError};
    }
    Identity identity;
    identity.size = info.st_size;
    identity.modified = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    std::vector<char> buffer(hashedBytes);
    // Hashes up to 1 MiB from offset. pread may return less than asked, so it loops until it has
    // everything or the file ends. A source of 1.5 MiB has its head read from 0 and its tail from
    // 0.5 MiB, overlapping; one of at most 1 MiB gives the same hash twice. A change in the middle
    // shows only through size or modification time.
    auto hash = [&](std::int64_t offset) {
        platform::superres::Sha256 sha;
        const std::int64_t want = std::min(hashedBytes, identity.size - offset);
        std::int64_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buffer.data() + got, want - got, offset + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        sha.update(buffer.data(), got);
        return sha.hexDigest();
    };
    identity.head = hash(0);
    identity.tail = hash(std::max<std::int64_t>(0, identity.size - hashedBytes));
    ::close(fd);
    return identity;
}

Journal::Journal(fs::path work, const Plan& plan, bool shared, const std::function<void(const std::string&)>& notice)
    : work_(std::move(work)), plan_(plan) {
    std::error_code error;
    if (fs::exists(work_, error) && !fs::is_directory(work_, error))
        throw Stop{"The work folder " + work_.string() + " is a file.", usageError};
    makeFolder(work_);
    const fs::path planFile = work_ / "plan.json";
    // Without a plan, the folder must hold nothing foreign, since a mismatch further down empties
    // it. Names of the job are accepted, as another process may be opening the same folder right
    // now.
    if (!fs::exists(planFile, error)) {
        for (const auto& entry : fs::directory_iterator(work_, error))
            if (!ofTheJob(entry.path().filename().string()))
                throw Stop{"The work folder " + work_.string() +
                               " holds other files; give an empty or a new folder with --work.",
                           usageError};
    }
    // What killed processes of this host left: their chunks, and the temporaries of the plan, the
    // segments and the markers.
    removeAbandonedChunks(work_);
    platform::files::removeAbandoned(work_, [](const std::string& name) { return name == "plan.json"; });
    for (const char* folder : {"segments", "done"})
        platform::files::removeAbandoned(work_ / folder, [](const std::string&) { return true; });
    const nlohmann::json wanted = planJson(plan_);
    const std::string text = wanted.dump() + "\n";
    // At most two rounds. Losing the race to write the plan falls through to reading the winner's.
    // A different plan in an unshared folder is cleared in round 0, and round 1 writes the new
    // one; if a different plan has turned up again by then, another process is at work here and
    // the run stops.
    for (int attempt = 0;; ++attempt) {
        if (!fs::exists(planFile, error)) {
            // Whoever links first has written the plan; the others read it and compare.
            if (writeDurably(planFile, text, true) == 0) break;
        }
        const nlohmann::json found = nlohmann::json::parse(readText(planFile), nullptr, false);
        if (found == wanted) break;
        const std::string what = difference(found, wanted);
        if (shared)
            throw Stop{"The work folder " + work_.string() + " holds a job with " + what +
                           "; every share and the join need the same source and options.",
                       usageError};
        if (attempt > 0) throw Stop{"The work folder " + work_.string() + " changed under this run.", diskError};
        notice("The work folder " + work_.string() + " held a job with " + what + "; starting afresh.");
        empty(work_);
    }
    // Made after the plan is settled, because emptying the folder removes both.
    makeFolder(work_ / "segments");
    makeFolder(work_ / "done");
}

// The size in the marker must match the segment on disk, so a missing or cut-off segment makes the
// chunk count as missing and be encoded again.
bool Journal::finished(std::int64_t k) const {
    const nlohmann::json marker =
        nlohmann::json::parse(readText(work_ / "done" / (number6(k) + ".json")), nullptr, false);
    if (!marker.is_object() || marker.value("chunk", -1) != k || !marker.contains("size")) return false;
    std::error_code error;
    const auto size = fs::file_size(segment(k), error);
    return !error && marker["size"].is_number_integer() && marker["size"].get<std::int64_t>() == std::int64_t(size);
}

// In ascending order. With 250 frames in chunks of 100 there are chunks 0, 1 and 2, the last with
// 50 frames.
std::vector<std::int64_t> Journal::missing() const {
    std::vector<std::int64_t> chunks;
    for (std::int64_t k = 0; k < plan_.chunks(); ++k)
        if (!finished(k)) chunks.push_back(k);
    return chunks;
}

fs::path Journal::startChunk(std::int64_t k) const {
    const fs::path folder = chunkFolder(k);
    std::error_code error;
    // Clears what an earlier attempt of this process at the same chunk left, so that no old frames
    // mix with the new.
    fs::remove_all(folder, error);
    makeFolder(folder / "frames");
    makeFolder(folder / "pictures");
    return folder;
}

fs::path Journal::chunkFolder(std::int64_t k) const {
    return work_ / ("chunk-" + number6(k) + "." + platform::files::processTag());
}

fs::path Journal::segment(std::int64_t k) const { return work_ / "segments" / (number6(k) + ".nut"); }

// The segment must already have its final name, as its size is taken from there. The marker is
// written before the folder goes; a failure to remove the folder is ignored, since the chunk
// counts by then.
void Journal::finishChunk(std::int64_t k) const {
    std::error_code error;
    const auto size = fs::file_size(segment(k), error);
    if (error) cannotWrite(segment(k), error.value());
    const nlohmann::json marker = {{"chunk", k}, {"frames", plan_.count(k)}, {"size", std::int64_t(size)}};
    writeDurably(work_ / "done" / (number6(k) + ".json"), marker.dump() + "\n");
    fs::remove_all(chunkFolder(k), error);
}

void Journal::abandonChunk(std::int64_t k) const {
    std::error_code error;
    fs::remove_all(chunkFolder(k), error);
}

void Journal::remove() const {
    empty(work_);
    std::error_code error;
    fs::remove(work_, error);  // only when nothing else is left in it
}

}  // namespace video
