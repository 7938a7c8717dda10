#pragma once
// tarnvel-video-upscaler as a child process: one run of `upscale` for a chunk, its event lines as they
// come, and its failure as the worker reported it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace video {

struct WorkerJob {
    std::filesystem::path input, output;  // frame_NNNNNN.png in, picture_NNNNNN.png out
    std::int64_t frames = 0;
    int width = 0, height = 0;
    std::string model = "anime";
};

// The worker: beside this program's own executable first, then on PATH. Throws Stop(workerError) when
// neither has it.
std::filesystem::path findWorker();

// Runs the worker at `executable` on the job and gives each of its event lines, parsed, to onEvent, in
// order, as they arrive (model-download, start, frame, done). Returns once the worker has exited with
// status 0 after its `done` event. Throws Stop(workerError) naming the worker's standard-error line and
// exit status when it fails, or when it exits without `done`; Stop(interrupted) when `stopping`
// returns true (polled between lines and at least every 100 ms), after ending the worker with SIGTERM
// and waiting for it. An exception that onEvent throws ends the worker the same way and goes on.
void runWorker(const std::filesystem::path& executable, const WorkerJob& job,
               const std::function<void(const nlohmann::json&)>& onEvent, const std::function<bool()>& stopping);

// The process id of the worker that runs now, or 0: for a signal handler that ends the program at once.
pid_t runningWorker();

}  // namespace video
