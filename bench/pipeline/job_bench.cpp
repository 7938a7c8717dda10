// A whole upscale job, timed stage by stage: the same frames/ and scaler calls as the worker's
// frame loop, in the same order, with the real engine. Prints pictures per second and each
// stage's share of the total.
//
//   job_bench <input folder> <frames> <width> <height> [<output folder>]
//   with the network TARNVEL_MODEL names, as the worker takes it without --model
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "frames/buffers.h"
#include "frames/geometry.h"
#include "frames/png.h"
#include "pipeline/job.h"
#include "platform/superres/superres.h"
#include "platform/timing/timing.h"
#include "platform/video/video.h"
#include "scaler/configuration.h"
#include "scaler/ensure_model.h"

namespace {

// The sync is the job's one wait for the disk, before "done"; its share is spread over the pictures.
enum Stage {
    readStage, turnStage, fillStage, scalerStage, readBackStage, turnBackStage, resampleStage, writeStage, syncStage
};
constexpr std::array<const char*, 9> stageNames{"read",      "turn",      "fill",  "scaler", "read back",
                                               "turn back", "resample", "write", "sync"};

using Clock = std::chrono::steady_clock;

int run(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <input folder> <frames> <width> <height> [<output folder>]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path input = argv[1];
    const std::int64_t frames = std::atoll(argv[2]), width = std::atoll(argv[3]), height = std::atoll(argv[4]);
    const std::filesystem::path output =
        argc > 5 ? std::filesystem::path(argv[5]) : std::filesystem::temp_directory_path();

#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as upscale does
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    const platform::video::Model model = chosenModel({});
    platform::superres::installScalers();
    auto& scaler = platform::video::scaler(model);
    const auto [sourceWidth, sourceHeight] = frameSize(input / pictureName("frame", 0));
    const bool sideways = sourceWidth < sourceHeight;
    const std::int64_t longEdge = std::max(sourceWidth, sourceHeight), shortEdge = std::min(sourceWidth, sourceHeight);
    const double ratio = std::max(static_cast<double>(width) / static_cast<double>(sourceWidth),
                                  static_cast<double>(height) / static_cast<double>(sourceHeight));
    std::vector<std::int64_t> factors = scaler.supportedScaleFactors();
    std::sort(factors.begin(), factors.end());
    if (factors.empty()) throw Failure{"no scale factor", 3};
    auto reaching = std::find_if(factors.begin(), factors.end(), [&](std::int64_t f) { return ratio <= f; });
    const std::int64_t factor = reaching != factors.end() ? *reaching : factors.back();
    const auto configuration = scaler::configuration(longEdge, shortEdge, factor, model);
    if (!configuration) throw Failure{"no configuration", 3};
    ensureModel(*configuration);
    const auto processor = scaler.makeProcessor();
    if (auto refused = processor->startSession(configuration)) throw *refused;
    const auto sourcePool = makePool(configuration->sourcePixelBufferAttributes());
    const auto destinationPool = makePool(configuration->destinationPixelBufferAttributes());

    std::array<double, stageNames.size()> seconds{};
    Clock::time_point mark = Clock::now();
    const auto lap = [&](Stage stage) {
        const Clock::time_point now = Clock::now();
        seconds[stage] += std::chrono::duration<double>(now - mark).count();
        mark = now;
    };
    const Clock::time_point began = Clock::now();
    std::shared_ptr<platform::video::Frame> previousSource, previousDestination;
    std::vector<std::string> written;
    for (std::int64_t index = 0; index < frames; ++index) {
        mark = Clock::now();
        Raster picture = readFrame(input / pictureName("frame", index));
        lap(readStage);
        if (sideways) {
            const Raster turned = rotate(picture, true);
            picture.free();
            picture = turned;
        }
        lap(turnStage);
        const auto sourceBuffer = makeBuffer(sourcePool);
        const auto destinationBuffer = makeBuffer(destinationPool);
        buffers::fill(*sourceBuffer, picture);
        picture.free();
        lap(fillStage);
        const platform::video::Time time{index, 1};
        const auto sourceFrame = scaler.makeFrame(sourceBuffer, time);
        const auto destinationFrame = scaler.makeFrame(destinationBuffer, time);
        const auto parameters = scaler.makeParameters(sourceFrame, previousSource, previousDestination, nullptr,
                                                      index == 0 ? 1 : 2, destinationFrame);
        const auto signal = std::make_shared<platform::timing::Semaphore>(0);
        const auto error = std::make_shared<std::optional<platform::Error>>();
        processor->process(parameters, [signal, error](auto, std::optional<platform::Error> outcome) {
            *error = std::move(outcome);
            signal->signal();
        });
        if (!platform::timing::time().wait(*signal, 120.0) || *error) throw Failure{"the scaler failed", 7};
        previousSource = sourceFrame;
        previousDestination = destinationFrame;
        lap(scalerStage);
        Raster result = buffers::read(*destinationBuffer);
        lap(readBackStage);
        // As the loop does: a sideways result is turned back in the pass that resamples it.
        const Raster resampled = sideways ? turnBack(result, width, height) : resample(result, width, height);
        if (resampled.data != result.data) {
            result.free();
            result = resampled;
        }
        lap(sideways ? turnBackStage : resampleStage);
        written.push_back(pictureName("picture", index));
        writeFrame(result, output / written.back());
        result.free();
        lap(writeStage);
    }
    mark = Clock::now();
    syncFrames(output, written);
    lap(syncStage);
    const double total = std::chrono::duration<double>(Clock::now() - began).count();
    previousSource.reset();
    previousDestination.reset();
    processor->endSession();

    std::printf("%s network, %lldx%lld -> %lldx%lld, factor %lld, %lld pictures: %.2f pictures/s (%.1f ms a picture)\n",
                model == platform::video::Model::general ? "general" : "anime", static_cast<long long>(sourceWidth), static_cast<long long>(sourceHeight),
                static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(factor),
                static_cast<long long>(frames), static_cast<double>(frames) / total,
                1000.0 * total / static_cast<double>(frames));
    double others = 0;
    for (std::size_t stage = 0; stage < seconds.size(); ++stage) {
        std::printf("  %-10s %8.2f ms  %5.1f%%\n", stageNames[stage],
                    1000.0 * seconds[stage] / static_cast<double>(frames), 100.0 * seconds[stage] / total);
        if (stage != scalerStage) others += seconds[stage];
    }
    std::printf("  everything but the scaler: %.1f%% (goal: at most 8%%)\n", 100.0 * others / total);
    return 0;
}

}  // namespace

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
