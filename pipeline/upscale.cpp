#include "pipeline/upscale.h"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/emit.h"
#include "cli/failure.h"
#include "frames/buffers.h"
#include "frames/png.h"
#include "pipeline/job.h"
#include "pipeline/pictures.h"
#include "scaler/configuration.h"
#include "scaler/ensure_model.h"

namespace {

// The process's heap, set before the job starts any thread, so that a job's memory stays flat from its
// first picture to its last.
void settleHeap() {
    // One heap for every thread. Each thread that first compresses or decodes a strip of a picture
    // would otherwise start a heap of its own and keep what it freed, so that a job's memory would
    // climb over its first pictures; the threads allocate too seldom to contend for one.
    (void)mallopt(M_ARENA_MAX, 1);
    // Every picture brings blocks of megabytes that are freed again within the picture. Left to itself,
    // glibc raises its mmap threshold once the first such block is freed and serves the next ones from
    // heaps that fragment and are not given back: resident memory then climbs by a third over the first
    // dozen pictures. A fixed threshold keeps each of them in a mapping of its own, returned when freed.
    // Fixing it leaves the trim threshold at 128 KB, so the heaps would give back, and fault in again, the few
    // hundred kilobytes that reading a file or compressing a strip of a picture takes and frees, every picture.
    // The heaps hold only blocks under 1 MB, and what they keep the next picture takes again.
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The job's "start" event: its sizes and the scaler's factor, before the first picture is read.
Event startEvent(const Job& job) {
    return {{"event", std::string("start")},
            {"frames", job.frames},
            {"source", std::vector<std::int64_t>{job.sourceWidth, job.sourceHeight}},
            {"scale_factor", job.factor},
            {"reconstruction", std::vector<std::int64_t>{job.sourceWidth * job.factor, job.sourceHeight * job.factor}},
            {"output", std::vector<std::int64_t>{job.width, job.height}},
            {"sideways", job.sideways}};
}

}  // namespace

void upscale(const UpscaleCommand& command, StageObserver* observer) {
    settleHeap();
    auto& scaler = platform::video::scaler(command.model);
    if (!scaler.isSupported()) throw Failure{"Apple's video upscaler is not supported on this Mac.", 3};

    // Only the header: the loop reads the first picture as it reads every other.
    const auto [sourceWidth, sourceHeight] = frameSize(command.input / pictureName("frame", 0));
    const Job job = planJob(command, sourceWidth, sourceHeight, [&] { return scaler.supportedScaleFactors(); });

    // Released in reverse order of declaration: the configuration, then the processor.
    std::shared_ptr<platform::video::Processor> processor;
    // The scaler works on landscape frames; sideways pictures are turned to fit.
    const std::shared_ptr<platform::video::Configuration> configuration =
        scaler::configuration(std::max(job.sourceWidth, job.sourceHeight), std::min(job.sourceWidth, job.sourceHeight),
                              job.factor, job.model);
    if (!configuration) throw cannotProcess(job);

    ensureModel(*configuration);

    processor = scaler.makeProcessor();
    // Not a Failure: the entry shows the platform's own description, with status 1.
    if (std::optional<platform::Error> refused = processor->startSession(configuration)) throw *refused;
    // From here every way out ends the session: after the pools and the frames are given up
    // (they are declared later, so they go first) and before the configuration and the processor.
    const std::unique_ptr<platform::video::Processor, void (*)(platform::video::Processor*)> session(
        processor.get(), [](platform::video::Processor* started) { started->endSession(); });

    const std::shared_ptr<platform::pixels::Pool> sourcePool = makePool(configuration->sourcePixelBufferAttributes());
    const std::shared_ptr<platform::pixels::Pool> destinationPool =
        makePool(configuration->destinationPixelBufferAttributes());

    emit(startEvent(job));
    if (observer) observer->started(job);
    processPictures(job, *processor, sourcePool, destinationPool, observer);
}
