#include "upscale-video/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/durable.h"
#include "platform/files/files.h"
#include "platform/superres/models/sha256.h"
#include "upscale-video/status.h"

namespace video {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t hashedBytes = 1 << 20;

[[noreturn]] void cannotWrite(const fs::path& path, int code) {
    throw Stop{"Could not write " + path.string() + ": " + platform::files::describe(code) + ".", diskError};
}

std::string number6(std::int64_t k) {
    char text[32];
    std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(k));
    return text;
}

int syncFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int code = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return code;
}

// The file written whole under a temporary name of this process, synced, and then given its name:
// by rename, which replaces what is there, or with `exclusive` by link, which fails with EEXIST when
// another process was first (returned as EEXIST, not thrown). Link is atomic on NFS too; where a file
// system has no hard links, rename after a look is the next best. platform/files' durable temporaries
// are not used here: they hold a flock, which NFS may not keep, and their names carry no host.
int writeDurably(const fs::path& path, const std::string& text, bool exclusive = false) {
    const fs::path temporary = path.string() + ".tmp." + processTag();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) cannotWrite(path, errno);
    int code = platform::files::writeAll(fd, text.data(), text.size());
    if (!code && ::fsync(fd) != 0) code = errno;
    if (::close(fd) != 0 && !code) code = errno;
    if (code) {
        ::unlink(temporary.c_str());
        cannotWrite(path, code);
    }
    int result = 0;
    if (exclusive) {
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            result = errno;
            if (result == EPERM || result == ENOTSUP || result == EOPNOTSUPP) {
                struct stat info {};
                result = ::lstat(path.c_str(), &info) == 0                ? EEXIST
                         : ::rename(temporary.c_str(), path.c_str()) == 0 ? 0
                                                                          : errno;
            } else if (result != EEXIST) {
                // NFS may report a failure for a link that was made when its reply was lost.
                struct stat info {};
                if (::stat(temporary.c_str(), &info) == 0 && info.st_nlink == 2) result = 0;
            }
        }
        ::unlink(temporary.c_str());
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        result = errno;
        ::unlink(temporary.c_str());
    }
    if (result && result != EEXIST) cannotWrite(path, result);
    if (!result)
        if (int synced = platform::files::syncFolder(path.parent_path())) cannotWrite(path.parent_path(), synced);
    return result;
}

void makeFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) cannotWrite(path, error.value());
}

std::string readText(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::files::readFile(path, bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
}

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
    std::string keys;
    for (const auto& [key, value] : wanted.items())
        if (!found.contains(key) || found[key] != value) keys += (keys.empty() ? "" : ", ") + key;
    return "other options (" + keys + ")";
}

bool ownTemporary(const std::string& name) { return name.find(".tmp.") != std::string::npos; }

// This host's leftovers of processes that are gone: chunk folders and temporary files, whose names
// hold ".HOST.PID". Other hosts' are left alone, as those processes may still be at work.
void removeAbandoned(const fs::path& folder) {
    const std::string tag = processTag();
    std::string host(1, '.');
    host += tag.substr(0, tag.rfind('.') + 1);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::size_t at = name.find(host);
        if (at == std::string::npos || !(name.rfind("chunk-", 0) == 0 || ownTemporary(name))) continue;
        const std::size_t digits = at + host.size();
        const std::size_t end = std::min(name.find_first_not_of("0123456789", digits), name.size());
        if (end == digits || end - digits > 9 || (end != name.size() && name.compare(end, 4, ".nut") != 0)) continue;
        const pid_t process = static_cast<pid_t>(std::stol(name.substr(digits, end - digits)));
        if (process == ::getpid() || ::kill(process, 0) == 0 || errno != ESRCH) continue;
        fs::remove_all(entry.path(), error);
    }
}

// What the job keeps in its folder: anything else there means the folder is not the job's.
bool ofTheJob(const std::string& name) {
    return name == "plan.json" || name == "segments" || name == "done" || name.rfind("chunk-", 0) == 0 ||
           name.rfind("plan.json.tmp.", 0) == 0;
}

