#include "upscale-video/run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/files/durable.h"
#include "upscale-video/clock.h"
#include "upscale-video/decode.h"
#include "upscale-video/encode.h"
#include "upscale-video/join.h"
#include "upscale-video/journal.h"
#include "upscale-video/names.h"
#include "upscale-video/probe.h"
#include "upscale-video/status.h"
#include "upscale-video/worker.h"

namespace video {

namespace fs = std::filesystem;

namespace {

constexpr int largestFactor = 4;
constexpr int maximumLongEdge = 1920, maximumShortEdge = 1080;  // the worker's limit on a source
constexpr int encoderThreads = 4;  // fixed for every job, whatever the machine: the bytes depend on it
constexpr int backgroundNice = 10;

// Decoding and encoding run beside the worker at a lower priority, so that they take the cores the
// worker leaves idle (while it reads and writes its pictures) rather than cores it computes on. A nice
// value, not the idle policy: under the idle policy, other programs that keep every CPU busy would starve
// the decoder and the encoders, and with them the worker, which waits for their chunks. Linux keeps a
// nice value for each thread; the threads a thread starts inherit it.
void lowerPriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), backgroundNice); }

fs::path folderOf(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

// OUTPUT's folder must exist and take a new file; OUTPUT itself must not exist without --overwrite.
void checkOutput(const Options& options) {
    const fs::path folder = folderOf(options.output);
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw Stop{"The folder of " + options.output.string() + " does not exist.", outputError};
    if (fs::exists(options.output, error)) {
        if (fs::is_directory(options.output, error)) throw Stop{options.output.string() + " is a folder.", outputError};
        if (!options.overwrite) throw Stop{options.output.string() + " exists; --overwrite replaces it.", outputError};
        if (fs::equivalent(options.input, options.output, error))
            throw Stop{"INPUT and OUTPUT are the same file.", outputError};
    }
    // A temporary made and removed at once: the one test that holds for root, read-only mounts and ACLs.
    platform::files::DurableFile probe;
    if (int code = platform::files::createSharedTemporary(options.output, probe))
        throw Stop{"Cannot write into " + folder.string() + ", the folder of " + options.output.string() + ": " +
                       platform::files::describe(code) + ".",
                   outputError};
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// "3", "3 and 5", "0-4, 7 and 9": the chunks a sentence names, runs of three or more as ranges.
std::string chunkList(const std::vector<std::int64_t>& chunks) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < chunks.size();) {
        std::size_t j = i;
        while (j + 1 < chunks.size() && chunks[j + 1] == chunks[j] + 1) ++j;
        if (j >= i + 2) {
            parts.push_back(std::to_string(chunks[i]) + "-" + std::to_string(chunks[j]));
            i = j + 1;
        } else {
            parts.push_back(std::to_string(chunks[i]));
            ++i;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// What the background threads share with the loop: the chunks decoded and finished so far, in the
// order of the chunks to do, and the first failure of any of them.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t decoded = 0, finished = 0;
    std::exception_ptr failure;
    std::atomic<bool> failed{false}, abort{false};
    std::mutex display;  // Progress is drawn from the loop and from the encoders
    Stages stages;       // under mutex

    void took(double Stages::*stage, double since) {
        const double now = steadySeconds();
        std::lock_guard lock(mutex);
        stages.*stage += now - since;
    }

    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (!failure) failure = error;
        failed = true;
        changed.notify_all();
    }
};

// One chunk's encoder, on a thread of its own: it takes each picture as the worker reports it, and
// deletes the picture and its source frame once encoded. When the pictures are all in, it finishes the
// segment and marks the chunk done.
class ChunkEncoder {
public:
    // The i-th chunk to do, k; it starts encoding once the encoders of the chunks before it are through, so
    // that one encoder at a time holds its frames in memory, while its pictures wait on the disk.
    ChunkEncoder(const Source& source, const Journal& journal, std::size_t i, std::int64_t k, const fs::path& folder,
                 Shared& shared, Progress& progress)
        : thread_([this, &source, &journal, i, k, folder, &shared, &progress] {
              work(source, journal, i, k, folder, shared, progress);
          }) {}
    ~ChunkEncoder() {
        close();
        if (thread_.joinable()) thread_.join();
    }
    void add(std::int64_t index) {
        std::lock_guard lock(mutex_);
        pictures_.push_back(index);
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    void wake() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    bool over() const { return over_; }

private:
    void work(const Source& source, const Journal& journal, std::size_t i, std::int64_t k, const fs::path& folder,
              Shared& shared, Progress& progress) {
        lowerPriority();
        try {
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock, [&] { return shared.finished >= i || shared.abort; });
            }
            if (!shared.abort) {
                SegmentEncoder encoder(source, journal.plan().encoding, journal.plan().first(k), journal.segment(k));
                for (;;) {
                    std::int64_t index = -1;
                    {
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [&] { return !pictures_.empty() || closed_ || shared.abort; });
                        if (shared.abort) break;
                        if (pictures_.empty()) break;
                        index = pictures_.front();
                        pictures_.pop_front();
                    }
                    const fs::path picture = folder / "pictures" / numberedName("picture", index);
                    encoder.add(picture);
                    std::error_code ignored;
                    fs::remove(picture, ignored);
                    fs::remove(folder / "frames" / numberedName("frame", index), ignored);
                }
                if (!shared.abort) {
                    encoder.finish();
                    std::lock_guard lock(shared.mutex);
                    shared.stages.encode += encoder.busySeconds();
                }
            }
            if (!shared.abort) {
                journal.finishChunk(k);
                std::lock_guard lock(shared.display);
                progress.segment(k);
            }
        } catch (...) {
            shared.fail(std::current_exception());
        }
        std::lock_guard lock(shared.mutex);
        ++shared.finished;
        over_ = true;
        shared.changed.notify_all();
    }

    std::atomic<bool> over_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::int64_t> pictures_;
    bool closed_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

