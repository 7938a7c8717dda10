/*
 * Supplies the scaler's default ways to wrap a buffer and bundle a request, and keeps one shared
 * scaler per Model in a process-wide table. A model's slot must be filled by install before scaler
 * reads it.
 */
#include "platform/video/video.h"

#include <array>
#include <cstdlib>

namespace platform::video {

std::shared_ptr<Frame> Scaler::makeFrame(std::shared_ptr<pixels::Buffer> buffer, Time time) {
    if (!buffer) return nullptr;
    return std::make_shared<Frame>(std::move(buffer), time);
}

std::shared_ptr<Parameters> Scaler::makeParameters(std::shared_ptr<Frame> source, std::shared_ptr<Frame> previousFrame,
                                                   std::shared_ptr<Frame> previousOutputFrame,
                                                   std::shared_ptr<Frame> opticalFlow, std::int64_t submissionMode,
                                                   std::shared_ptr<Frame> destination) {
    // Only the source and destination are required; null passes through for the rest, as the first
    // picture has no previous frames.
    if (!source || !destination) return nullptr;
    return std::make_shared<Parameters>(Parameters{std::move(source), std::move(previousFrame),
                                                   std::move(previousOutputFrame), std::move(opticalFlow),
                                                   submissionMode, std::move(destination)});
}

namespace {
// Must cover every Model, since installed indexes without a bounds check: anime is slot 0, general
// slot 1.
constexpr std::size_t modelCount = 2;
std::shared_ptr<Scaler>& installed(Model model) {
    static std::array<std::shared_ptr<Scaler>, modelCount> scalers;
    return scalers[static_cast<std::size_t>(model)];
}
}  // namespace

void install(std::shared_ptr<Scaler> scaler) {
    // Copied rather than moved, so both slots share one scaler. A new Model has to be listed here
    // too.
    for (Model model : {Model::anime, Model::general}) installed(model) = scaler;
}

void install(Model model, std::shared_ptr<Scaler> scaler) { installed(model) = std::move(scaler); }

// The caller gets no ownership: installing another scaler for the model can destroy the one
// referred to.
Scaler& scaler(Model model) {
    if (!installed(model)) std::abort();  // a programming error: main installs one before any command runs
    return *installed(model);
}

}  // namespace platform::video