void empty(const fs::path& work) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error))
        if (ofTheJob(entry.path().filename().string())) {
            fs::remove_all(entry.path(), error);
            if (error) cannotWrite(entry.path(), error.value());
        }
}

}  // namespace

std::string processTag() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
    std::string tag;
    for (const char* c = host; *c; ++c) tag += (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') ? *c : '-';
    return tag + "." + std::to_string(::getpid());
}

Identity identify(const fs::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        throw Stop{"Could not read " + source.string() + ": " + std::strerror(code) + ".", inputError};
    }
    Identity identity;
    identity.size = info.st_size;
    identity.modified = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    std::vector<char> buffer(hashedBytes);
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
    if (!fs::exists(planFile, error)) {
        for (const auto& entry : fs::directory_iterator(work_, error))
            if (!ofTheJob(entry.path().filename().string()))
                throw Stop{"The work folder " + work_.string() +
                               " holds other files; give an empty or a new folder with --work.",
                           usageError};
    }
    for (const char* folder : {"", "segments", "done"}) removeAbandoned(work_ / folder);
    // The segment encoder's own temporaries (platform/files' durable files) that a killed run left.
    platform::files::removeAbandoned(work_ / "segments", [](const std::string&) { return true; });
    const nlohmann::json wanted = planJson(plan_);
    const std::string text = wanted.dump() + "\n";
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
    makeFolder(work_ / "segments");
    makeFolder(work_ / "done");
}

bool Journal::finished(std::int64_t k) const {
    const nlohmann::json marker =
        nlohmann::json::parse(readText(work_ / "done" / (number6(k) + ".json")), nullptr, false);
    if (!marker.is_object() || marker.value("chunk", -1) != k || !marker.contains("size")) return false;
    std::error_code error;
    const auto size = fs::file_size(segment(k), error);
    return !error && marker["size"].is_number_integer() && marker["size"].get<std::int64_t>() == std::int64_t(size);
}

std::vector<std::int64_t> Journal::missing() const {
    std::vector<std::int64_t> chunks;
    for (std::int64_t k = 0; k < plan_.chunks(); ++k)
        if (!finished(k)) chunks.push_back(k);
    return chunks;
}

fs::path Journal::startChunk(std::int64_t k) const {
    const fs::path folder = work_ / ("chunk-" + number6(k) + "." + processTag());
    std::error_code error;
    fs::remove_all(folder, error);
    makeFolder(folder / "frames");
    makeFolder(folder / "pictures");
    return folder;
}

fs::path Journal::segmentTemporary(std::int64_t k) const {
    return work_ / "segments" / (number6(k) + ".tmp." + processTag() + ".nut");
}

fs::path Journal::segment(std::int64_t k) const { return work_ / "segments" / (number6(k) + ".nut"); }

void Journal::finishChunk(std::int64_t k) const {
    const fs::path temporary = segmentTemporary(k);
    if (int code = syncFile(temporary)) cannotWrite(temporary, code);
    std::error_code error;
    const auto size = fs::file_size(temporary, error);
    if (error) cannotWrite(temporary, error.value());
    if (::rename(temporary.c_str(), segment(k).c_str()) != 0) cannotWrite(segment(k), errno);
    if (int code = platform::files::syncFolder(work_ / "segments")) cannotWrite(work_ / "segments", code);
    const nlohmann::json marker = {{"chunk", k}, {"frames", plan_.count(k)}, {"size", std::int64_t(size)}};
    writeDurably(work_ / "done" / (number6(k) + ".json"), marker.dump() + "\n");
    fs::remove_all(work_ / ("chunk-" + number6(k) + "." + processTag()), error);
}

void Journal::abandonChunk(std::int64_t k) const {
    std::error_code error;
    fs::remove_all(work_ / ("chunk-" + number6(k) + "." + processTag()), error);
    fs::remove(segmentTemporary(k), error);
}

void Journal::remove() const {
    empty(work_);
    std::error_code error;
    fs::remove(work_, error);  // only when nothing else is left in it
}

}  // namespace video