// Waits until `ready` holds, a background thread failed, or the program is asked to stop.
void waitFor(Shared& shared, const std::function<bool()>& ready, const std::function<bool()>& stopping) {
    std::unique_lock lock(shared.mutex);
    while (!ready() && !shared.failed && !stopping()) shared.changed.wait_for(lock, std::chrono::milliseconds(100));
}

// The chunks to do, with decoding a chunk ahead of the worker, the worker on the chunk before, and
// each picture encoded as soon as the worker has it. At most two chunks' folders exist at once: the
// next chunk is decoded only once the chunk two before it is finished and its folder removed.
Stages upscaleChunks(const Source& source, const Journal& journal, const std::vector<std::int64_t>& todo,
                     const fs::path& worker, Progress& progress, const std::function<bool()>& stopping) {
    const Plan& plan = journal.plan();
    Shared shared;
    std::vector<fs::path> folders(todo.size());
    std::list<ChunkEncoder> encoders;

    std::thread decoder([&] {
        lowerPriority();
        try {
            for (std::size_t i = 0; i < todo.size(); ++i) {
                {
                    std::unique_lock lock(shared.mutex);
                    shared.changed.wait(lock, [&] { return i < shared.finished + 2 || shared.abort; });
                    if (shared.abort) return;
                }
                const fs::path folder = journal.startChunk(todo[i]);
                const double started = steadySeconds();
                decodeChunk(source, plan.first(todo[i]), plan.count(todo[i]), folder / "frames");
                shared.took(&Stages::decode, started);
                std::lock_guard lock(shared.mutex);
                folders[i] = folder;
                shared.decoded = i + 1;
                shared.changed.notify_all();
            }
        } catch (...) {
            shared.fail(std::current_exception());
        }
    });

    auto halt = [&] {
        {
            std::lock_guard lock(shared.mutex);
            shared.abort = true;
            shared.changed.notify_all();
        }
        for (auto& encoder : encoders) encoder.wake();
        encoders.clear();  // each joins its thread
        decoder.join();
        for (std::int64_t k : todo)
            if (!journal.finished(k)) journal.abandonChunk(k);
    };
    const auto stop = [&] { return stopping() || shared.failed.load(); };

    try {
        for (std::size_t i = 0; i < todo.size(); ++i) {
            waitFor(
                shared, [&] { return shared.decoded > i; }, stopping);
            if (shared.failed) std::rethrow_exception(shared.failure);
            if (stopping()) throw Stop{"Interrupted.", interrupted};
            const std::int64_t k = todo[i];
            fs::path folder;
            {
                std::lock_guard lock(shared.mutex);
                folder = folders[i];
            }
            ChunkEncoder& encoder = encoders.emplace_back(source, journal, i, k, folder, shared, progress);
            std::int64_t reported = 0;
            const double started = steadySeconds();
            runWorker(
                worker,
                WorkerJob{folder / "frames", folder / "pictures", plan.count(k), plan.width, plan.height, plan.model},
                [&](const nlohmann::json& event) {
                    const std::string name = event["event"];
                    if (name == "model-download" && event.contains("fraction") && event["fraction"].is_number()) {
                        std::lock_guard lock(shared.display);
                        progress.modelDownload(event["fraction"].get<double>());
                    } else if (name == "frame") {
                        const auto done = event.value("done", std::int64_t(-1));
                        if (done != reported + 1 || done > plan.count(k))
                            throw Stop{"The worker reported frame " + std::to_string(done) + " after " +
                                           std::to_string(reported) + ".",
                                       workerError};
                        reported = done;
                        encoder.add(done - 1);
                        std::lock_guard lock(shared.display);
                        progress.frame(k);
                    }
                },
                stop);
            shared.took(&Stages::worker, started);
            if (reported != plan.count(k))
                throw Stop{"The worker finished after " + std::to_string(reported) + " of " +
                               std::to_string(plan.count(k)) + " frames.",
                           workerError};
            encoder.close();
            // Encoders that are through are let go, so that a long job does not keep their threads.
            encoders.remove_if([](const ChunkEncoder& e) { return e.over(); });
        }
        waitFor(
            shared, [&] { return shared.finished == todo.size(); }, stopping);
        if (shared.failed) std::rethrow_exception(shared.failure);
        if (stopping()) throw Stop{"Interrupted.", interrupted};
        encoders.clear();
        decoder.join();
        return shared.stages;
    } catch (...) {
        halt();
        // Asked to stop, the program says so, whatever broke on the way out. Otherwise a failure of a
        // background thread is what stopped the worker: that failure is the one to report.
        if (stopping()) throw Stop{"Interrupted.", interrupted};
        if (shared.failure) std::rethrow_exception(shared.failure);
        throw;
    }
}

