// tarnvel-upscale-video: the entry, the signals, and the single way out with a status.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "upscale-video/options.h"
#include "upscale-video/progress.h"
#include "upscale-video/run.h"
#include "upscale-video/status.h"
#include "upscale-video/worker.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

// The first Ctrl-C or SIGTERM asks the job to stop cleanly (the loop polls the flag); a second one
// ends the program at once, with its worker.
void onStop(int) {
    if (stopRequested) {
        if (const pid_t worker = video::runningWorker(); worker > 0) ::kill(worker, SIGKILL);
        ::_exit(video::interrupted);
    }
    stopRequested = 1;
}

void writeText(int fd, const std::string& text) { (void)platform::files::writeAll(fd, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The decoder, the encoder and their libraries' threads would each keep a heap of their own, holding
    // what they freed; and a 3840x2160 picture's buffers, tens of megabytes each, would stay in them
    // between pictures. One heap, blocks from 128 KiB up in mappings of their own that go back when
    // freed (a fixed threshold: glibc's own rises to the largest block freed), and the heap's free top
    // given back from 1 MiB.
    (void)mallopt(M_ARENA_MAX, 1);
    (void)mallopt(M_MMAP_THRESHOLD, 128 << 10);
    (void)mallopt(M_TRIM_THRESHOLD, 1 << 20);
    struct sigaction action {};
    action.sa_handler = onStop;
    // Calls that the signal meets on the decoder's and encoders' threads go on as if it had not come.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    video::Options options;
    try {
        const char* model = std::getenv("TARNVEL_MODEL");
        options = video::parseOptions(arguments, model ? std::optional<std::string>(model) : std::nullopt);
    } catch (const video::Stop& stop) {
        writeText(STDERR_FILENO, stop.message + "\n");
        return stop.status;
    }
    if (options.help) {
        writeText(STDOUT_FILENO, video::usage());
        return video::ok;
    }
    if (options.version) {
        writeText(STDOUT_FILENO, "tarnvel-upscale-video " TARNVEL_VERSION "\n");
        return video::ok;
    }

    // A person at a terminal sees the line redrawn on standard error; anything else gets JSON lines.
    video::Progress progress(!options.json && ::isatty(STDERR_FILENO));
    try {
        video::run(options, progress, [] { return stopRequested != 0; });
        return video::ok;
    } catch (const video::Stop& stop) {
        progress.clear();
        const std::string message =
            stop.status == video::interrupted ? "Interrupted; the same command resumes the job." : stop.message;
        writeText(STDERR_FILENO, message + "\n");
        return stop.status;
    } catch (const std::exception& error) {
        progress.clear();
        writeText(STDERR_FILENO, std::string(error.what()) + "\n");
        return video::internalError;
    }
}
