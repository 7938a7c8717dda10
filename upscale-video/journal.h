#pragma once
// The work folder of a job: its plan, the segments finished so far (each with a marker), and the
// folders of the chunks under way. Safe on storage that several machines share (NFS): every file
// appears whole under its final name by an atomic rename or link from a shared temporary of
// platform/files/durable.h, nothing takes a lock, nothing compares one machine's clock with
// another's, and each process's names carry its host and process id.
//
//   WORK/plan.json                 what the job is; written once, by whichever process comes first
//   WORK/segments/000003.nut       chunk 3's segment, put in place by its encoder once it is synced
//   WORK/done/000003.json          its marker, written after the segment: only then the chunk counts
//   WORK/chunk-000003.HOST.PID/    frames/ and pictures/ of a chunk that process is working on
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "upscale-video/encode.h"

namespace video {

// What the source is, as far as a rerun needs to know that it has not changed.
struct Identity {
    std::int64_t size = 0;
    std::int64_t modified = 0;  // st_mtim in nanoseconds, as the file system keeps it for every client
    std::string head, tail;     // SHA-256 of its first and last MiB
    bool operator==(const Identity&) const = default;
};

// Throws Stop(inputError) when the file cannot be read.
Identity identify(const std::filesystem::path& source);

// The job: the same for every process that works on it, on any machine. Every encoder setting is
// here, so that a chunk encoded anywhere gives the same bytes.
struct Plan {
    Identity source;
    std::int64_t frames = 0, chunk = 0;  // frames in all, frames a chunk (the last may have fewer)
    int width = 0, height = 0;           // of the output
    std::string model;
    Encoding encoding;
    std::int64_t chunks() const { return (frames + chunk - 1) / chunk; }
    std::int64_t first(std::int64_t k) const { return k * chunk; }
    std::int64_t count(std::int64_t k) const { return std::min(chunk, frames - k * chunk); }
};

class Journal {
public:
    // Opens the work folder for the plan, making it when it is missing. A folder that holds another job
    // (other options, or another or a changed source) is emptied and started afresh, with a sentence
    // for notice saying so; when shared (--share, --join) that is refused instead with Stop(usageError),
    // since other processes rely on the plan. A folder that holds anything but a job of this program is
    // refused. Throws Stop(diskError) when the folder cannot be written.
    Journal(std::filesystem::path work, const Plan& plan, bool shared,
            const std::function<void(const std::string&)>& notice);

    const Plan& plan() const { return plan_; }
    const std::filesystem::path& folder() const { return work_; }

    // Whether chunk k's segment is there in full under its marker.
    bool finished(std::int64_t k) const;
    std::vector<std::int64_t> missing() const;

    // This process's own folder for chunk k (made empty), and the name of its segment, which the
    // segment's encoder writes under a temporary name and puts in place, synced, when it is complete.
    std::filesystem::path startChunk(std::int64_t k) const;
    std::filesystem::path segment(std::int64_t k) const;

    // Writes the marker of chunk k's segment, which is in place, and removes the chunk's folder.
    void finishChunk(std::int64_t k) const;
    // Removes this process's folder for chunk k (after a failure).
    void abandonChunk(std::int64_t k) const;

    // Removes everything of the job and then the folder itself, once the output is complete.
    void remove() const;

private:
    std::filesystem::path chunkFolder(std::int64_t k) const;

    std::filesystem::path work_;
    Plan plan_;
};

}  // namespace video