// The segments and the source's other streams into a shared temporary beside OUTPUT, synced and then
// renamed to OUTPUT, so that OUTPUT is either missing or complete. Its name is on the disk before the
// work folder may go.
std::int64_t joinOutput(const Source& source, const Journal& journal, const fs::path& output) {
    namespace files = platform::files;
    // What joins killed on this host left.
    files::removeAbandoned(folderOf(output),
                           [&](const std::string& name) { return name == output.filename().string(); });
    std::vector<fs::path> segments;
    for (std::int64_t k = 0; k < journal.plan().chunks(); ++k) segments.push_back(journal.segment(k));
    const auto failed = [&](int code) {
        return Stop{"Could not write " + output.string() + ": " + files::describe(code) + ".", diskError};
    };
    files::DurableFile file;
    if (int code = files::createSharedTemporary(output, file)) throw failed(code);
    join(source, segments, file.temporary(), output);
    int code = files::syncFile(file);
    if (!code) code = files::place(file);
    if (!code) code = files::syncFolder(folderOf(output));
    if (code) throw failed(code);
    struct stat written {};
    return ::fstat(file.fd(), &written) == 0 ? static_cast<std::int64_t>(written.st_size) : 0;
}

}  // namespace

void run(const Options& options, Progress& progress, const std::function<bool()>& stopping) {
    const bool share = options.shareCount > 0;
    if (!share) checkOutput(options);
    const Source source = probe(options.input);

    // The worker's own limit, said before anything is decoded.
    if (std::max(source.width, source.height) > maximumLongEdge ||
        std::min(source.width, source.height) > maximumShortEdge)
        throw Stop{"The video of " + options.input.string() + " is " + sizeText(source.width, source.height) +
                       "; tarnvel-video-upscaler takes sources up to " + sizeText(maximumLongEdge, maximumShortEdge) +
                       " in either orientation.",
                   inputError};
    const int width = options.scale ? source.width * options.scale : options.width;
    const int height = options.scale ? source.height * options.scale : options.height;
    // The worker enlarges by 2, 3 or 4 and resamples to the size; past 4 times it would only resample.
    if (double(width) / source.width > largestFactor || double(height) / source.height > largestFactor)
        throw Stop{"No factor of 2, 3 or 4 reaches " + sizeText(width, height) + " from the " +
                       sizeText(source.width, source.height) + " source: at most " +
                       sizeText(source.width * largestFactor, source.height * largestFactor) + ".",
                   inputError};
    if (options.codec != "ffv1" && (width % 2 || height % 2))
        throw Stop{options.codec + " in 4:2:0 needs an even width and height; " + sizeText(width, height) +
                       " is not: choose another size or --codec ffv1.",
                   inputError};
    checkContainer(source, options.output, options.codec);
    if (source.frames() == 0) throw Stop{options.input.string() + " holds no video frames.", inputError};

    Plan plan;
    plan.source = identify(options.input);
    plan.frames = source.frames();
    plan.chunk = options.chunk ? options.chunk : defaultChunk(source.width, source.height, width, height);
    plan.width = width;
    plan.height = height;
    plan.model = options.model;
    plan.encoding = Encoding{options.codec, options.quality, width, height, encoderThreads};

    const fs::path worker = options.join ? fs::path() : findWorker();
    const fs::path work = options.work.empty() ? defaultWork(options.output) : options.work;
    std::error_code error;
    if (options.join && !fs::exists(work / "plan.json", error))
        throw Stop{"The work folder " + work.string() + " holds no job yet; run the shares first.", incompleteError};
    const Journal journal(work, plan, share || options.join,
                          [&](const std::string& sentence) { progress.notice(sentence); });

    if (options.join) {
        const std::vector<std::int64_t> missing = journal.missing();
        if (!missing.empty())
            throw Stop{std::string(missing.size() == 1 ? "Chunk " : "Chunks ") + chunkList(missing) + " of " +
                           std::to_string(plan.chunks()) + (missing.size() == 1 ? " is" : " are") +
                           " not done yet; run their shares first.",
                       incompleteError};
        progress.start(plan.frames, plan.chunks(), plan.frames, source.width, source.height, width, height);
        Stages stages;
        const double started = steadySeconds();
        const std::int64_t bytes = joinOutput(source, journal, options.output);
        stages.join = steadySeconds() - started;
        journal.remove();
        progress.finish(options.output.string(), bytes, stages);
        return;
    }

    std::vector<std::int64_t> todo;
    std::int64_t frames = 0, done = 0;
    for (std::int64_t k = 0; k < plan.chunks(); ++k) {
        if (share && k % options.shareCount != options.shareIndex) continue;
        frames += plan.count(k);
        if (journal.finished(k))
            done += plan.count(k);
        else
            todo.push_back(k);
    }
    progress.start(frames, plan.chunks(), done, source.width, source.height, width, height);
    Stages stages = upscaleChunks(source, journal, todo, worker, progress, stopping);
    if (share) {
        progress.finishShare(static_cast<std::int64_t>(todo.size()));
        return;
    }
    if (stopping()) throw Stop{"Interrupted.", interrupted};
    const double started = steadySeconds();
    const std::int64_t bytes = joinOutput(source, journal, options.output);
    stages.join = steadySeconds() - started;
    journal.remove();
    progress.finish(options.output.string(), bytes, stages);
}

}  // namespace video
