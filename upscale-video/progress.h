#pragma once
// What the program shows of a job while it runs: on a terminal one line on standard error, redrawn in
// place, with a bar, the frames done, the rate, the time and the chunk; elsewhere (or with --json) one
// compact JSON object per line on standard output, keys in byte order, as the worker writes its events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace video {

// Seconds each stage of a run took: decoding, the worker's runs and encoding summed over the chunks
// (decoding and encoding run beside the worker), and the join.
struct Stages {
    double decode = 0, worker = 0, encode = 0, join = 0;
};

class Progress {
public:
    // bar: draw the line on standard error (a terminal) instead of writing JSON lines to standard output.
    // clock: seconds on a steady clock, replaceable for tests; write: where a line goes (fd 1 or 2).
    explicit Progress(bool bar, std::function<double()> clock = {},
                      std::function<void(int fd, const std::string&)> write = {});

    // A sentence about the job that is no failure, such as starting afresh.
    void notice(const std::string& sentence);
    // The job: frames in all, chunks, and the frames that earlier runs finished.
    void start(std::int64_t frames, std::int64_t chunks, std::int64_t done, int sourceWidth, int sourceHeight,
               int width, int height);
    void modelDownload(double fraction);
    // The worker has finished one more frame; chunk is the one it works on (from 0).
    void frame(std::int64_t chunk);
    void segment(std::int64_t chunk);
    // The end: every frame is in OUTPUT, `bytes` long; or (share) this process's chunks are done.
    void finish(const std::string& output, std::int64_t bytes, const Stages& stages = {});
    void finishShare(std::int64_t chunksDone);
    // Takes the line away before a failure's sentence is written on standard error.
    void clear();

    // "1:02:03" or "2:03": what the line shows for a duration.
    static std::string clockText(double seconds);

private:
    void draw(bool force);
    void emit(const std::string& line);
    double rate() const;

    bool bar_;
    std::function<double()> clock_;
    std::function<void(int, const std::string&)> write_;
    std::int64_t frames_ = 0, chunks_ = 0, done_ = 0, resumed_ = 0, chunk_ = 0;
    double started_ = 0, drawn_ = -1;
    bool shown_ = false;
};

}  // namespace video
