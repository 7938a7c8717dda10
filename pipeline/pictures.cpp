// The frame loop: one picture at a time through the scaler, each written and announced before the
// next is read; all of them synced to the disk once, before the job is announced done.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/constants.h"
#include "cli/emit.h"
#include "cli/failure.h"
#include "frames/buffers.h"
#include "frames/geometry.h"
#include "frames/png.h"
#include "pipeline/pictures.h"
#include "platform/files/durable.h"
#include "platform/timing/timing.h"

namespace {

Failure cannotPrepare(std::int64_t index) {
    return Failure{"Could not prepare frame " + std::to_string(index) + " for Apple's video upscaler.", 6};
}

// Whether name is one of the pictures this job writes: picture_000000.png to the last index.
bool ofThisJob(const Job& job, const std::string& name) {
    const std::string word = "picture_", end = ".png";
    if (name.size() < word.size() + 6 + end.size() || name.size() > word.size() + 18 + end.size() ||
        !name.starts_with(word) || !name.ends_with(end))
        return false;
    const std::string digits = name.substr(word.size(), name.size() - word.size() - end.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const std::int64_t index = std::stoll(digits);
    return index < job.frames && pictureName("picture", index) == name;
}

}  // namespace

void processPictures(const Job& job, platform::video::Processor& processor,
                     const std::shared_ptr<platform::pixels::Pool>& sourcePool,
                     const std::shared_ptr<platform::pixels::Pool>& destinationPool, StageObserver* observer) {
    const auto passed = [observer](Stage stage) {
        if (observer) observer->passed(stage);
    };
    auto& scaler = platform::video::scaler(job.model);
    // The scaler's interface hands it the picture before along with each picture, so both of its frames stay
    // alive one picture longer, and with them their buffers. The engine does not read them: it enlarges each
    // picture on its own.
    std::shared_ptr<platform::video::Frame> previousSource, previousDestination;
    platform::files::removeAbandoned(job.output, [&](const std::string& name) { return ofThisJob(job, name); });
    // Each picture is handed over with its "frame" event: its caller may move it, remove it or put another file
    // under its name. The pictures are kept open from their writing to their sync, which goes through them.
    platform::files::Unsynced unsynced(job.output);

    for (std::int64_t index = 0; index < job.frames; ++index) {
        if (observer) observer->picture(index);
        // Refused from the header alone, before any pixel memory.
        const auto sameSize = [&](std::int64_t width, std::int64_t height) {
            if (width != job.sourceWidth || height != job.sourceHeight)
                throw Failure{"Frame " + std::to_string(index) + " has a different size from the first frame.", 3};
        };
        std::shared_ptr<platform::pixels::Buffer> sourceBuffer, destinationBuffer;
        {  // the 8-bit picture goes once it is in the source buffer
            Raster picture = readFrame(job.input / pictureName("frame", index), sameSize);
            passed(Stage::read);
            if (job.sideways) {
                picture = rotate(picture, true);
                passed(Stage::turn);
            }
            sourceBuffer = makeBuffer(sourcePool);
            destinationBuffer = makeBuffer(destinationPool);
            // Before the picture is converted: fill checks the source buffer, format and size.
            checkFormat(*destinationBuffer);
            buffers::fill(*sourceBuffer, picture);
        }
        passed(Stage::fill);

        const platform::video::Time time{index, 1};
        const std::shared_ptr<platform::video::Frame> sourceFrame = scaler.makeFrame(sourceBuffer, time);
        if (!sourceFrame) throw cannotPrepare(index);
        const std::shared_ptr<platform::video::Frame> destinationFrame = scaler.makeFrame(destinationBuffer, time);
        if (!destinationFrame) throw cannotPrepare(index);
        const std::shared_ptr<platform::video::Parameters> parameters = scaler.makeParameters(
            sourceFrame, previousSource, previousDestination, nullptr, index == 0 ? 1 : 2, destinationFrame);
        if (!parameters) throw cannotPrepare(index);

        // The handler may run after the loop has given up waiting, so it holds its own references.
        const auto signal = std::make_shared<platform::timing::Semaphore>(0);
        const auto error = std::make_shared<std::optional<platform::Error>>();
        processor.process(parameters, [signal, error](std::shared_ptr<platform::video::Parameters>,
                                                      std::optional<platform::Error> outcome) {
            *error = std::move(outcome);
            signal->signal();
        });
        // The signal orders the handler's write of the cell before this read of it.
        if (!platform::timing::time().wait(*signal, frameDeadline))
            throw Failure{"Apple's video upscaler did not finish frame " + std::to_string(index) + " within " +
                              std::to_string(frameMinutes) + " minutes.",
                          7};
        if (*error)
            throw Failure{"Apple's video upscaler failed on frame " + std::to_string(index) + ": " +
                              (*error)->description + " (" + std::to_string((*error)->code) + ").",
                          7};
        previousSource = sourceFrame;
        previousDestination = destinationFrame;
        passed(Stage::scaler);

        Raster result = buffers::read(*destinationBuffer);
        passed(Stage::readBack);
        // Sideways pictures are turned back in the same pass that resamples them, at the requested size.
        result =
            job.sideways ? turnBack(result, job.width, job.height) : resample(std::move(result), job.width, job.height);
        passed(job.sideways ? Stage::turnBack : Stage::resample);
        // The picture before goes on its way to the disk while this one is compressed: during the scaler's
        // frame, the kernel's work for it would hold up the frame's threads.
        writeFrame(result, job.output / pictureName("picture", index), &unsynced);
        passed(Stage::write);
        emit({{"event", std::string("frame")}, {"done", index + 1}, {"frames", job.frames}});
    }
    // A "frame" event promises a whole picture under its name; "done" promises that all of them last through a
    // power loss. One sync at the end waits only for what the system has not written back meanwhile.
    syncFrames(unsynced);
    passed(Stage::sync);
    emit({{"event", std::string("done")}, {"frames", job.frames}});
}
