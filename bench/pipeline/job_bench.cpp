// A whole upscale job, timed stage by stage: the worker's own setup and frame loop with the real
// engine, timed through the loop's stage observer. Prints pictures per second and each stage's share
// of the total; the job's events go to standard output before that, as the worker sends them.
//
//   job_bench <input folder> <frames> <width> <height> [<output folder>]
//   with the network TARNVEL_MODEL names, as the worker takes it without --model
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/command.h"
#include "cli/failure.h"
#include "pipeline/stages.h"
#include "pipeline/upscale.h"
#include "platform/error.h"
#include "platform/superres/superres.h"
#include "platform/video/video.h"

namespace {

// The sync is the job's one wait for the disk, before "done"; its share is spread over the pictures.
constexpr std::array<const char*, 9> stageNames{"read",      "turn",     "fill",  "scaler", "read back",
                                                "turn back", "resample", "write", "sync"};

using Clock = std::chrono::steady_clock;

// Each stage's time is the time since the stage before it of the same picture, or since the picture began;
// the sync's, since the last picture's write.
class StageClock final : public StageObserver {
public:
    void started(const Job& started) override { job = started; }
    void picture(std::int64_t) override {
        mark = Clock::now();
        if (!begun) began = mark, begun = true;
    }
    void passed(Stage stage) override {
        const Clock::time_point now = Clock::now();
        seconds[static_cast<std::size_t>(stage)] += std::chrono::duration<double>(now - mark).count();
        mark = ended = now;
    }

    Job job;
    std::array<double, stageNames.size()> seconds{};
    Clock::time_point began, ended, mark;
    bool begun = false;
};

int run(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <input folder> <frames> <width> <height> [<output folder>]\n", argv[0]);
        return 2;
    }
    const std::string output = argc > 5 ? argv[5] : std::filesystem::temp_directory_path().string();
    const UpscaleCommand command = upscaleCommand(
        {"--input", argv[1], "--output", output, "--frames", argv[2], "--width", argv[3], "--height", argv[4]});
    platform::superres::installScalers();
    StageClock clock;
    upscale(command, &clock);

    const Job& job = clock.job;
    const auto frames = static_cast<double>(job.frames);
    const double total = std::chrono::duration<double>(clock.ended - clock.began).count();
    std::fflush(stdout);
    std::printf("%s network, %lldx%lld -> %lldx%lld, factor %lld, %lld pictures: %.2f pictures/s (%.1f ms a picture)\n",
                job.model == platform::video::Model::general ? "general" : "anime",
                static_cast<long long>(job.sourceWidth), static_cast<long long>(job.sourceHeight),
                static_cast<long long>(job.width), static_cast<long long>(job.height),
                static_cast<long long>(job.factor), static_cast<long long>(job.frames), frames / total,
                1000.0 * total / frames);
    double others = 0;
    for (std::size_t stage = 0; stage < clock.seconds.size(); ++stage) {
        std::printf("  %-10s %8.2f ms  %5.1f%%\n", stageNames[stage], 1000.0 * clock.seconds[stage] / frames,
                    100.0 * clock.seconds[stage] / total);
        if (stage != static_cast<std::size_t>(Stage::scaler)) others += clock.seconds[stage];
    }
    std::printf("  everything but the scaler: %.1f%% (goal: at most 5%%)\n", 100.0 * others / total);
    return 0;
}

}  // namespace

// A Failure brings its own exit code, such as 3 for a missing scale factor or 7 for a failed
// scaler, while a platform::Error ends with 1.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.code;
    } catch (const platform::Error& error) {
        std::fprintf(stderr, "%s\n", error.description.c_str());
        return 1;
    }
}
